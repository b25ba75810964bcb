// A joinable thread with a stack of a chosen size, for the runtime's pools.
// Thread-safety: as std::thread.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace vorn_common {

// A joinable thread whose stack has a given size (0: the process's default,
// which follows the stack limit, 8 MiB on most systems), like std::thread
// otherwise. Making a thread maps its stack and guard page, and a burst of
// hundreds of threads with large stacks spends most of its time in the
// page tables; threads that only wait need little stack.
class PoolThread {
 public:
  using Id = pthread_t;

  PoolThread() = default;
  // Throws std::system_error when no thread can be made.
  PoolThread(std::size_t stack_bytes, std::function<void()> body) {
    auto start = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    if (stack_bytes != 0) ::pthread_attr_setstacksize(&attr, stack_bytes);
    const int rc = ::pthread_create(&handle_, &attr, &PoolThread::run, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
    (void)start.release();  // the thread owns it now
    joinable_ = true;
  }
  PoolThread(PoolThread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  PoolThread& operator=(PoolThread&& other) noexcept {
    if (joinable_) std::terminate();  // as std::thread
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
  }
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;
  ~PoolThread() {
    if (joinable_) std::terminate();  // as std::thread
  }

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }
  [[nodiscard]] Id id() const noexcept { return handle_; }
  static Id self() noexcept { return ::pthread_self(); }
  void join() {
    (void)::pthread_join(handle_, nullptr);
    joinable_ = false;
  }
  void detach() {
    (void)::pthread_detach(handle_);
    joinable_ = false;
  }

 private:
  static void* run(void* arg) {
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return nullptr;
  }

  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace vorn_common
