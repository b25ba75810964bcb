#include "vorn_common/work_gate.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_common {

// Out of line: inlined into a caller's `std::optional<Place>`, the read of
// `gate_` passes for uninitialised with g++'s optimiser on.
WorkGate::Place& WorkGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    WorkGate* gate = std::exchange(gate_, std::exchange(other.gate_, nullptr));
    if (gate != nullptr) gate->give_back();
  }
  return *this;
}

WorkGate::Place::~Place() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->give_back();
}

std::optional<WorkGate::Place> WorkGate::try_take() {
  const std::lock_guard lock(mutex_);
  if (free_ == 0 || !queue_.empty()) return std::nullopt;
  --free_;
  return Place(*this);
}

WorkGate::Place WorkGate::take() {
  std::unique_lock lock(mutex_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return Place(*this);
  }
  bool handed = false;
  std::condition_variable woken;
  queue_.push_back(Waiter{&handed, &woken, {}});
  woken.wait(lock, [&] { return handed; });
  return Place(*this);
}

std::optional<WorkGate::Place> WorkGate::take_or_queue(Handler handed) {
  const std::lock_guard lock(mutex_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return Place(*this);
  }
  queue_.push_back(Waiter{nullptr, nullptr, std::move(handed)});
  return std::nullopt;
}

std::size_t WorkGate::taken() const {
  const std::lock_guard lock(mutex_);
  return places_ - free_;
}

std::size_t WorkGate::waiting() const {
  const std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkGate::give_back() noexcept {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      ++free_;
      return;
    }
    Waiter next = std::move(queue_.front());
    queue_.pop_front();
    if (next.handed != nullptr) {
      *next.handed = true;
      next.woken->notify_one();
      return;
    }
    handler = std::move(next.handler);
  }
  // Outside the lock: the handler may give a place back itself (its work
  // dropped), which hands it on again.
  hand_on(std::move(handler));
}

void WorkGate::hand_on(Handler handler) noexcept {
  struct Pending {
    WorkGate* gate;
    Handler handler;
  };
  // The loop that this thread runs, while it runs one: a handler's place
  // given back inside it is handed on by it, after that handler returns.
  thread_local std::deque<Pending>* running = nullptr;
  if (running != nullptr) {
    running->push_back(Pending{this, std::move(handler)});
    return;
  }
  std::deque<Pending> pending;
  pending.push_back(Pending{this, std::move(handler)});
  running = &pending;
  while (!pending.empty()) {
    Pending next = std::move(pending.front());
    pending.pop_front();
    next.handler(Place(*next.gate));
  }
  running = nullptr;
}

}  // namespace vorn_common
