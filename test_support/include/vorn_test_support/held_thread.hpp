// Holds a thread of an asio executor (an I/O thread with one thread, say)
// busy until released, so that a test can let several events arrive before
// that thread handles any of them, in an order of the test's own choosing.
// Made: the thread is held once the constructor returns. Released by
// `release` or when destroyed, whichever comes first.
#pragma once

#include <asio/post.hpp>

#include <future>
#include <utility>
#include <mutex>

namespace vorn_test_support {

class HeldThread {
 public:
  template <class Executor>
  explicit HeldThread(Executor&& executor) {
    std::promise<void> held;
    auto started = held.get_future();
    asio::post(std::forward<Executor>(executor), [&held, go = release_.get_future().share()] {
      held.set_value();
      go.wait();
    });
    started.wait();
  }
  ~HeldThread() { release(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;

  void release() {
    std::call_once(released_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> release_;
  std::once_flag released_;
};

}  // namespace vorn_test_support
