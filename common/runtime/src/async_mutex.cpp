/*
 * Grants a lock through callbacks, so blocking and other waiters share one first-come queue. A
 * blocking caller sleeps until its callback signals it. On release the oldest callback inherits
 * the lock with locked_ still true, so no newcomer can slip in between.
 */
#include "vorn_common/async_mutex.hpp"

namespace vorn_common {

void AsyncMutex::enqueue(std::function<void()> grant) {
  {
    std::lock_guard lk(state_);
    if (locked_) {
      waiters_.push_back(std::move(grant));
      return;
    }
    locked_ = true;
  }
  // Called outside state_, so the callback may use this mutex again.
  grant();
}

void AsyncMutex::release() {
  std::function<void()> next;
  {
    std::lock_guard lk(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // stays locked: ownership passes to the waiter
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(state_);
  return waiters_.size();
}

AsyncMutex::Guard AsyncMutex::lock() {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool granted = false;
  };
  // Shared because the granting thread may still be unlocking m after this call returns.
  auto wait = std::make_shared<Wait>();
  enqueue([wait] {
    std::lock_guard lk(wait->m);
    wait->granted = true;
    wait->cv.notify_one();
  });
  std::unique_lock lk(wait->m);
  wait->cv.wait(lk, [&] { return wait->granted; });
  return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(state_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

}  // namespace vorn_common
