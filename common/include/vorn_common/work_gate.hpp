// A bound on how many pieces of one kind of work run at once. A place is
// either tried for (`try_take`), by callers that wait for one elsewhere (on
// a timer, holding no thread), or waited for (`take`), by a thread of its
// own that may block until one comes back; it comes back when the `Place`
// that holds it goes, and then wakes a thread that waits for one. Both kinds
// of taker share the places in no set order: a place that comes back goes
// to whichever asks first.
//
// A thread that holds a place for its work but, between pieces of it, only
// waits (for a guest, for another holder of a lock) holds it as a
// `HeldPlace`, current on that thread, so that the code that waits gives it
// back meanwhile and takes one again after (`without_held_place`): a slow
// guest then holds up no other work.
//
// Thread-safety: every member of `WorkGate` may be called from any thread at
// once. A `HeldPlace` belongs to the thread that made it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn_common {

class WorkGate {
 public:
  // At least one place.
  explicit WorkGate(std::size_t places) noexcept : places_(places > 0 ? places : 1) {}
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // One place, held until destroyed (a moved-from place holds none).
  class Place {
   public:
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

   private:
    friend class WorkGate;
    explicit Place(WorkGate& gate) noexcept : gate_(&gate) {}
    void release() noexcept {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->give_back();
    }
    WorkGate* gate_;
  };

  // A place when one is free; none otherwise.
  [[nodiscard]] std::optional<Place> try_take() noexcept {
    std::size_t seen = taken_.load();
    while (seen < places_) {
      if (taken_.compare_exchange_weak(seen, seen + 1)) return Place(*this);
    }
    return std::nullopt;
  }

  // A place, once one is free: blocks the calling thread until then.
  [[nodiscard]] Place take() {
    if (auto place = try_take()) return std::move(*place);
    std::optional<Place> place;
    std::unique_lock lock(mutex_);
    ++waiting_;
    freed_.wait(lock, [&] {
      place = try_take();
      return place.has_value();
    });
    --waiting_;
    return std::move(*place);
  }

  [[nodiscard]] std::size_t places() const noexcept { return places_; }
  [[nodiscard]] std::size_t taken() const noexcept { return taken_.load(); }
  // Threads blocked in `take` (for tests and diagnostics).
  [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.load(); }

 private:
  // A waiter counts itself under the mutex before it looks for a place, and
  // a place comes back before its giver looks for waiters: either the giver
  // sees the waiter and wakes it under the mutex, or the waiter sees the
  // place.
  void give_back() noexcept {
    taken_.fetch_sub(1);
    if (waiting_.load() == 0) return;
    const std::lock_guard lock(mutex_);
    freed_.notify_one();
  }

  const std::size_t places_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> waiting_{0};
  std::mutex mutex_;
  std::condition_variable freed_;
};

// A place of a gate that the calling thread holds for its work: taken when
// made (blocking until one is free), current on the thread for its
// lifetime, given back when destroyed. Made and destroyed on one thread, in
// nested order.
class HeldPlace {
 public:
  explicit HeldPlace(WorkGate& gate) : gate_(gate), place_(gate.take()), previous_(std::exchange(slot(), this)) {}
  ~HeldPlace() { slot() = previous_; }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  [[nodiscard]] bool holds() const noexcept { return place_.has_value(); }
  // Gives the place back.
  void let_go() noexcept { place_.reset(); }
  // After `let_go`: a place again, once one is free.
  void hold_again() {
    if (!place_) place_.emplace(gate_.take());
  }

  // The calling thread's innermost one; null when it has none.
  [[nodiscard]] static HeldPlace* current() noexcept { return slot(); }

 private:
  static HeldPlace*& slot() noexcept {
    thread_local HeldPlace* current = nullptr;
    return current;
  }

  WorkGate& gate_;
  std::optional<WorkGate::Place> place_;
  HeldPlace* previous_;
};

// Runs `wait` (something that is no work of the calling thread's own: a
// guest, another holder of a lock) with the place that the thread holds
// (`HeldPlace::current()`), if any, given back meanwhile, and takes one
// again after it, blocking until one is free. A `wait` that throws leaves
// the place given back. Its result.
template <class Wait>
auto without_held_place(Wait&& wait) {
  HeldPlace* held = HeldPlace::current();
  if (held == nullptr || !held->holds()) return std::forward<Wait>(wait)();
  held->let_go();
  if constexpr (std::is_void_v<std::invoke_result_t<Wait>>) {
    std::forward<Wait>(wait)();
    held->hold_again();
  } else {
    auto result = std::forward<Wait>(wait)();
    held->hold_again();
    return result;
  }
}

}  // namespace vorn_common
