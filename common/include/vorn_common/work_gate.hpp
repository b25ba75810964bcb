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
// back (or none is queued: `take_or_queue` returns the place at once when
// one is free and nobody waits). The handler must not block or throw, and
// must start its work at once, on a thread that is sure to run it
// (`Runtime::BlockingPool::spawn_now`): a place held by work that waits in
// a queue behind threads that wait for places would never come back. A
// handler that gives its place straight back (its work dropped) hands it on
// to the next waiter from the same loop, not from a call nested in it, so a
// queue of any length is handed on in one stack frame.
//
// A thread that holds a place for its work holds it as a `HeldPlace`,
// current on that thread, so that code below that only waits, between
// pieces of the work (for a guest, for another holder of a lock, for a
// hypervisor to get ready), gives it back meanwhile: for the wait alone
// (`without_place`), taking one again after at the back of the queue, or
// for good (`give_held_place_back`). A slow guest then holds up no other
// work. No code waits for a place while it holds a lock that others wait
// for: a wait under such a lock gives the place back for good.
//
// A run of a request whose waits are deferred (wait_deferral.hpp) holds the
// place it was handed as a `HeldPlace` too, but keeps it through the
// blocking waits of its thread: such a run gives its place back only when
// its thread goes with it (a deferred wait ends the run), so that every
// thread made for a handed place runs work that holds one, and the threads
// beyond the blocking pool's bound never outnumber the places.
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
  // Hands a place to `handler`, and on to the next waiter while handlers
  // give theirs straight back (see the header comment).
  void hand_on(Handler handler) noexcept;

  const std::size_t places_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiter> queue_;
};

// A place of a gate that the calling thread holds for its work, current on
// the thread for its lifetime and given back when destroyed. Made and
// destroyed on one thread, in nested order.
class HeldPlace {
 public:
  // Takes a place, blocking until its turn; given back during the thread's
  // waits.
  explicit HeldPlace(WorkGate& gate) : HeldPlace(gate, gate.take(), true) {}
  // Holds `place`, handed to a run whose waits are deferred: kept through
  // the blocking waits of its thread (see the header comment).
  HeldPlace(WorkGate& gate, WorkGate::Place place) noexcept : HeldPlace(gate, std::move(place), false) {}
  ~HeldPlace() { slot() = previous_; }
  HeldPlace(const HeldPlace&) = delete;
  HeldPlace& operator=(const HeldPlace&) = delete;

  [[nodiscard]] bool holds() const noexcept { return place_.has_value(); }
  // Whether the thread's waits give the place back.
  [[nodiscard]] bool given_back_for_waits() const noexcept { return given_back_for_waits_; }
  void give_back() noexcept { place_.reset(); }
  // After `give_back`: a place again, at the thread's turn (blocking).
  void take_again() {
    if (!place_) place_.emplace(gate_.take());
  }

  // The calling thread's innermost one; null when it has none.
  [[nodiscard]] static HeldPlace* current() noexcept { return slot(); }

 private:
  HeldPlace(WorkGate& gate, WorkGate::Place place, bool given_back_for_waits) noexcept
      : gate_(gate),
        place_(std::move(place)),
        given_back_for_waits_(given_back_for_waits),
        previous_(std::exchange(slot(), this)) {}

  static HeldPlace*& slot() noexcept {
    thread_local HeldPlace* current = nullptr;
    return current;
  }

  WorkGate& gate_;
  std::optional<WorkGate::Place> place_;
  bool given_back_for_waits_;
  HeldPlace* previous_;
};

// Runs `wait` (something that is no work of the calling thread's own: a
// guest, the registry, a hypervisor getting ready) with the place that the
// thread holds (`HeldPlace::current()`), if any, given back meanwhile, and
// takes one again after it, blocking until its turn. A `wait` that throws
// leaves the place given back. The caller holds no lock that others wait
// for. Its result.
template <class Wait>
auto without_place(Wait&& wait) {
  HeldPlace* held = HeldPlace::current();
  if (held == nullptr || !held->holds() || !held->given_back_for_waits()) return std::forward<Wait>(wait)();
  held->give_back();
  if constexpr (std::is_void_v<std::invoke_result_t<Wait>>) {
    std::forward<Wait>(wait)();
    held->take_again();
  } else {
    auto result = std::forward<Wait>(wait)();
    held->take_again();
    return result;
  }
}

// Gives the place that the calling thread holds (`HeldPlace::current()`),
// if any, back without taking one again: for a wait under a lock that
// others wait for, or one after which the thread's work has nothing heavy
// left to do (a hypervisor getting ready, after which only records are
// written). Work that does heavy work after all takes one again
// (`HeldPlace::take_again`) once it holds no such lock.
inline void give_held_place_back() noexcept {
  if (HeldPlace* held = HeldPlace::current(); held != nullptr && held->given_back_for_waits()) held->give_back();
}

}  // namespace vorn_common
