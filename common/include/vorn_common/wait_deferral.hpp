// A wait for a lock that another holder has, given up and left to its
// caller to wait for without a thread.
//
// A server whose requests run on a pool of threads that every request needs
// must not let one request hold a thread while it waits for a lock that
// someone else may keep for minutes (another process at work on a VM, a
// slow stop). Such a server marks the thread that serves the request with a
// `WaitDeferral::Scope`. Code below that would block for a file lock (the
// VM manager's wait for a VM's lock) then tries the lock once instead; when
// another holder has it, the code fails at once with nothing done, having
// named the lock file here (`defer`). The server waits for that file's lock
// to come free on a timer, holding no thread, and then serves the request
// again from its start. So only code whose callers may be run again takes
// part: it checks `current()`, and nothing else changes for it.
//
// A wait for something of the server's own (another piece of work of the
// same thing that must end first) is given up the same way (`defer_until`,
// with a check that never blocks), and the server runs the request again
// once that check holds.
//
// Such a server may also bound how many of its runs are at work at once
// (a `WorkGate`): it takes a place for each run (`hold`) before it runs
// it, and gives it back when the run ends. Code below gives the place back
// while it waits for something that is no work of its own (`let_go`, a
// guest that takes its time) and takes one again after (`hold_again`);
// when none is free then (or others wait for one), the wait for one is
// given up like a lock's (`defer(WorkGate&)`), and the server queues the
// request for a place (`place_waited_for`) and runs it again at its turn.
//
// Thread-safety: a deferral belongs to the request it serves, which runs on
// one thread at a time; `current()` is per thread.
#pragma once

#include "vorn_common/work_gate.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace vorn_common {

class WaitDeferral {
 public:
  WaitDeferral() = default;
  WaitDeferral(const WaitDeferral&) = delete;
  WaitDeferral& operator=(const WaitDeferral&) = delete;

  // The wait given up: for the exclusive lock of `lock_file`.
  void defer(std::filesystem::path lock_file);
  // The wait given up: for a place of `gate`.
  void defer(WorkGate& gate);
  // The wait given up: until `over` holds. `over` must not block; it is
  // asked from an I/O thread.
  void defer_until(std::function<bool()> over);
  // Whether a wait was given up since the last `clear`, and which lock it was for.
  [[nodiscard]] bool deferred() const noexcept {
    return lock_file_.has_value() || gate_waited_ != nullptr || static_cast<bool>(until_);
  }
  [[nodiscard]] const std::optional<std::filesystem::path>& lock_file() const noexcept { return lock_file_; }
  // Forgets the wait given up; a place held stays held.
  void clear() noexcept {
    lock_file_.reset();
    gate_waited_ = nullptr;
    until_ = nullptr;
  }

  // The place of `gate` that the current run holds.
  void hold(WorkGate& gate, WorkGate::Place place) noexcept {
    gate_ = &gate;
    place_.emplace(std::move(place));
  }
  [[nodiscard]] bool holds() const noexcept { return place_.has_value(); }
  // Gives the place back.
  void let_go() noexcept { place_.reset(); }
  // After `let_go`: a place of the same gate again; when none is free, the
  // wait for one is given up (`defer`) and false returned. True when no
  // place was ever held.
  [[nodiscard]] bool hold_again();
  // Whether the current run keeps its place through its waits rather than
  // `let_go` and `hold_again` around them: set by the server for a run after
  // one that gave its place up for a wait and found none after it. That run's
  // waits are mostly those already waited out, and a run that gave its place
  // up at each of them would, while others wait for places, never get past
  // them.
  void keep_place_through_waits(bool keep) noexcept { keeps_place_ = keep; }
  [[nodiscard]] bool keeps_place_through_waits() const noexcept { return keeps_place_; }

  // Whether the wait given up is over right now: nobody holds the lock of
  // the deferred lock file (a shared lock tried and given back at once; a
  // file that cannot be opened counts as free, and the request run again
  // finds out why), or the condition of `defer_until` holds. Never blocks.
  // A wait given up for a place is never over here: it ends at its turn.
  [[nodiscard]] bool wait_over_now() const;
  // The gate whose place the wait given up is for; null when it is for
  // something else.
  [[nodiscard]] WorkGate* place_waited_for() const noexcept { return gate_waited_; }

  // Makes `deferral` the calling thread's current one for its lifetime.
  class Scope {
   public:
    explicit Scope(WaitDeferral& deferral) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WaitDeferral* previous_;
  };
  // The calling thread's current deferral; null outside any `Scope`.
  [[nodiscard]] static WaitDeferral* current() noexcept;

 private:
  std::optional<std::filesystem::path> lock_file_;
  WorkGate* gate_waited_ = nullptr;
  std::function<bool()> until_;
  bool keeps_place_ = false;
  WorkGate* gate_ = nullptr;  // of the place held, or last held
  std::optional<WorkGate::Place> place_;
};

}  // namespace vorn_common
