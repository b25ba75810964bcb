// A mutex that asynchronous tasks wait for without holding a thread, and that
// code on the blocking pool can wait for in the ordinary way. Waiters are
// served in arrival order, whichever way they wait; the mutex is handed
// directly from the releasing holder to the next waiter.
//
// Thread-safety: all members may be called from any thread. `lock` blocks its
// thread and must not run on an I/O thread. The mutex must outlive every
// guard and every pending `async_lock`.
#pragma once

// A standard header first: asio decides between aligned_alloc and operator
// new by a libstdc++ macro, and every translation unit must decide alike.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn_common {

class AsyncMutex {
 public:
  // Ownership of the locked mutex; releasing it (destruction or `unlock`)
  // hands the mutex to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (auto* m = std::exchange(mutex_, nullptr)) m->release();
    }
    [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Queues a request; once the mutex is ours, `handler(Guard)` is posted to
  // `executor` (never run inside this call).
  template <class Handler>
  void async_lock(asio::any_io_executor executor, Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    enqueue([this, executor, shared]() mutable {
      // The guard is made here, so a handler dropped unrun (its executor shut
      // down) still releases the mutex.
      asio::post(executor, [shared, guard = Guard(this)]() mutable { (*shared)(std::move(guard)); });
    });
  }

  // Waits on the calling thread until the mutex is ours.
  [[nodiscard]] Guard lock();

  // The mutex when it is free right now (no holder, hence no waiter); none
  // otherwise, without waiting and without joining the queue.
  [[nodiscard]] std::optional<Guard> try_lock();

  // Callers waiting for the mutex right now, either way (its holder not
  // counted), for tests and diagnostics.
  [[nodiscard]] std::size_t waiting() const;

 private:
  // Runs `grant` at once when the mutex is free, else when it is handed over.
  void enqueue(std::function<void()> grant);
  void release();

  mutable std::mutex state_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace vorn_common
