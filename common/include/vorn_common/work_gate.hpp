// A bound on how many pieces of one kind of work run at once, with one
// queue of waiters served in arrival order.
//
// A place bounds work that needs the host's processors or disks, never a
// wait: its holder gives it back while it waits for something that is no
// work of its own (see `HeldPlace`), and whoever waits for a place gets
// one in the order it asked. Waiters come in two kinds, in the same queue:
// a thread that blocks until it is handed a place (`take`), and a waiter
// parked without a thread (`take_or_queue`), whose handler is called with
// the place at its turn. A place that comes back goes straight to the
// longest waiter, never to whoever asks first: a taker that only tries
// (`try_take`) gets one only while nobody waits.
//
// A place handed to a parked waiter is handed on the thread that gives it
// back (or the handler is called at once on the calling thread when none
// waited and a place was free, see `take_or_queue`); the handler must not
// block or throw, and must start its work at once, on a thread that is sure
// to run it (`Runtime::spawn_blocking_now`): a place held by work that
// waits in a queue behind threads that wait for places would never come
// back.
//
// A thread that holds a place for its work but, between pieces of it, only
// waits (for a guest, for another holder of a lock, for a hypervisor to get
// ready) holds it as a `HeldPlace`, current on that thread, so that the
// code that waits gives it back meanwhile and takes one again after
// (`without_held_place`), at the back of the queue: a slow guest then holds
// up no other work.
//
// Thread-safety: every member of `WorkGate` may be called from any thread at
// once. A `HeldPlace` belongs to the thread that made it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vorn_common {

class WorkGate {
 public:
  // At least one place.
  explicit WorkGate(std::size_t places) noexcept : places_(places > 0 ? places : 1), free_(places_) {}
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // One place, held until destroyed (a moved-from place holds none).
  class Place {
   public:
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    friend class WorkGate;
    explicit Place(WorkGate& gate) noexcept : gate_(&gate) {}
    WorkGate* gate_ = nullptr;
  };

  // What a parked waiter is handed its place with (see the header comment).
  using Handler = std::function<void(Place)>;

  // A place when one is free and nobody waits for one; none otherwise.
  [[nodiscard]] std::optional<Place> try_take();

  // A place, at the calling thread's turn: blocks it until then.
  [[nodiscard]] Place take();

  // A place at once when one is free and nobody waits for one; otherwise
  // none, and `handed` is queued, to be called with a place at its turn.
  [[nodiscard]] std::optional<Place> take_or_queue(Handler handed);

  [[nodiscard]] std::size_t places() const noexcept { return places_; }
  // Places held (handed places included).
  [[nodiscard]] std::size_t taken() const;
  // Waiters in the queue, of both kinds (for tests and diagnostics).
  [[nodiscard]] std::size_t waiting() const;

 private:
  // A thread that blocks in `take` (`handed` set and `woken` signalled at
  // its turn, under the mutex, so both outlive the signal), or a parked
  // waiter's handler.
  struct Waiter {
    bool* handed = nullptr;
    std::condition_variable* woken = nullptr;
    Handler handler;
  };

  // The place goes to the longest waiter, or is free again.
  void give_back() noexcept;

  const std::size_t places_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiter> queue_;
};

// A place of a gate that the calling thread holds for its work: taken when
// made (blocking until its turn), current on the thread for its lifetime,
// given back when destroyed. Made and destroyed on one thread, in nested
// order.
class HeldPlace {
 public:
  explicit HeldPlace(WorkGate& gate) : gate_(gate), place_(gate.take()), previous_(std::exchange(slot(), this)) {}
  ~HeldPlace() { slot() = previous_; }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  [[nodiscard]] bool holds() const noexcept { return place_.has_value(); }
  // Gives the place back.
  void let_go() noexcept { place_.reset(); }
  // After `let_go`: a place again, at the thread's turn.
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
// guest, another holder of a lock, a hypervisor getting ready) with the
// place that the thread holds (`HeldPlace::current()`), if any, given back
// meanwhile, and takes one again after it, blocking until its turn. A
// `wait` that throws leaves the place given back. Its result.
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

// Gives the place that the calling thread holds (`HeldPlace::current()`),
// if any, back without taking one again: for a wait after which the
// thread's work has nothing heavy left to do (a hypervisor getting ready,
// after which only records are written). Code that does heavy work after
// all (the clean-up of a launch that failed) asks for one again first
// (`HeldPlace::hold_again`).
inline void let_held_place_go() noexcept {
  if (HeldPlace* held = HeldPlace::current()) held->let_go();
}

}  // namespace vorn_common
