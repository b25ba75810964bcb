// The connections a server holds open at once, capped below the process's
// open-file limit, so that clients can never take every descriptor the
// process has: its own work (store files, child processes, lock files, guest
// connections) always finds some. At the cap, the server stops accepting;
// a connection it closes makes room, and the accept loop goes on then
// (clients meanwhile wait in the listen queue, not refused).
//
// The cap is shared by every client, so no one client may fill it:
//   - Each accepted connection is charged to its peer (a client process, a
//     remote address; the server names it), and a peer holds at most its
//     share of the cap at once (by default a thirty-second of it; with a small
//     cap up to 16, but no more than a quarter of it):
//     a connection beyond the share is refused at once, so a peer at its
//     share never keeps another peer waiting. The server's own process (the
//     empty peer name) is charged to no one: what it opens is bounded by
//     caps of its own.
//   - A connection that has not yet sent its whole request is marked idle.
//     At the cap, before the accept loop waits, the connection marked idle
//     the longest is asked to close, so that clients that hold connections
//     without using them make room for one that has a request to send. One
//     connection is asked at a time, and a connection marked while accepting
//     waits is asked at once. The connection decides on its own thread: its
//     reads may lag behind its client, so it looks at what the client has
//     sent but it has not read yet (`unread_request_waiting`), and a client
//     that has sent its whole request keeps its connection; it unmarks it,
//     and the next idle connection is asked instead.
//
// `cap_from_descriptor_limit(d)` is the soft open-file limit divided by `d`
// (at least 1), read when called: servers size their cap once at start-up,
// after the process has raised its limit.
//
// Thread-safety: every member may be called from any thread. A `resume` or
// `close` callback runs on the thread that gives a slot back or takes one,
// after the slots' own mutex is released; it should only post work
// elsewhere. A `ConnectionSlot` is used by one connection at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn_common {

class ConnectionSlots {
 public:
  // `share`: the connections one peer may hold at once; 0: `default_share(cap)`.
  explicit ConnectionSlots(std::size_t cap, std::size_t share = 0);

  [[nodiscard]] static std::size_t cap_from_descriptor_limit(std::size_t divisor);
  // A thirty-second of `cap`, or, where that is less, the smaller of 16 and a
  // quarter of `cap`; at least 1.
  [[nodiscard]] static std::size_t default_share(std::size_t cap);

  enum class Taken {
    Yes,
    // At the cap: `resume` runs once a slot is given back (the idle
    // connection marked longest ago, if any, has been told to close).
    Wait,
    // The same, and the first wait in a while (once in 10 s at most): worth
    // a log line.
    WaitReport,
  };
  [[nodiscard]] Taken take_or_wait(std::function<void()> resume);

  enum class Charged {
    Yes,
    // The peer holds its share already: refuse the connection.
    Refused,
    // The same, and the first refusal in a while (once in 10 s at most).
    RefusedReport,
  };
  // Counts a taken slot against `peer` (see `ConnectionSlot::charge`).
  [[nodiscard]] Charged charge(const std::string& peer);
  void discharge(const std::string& peer);

  // Marks a connection idle until `unmark_idle` or `give_back`: at the cap,
  // `close` may be called (once) to ask it to make room; it then either
  // closes (and gives its slot back) or unmarks itself. Ids are never 0.
  struct IdleMark {
    std::uint64_t id = 0;
    // `close` itself when room is wanted now: the caller calls it once it
    // has stored `id`.
    std::function<void()> ask_now;
  };
  [[nodiscard]] IdleMark mark_idle(std::function<void()> close);
  // The connection's client has sent its request: if the connection had
  // been asked to close, the next idle one is asked instead.
  void unmark_idle(std::uint64_t id);
  // Gives a slot back with its idle mark (0: none), so that the room made
  // goes to the accept loop and no other connection is asked.
  void give_back(std::uint64_t idle = 0);

  [[nodiscard]] std::size_t cap() const noexcept { return cap_; }
  [[nodiscard]] std::size_t share() const noexcept { return share_; }
  [[nodiscard]] std::size_t open() const;
  // The connections charged to `peer` right now.
  [[nodiscard]] std::size_t held_by(const std::string& peer) const;

 private:
  // Whether a report is due, with `mutex_` held.
  static bool report_due(std::chrono::steady_clock::time_point& last, bool& ever);
  // With `mutex_` held: the `close` of the idle connection to ask now, if
  // accepting waits and no other connection is being asked; empty if none.
  std::function<void()> next_to_ask();

  const std::size_t cap_;
  const std::size_t share_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::vector<std::function<void()>> waiting_;
  std::map<std::string, std::size_t> peers_;
  std::map<std::uint64_t, std::function<void()>> idle_;  // in the order marked
  std::uint64_t next_idle_ = 1;
  std::uint64_t asked_ = 0;  // the idle connection asked to close, not yet gone nor unmarked; 0: none
  std::chrono::steady_clock::time_point wait_reported_{};
  bool ever_wait_reported_ = false;
  std::chrono::steady_clock::time_point refusal_reported_{};
  bool ever_refusal_reported_ = false;
};

// One slot, given back when the holder is dropped, with its peer's charge
// and its idle mark.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : slots_(std::move(other.slots_)), peer_(std::move(other.peer_)), charged_(other.charged_), idle_(other.idle_) {
    other.charged_ = false;
    other.idle_ = 0;
  }
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      reset();
      slots_ = std::move(other.slots_);
      peer_ = std::move(other.peer_);
      charged_ = std::exchange(other.charged_, false);
      idle_ = std::exchange(other.idle_, 0);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { reset(); }

  // Charges the slot to `peer` (once); the charge goes with the slot.
  [[nodiscard]] ConnectionSlots::Charged charge(std::string peer) {
    if (!slots_ || charged_) return ConnectionSlots::Charged::Yes;
    const auto charged = slots_->charge(peer);
    if (charged == ConnectionSlots::Charged::Yes) {
      peer_ = std::move(peer);
      charged_ = true;
    }
    return charged;
  }

  // See `ConnectionSlots::mark_idle`; marking again replaces the mark.
  void mark_idle(std::function<void()> close) {
    if (!slots_) return;
    unmark_idle();
    auto mark = slots_->mark_idle(std::move(close));
    idle_ = mark.id;
    if (mark.ask_now) mark.ask_now();
  }
  void unmark_idle() {
    if (slots_ && idle_ != 0) slots_->unmark_idle(std::exchange(idle_, 0));
  }

  void reset() {
    if (auto slots = std::move(slots_)) {
      if (std::exchange(charged_, false)) slots->discharge(peer_);
      slots->give_back(std::exchange(idle_, 0));
    }
    slots_.reset();
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
  std::string peer_;
  bool charged_ = false;
  std::uint64_t idle_ = 0;
};

// Whether the client of the connection on `fd` has sent bytes the server
// has not read yet that hold a line feed or the end of its stream, or more
// of them than are looked through (16 KiB, a request sent faster than it is
// read): such a connection has its request, or is sending it, whatever its
// reads have seen so far, and is not idle. False when nothing is waiting or
// the connection has failed.
[[nodiscard]] bool unread_request_waiting(int fd);

}  // namespace vorn_common
