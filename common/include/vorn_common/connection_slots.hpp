// The connections a server holds open at once, capped below the process's
// open-file limit, so that clients can never take every descriptor the
// process has: its own work (store files, child processes, lock files, guest
// connections) always finds some. At the cap, the server stops accepting;
// a connection it closes makes room, and the accept loop goes on then
// (clients meanwhile wait in the listen queue, not refused).
//
// `cap_from_descriptor_limit(d)` is the soft open-file limit divided by `d`
// (at least 1), read when called: servers size their cap once at start-up,
// after the process has raised its limit.
//
// Thread-safety: every member may be called from any thread. A `resume`
// callback runs on the thread that gives a slot back, after the slots' own
// mutex is released; it should only post work elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vorn_common {

class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  [[nodiscard]] static std::size_t cap_from_descriptor_limit(std::size_t divisor);

  enum class Taken {
    Yes,
    // At the cap: `resume` runs once a slot is given back.
    Wait,
    // The same, and the first wait in a while (once in 10 s at most): worth
    // a log line.
    WaitReport,
  };
  [[nodiscard]] Taken take_or_wait(std::function<void()> resume);
  void give_back();

  [[nodiscard]] std::size_t cap() const noexcept { return cap_; }
  [[nodiscard]] std::size_t open() const;

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::vector<std::function<void()>> waiting_;
  std::chrono::steady_clock::time_point reported_{};
  bool ever_reported_ = false;
};

// One slot, given back when the holder is dropped.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      reset();
      slots_ = std::move(other.slots_);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { reset(); }

  void reset() {
    if (auto slots = std::move(slots_)) slots->give_back();
    slots_.reset();
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
};

}  // namespace vorn_common
