#include "vorn_common/runtime.hpp"

#include "vorn_common/log.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <system_error>

namespace vorn_common {
namespace {

constexpr std::string_view kTarget = "vorn_common::runtime";

thread_local Runtime* t_current = nullptr;
thread_local bool t_pool_thread = false;

std::string build_error(const std::string& why) { return "Failed building the Runtime: " + why; }

}  // namespace

// Shared with the pool threads, which are detached: each holds a reference,
// so the state outlives the last of them even when the Runtime is gone.
struct Runtime::Pool {
  std::mutex mutex;
  std::condition_variable work_cv;  // a permit was granted, or stopping
  std::condition_variable exit_cv;  // a thread left
  std::deque<UniqueTask> queue;
  std::size_t threads = 0;  // started and not yet gone
  std::size_t idle = 0;     // waiting for work
  std::size_t permits = 0;  // wake-ups granted to idle threads and not yet taken
  bool stopping = false;
  std::size_t max_threads = 512;
  std::chrono::milliseconds keep_alive{10'000};
  Runtime* owner = nullptr;

  static void worker(const std::shared_ptr<Pool>& self) {
    t_current = self->owner;
    t_pool_thread = true;
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->queue.empty()) {
        UniqueTask task = std::move(self->queue.front());
        self->queue.pop_front();
        lock.unlock();
        try {
          task();
        } catch (const std::exception& e) {
          log::error(kTarget, "Blocking task failed: {}", e.what());
        } catch (...) {
          log::error(kTarget, "Blocking task failed with an unknown exception");
        }
        task = UniqueTask{};  // its captures die outside the lock
        lock.lock();
        continue;
      }
      if (self->stopping) break;
      ++self->idle;
      self->work_cv.wait_for(lock, self->keep_alive, [&] { return self->permits > 0 || self->stopping; });
      --self->idle;
      if (self->permits > 0) {
        --self->permits;
        continue;
      }
      if (self->stopping) break;
      if (self->queue.empty()) break;  // idle for the whole keep-alive: retire
    }
    --self->threads;
    t_current = nullptr;
    self->exit_cv.notify_all();
  }
};

Runtime::Runtime(std::size_t io_threads)
    : Runtime(RuntimeOptions{io_threads, 512, std::chrono::milliseconds{10'000}}) {}

Runtime::Runtime(const RuntimeOptions& options) : pool_(std::make_shared<Pool>()) {
  if (auto error = start(options)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

Runtime::Runtime(const RuntimeOptions& options, NoFatal, std::optional<std::string>& error)
    : pool_(std::make_shared<Pool>()) {
  error = start(options);
}

tl::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(const RuntimeOptions& options) {
  std::optional<std::string> error;
  std::unique_ptr<Runtime> rt;
  try {
    rt.reset(new Runtime(options, NoFatal{}, error));
  } catch (const std::exception& e) {
    return tl::make_unexpected(build_error(e.what()));
  }
  if (error) return tl::make_unexpected(std::move(*error));
  return rt;
}

std::optional<std::string> Runtime::start(const RuntimeOptions& options) {
  std::size_t n = options.io_threads;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  pool_->max_threads = options.max_blocking_threads == 0 ? 1 : options.max_blocking_threads;
  pool_->keep_alive = options.blocking_keep_alive;
  pool_->owner = this;
  guard_.emplace(asio::make_work_guard(io_));
  try {
    io_threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      io_threads_.emplace_back([this] {
        t_current = this;
        for (;;) {
          try {
            io_.run();
            break;
          } catch (const std::exception& e) {
            // A throwing handler is a bug; keep the other handlers served.
            log::error(kTarget, "I/O handler failed: {}", e.what());
          } catch (...) {
            log::error(kTarget, "I/O handler failed with an unknown exception");
          }
        }
        t_current = nullptr;
      });
    }
  } catch (const std::system_error& e) {
    stop();
    return build_error(e.code().message());
  }
  return std::nullopt;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : io_threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  std::deque<UniqueTask> dropped;
  {
    std::unique_lock lock(pool_->mutex);
    pool_->stopping = true;
    dropped.swap(pool_->queue);
    pool_->work_cv.notify_all();
    // A pool thread that stops the runtime must not wait for itself.
    const std::size_t self = (t_current == this && t_pool_thread) ? 1 : 0;
    pool_->exit_cv.wait(lock, [&] { return pool_->threads <= self; });
  }
  for (auto& t : io_threads_) {
    if (t.joinable()) t.detach();  // only the calling thread itself can be left
  }
}

bool Runtime::spawn_blocking(UniqueTask work) {
  std::unique_lock lock(pool_->mutex);
  if (pool_->stopping) return false;
  pool_->queue.push_back(std::move(work));
  if (pool_->idle > pool_->permits) {
    ++pool_->permits;
    lock.unlock();  // the woken thread need not wait for this lock
    pool_->work_cv.notify_one();
    return true;
  }
  if (pool_->threads >= pool_->max_threads) return true;  // a busy thread takes it next
  try {
    std::thread(Pool::worker, pool_).detach();
    ++pool_->threads;
  } catch (const std::system_error& e) {
    if (pool_->threads > 0) return true;  // a running thread will get to it
    UniqueTask task = std::move(pool_->queue.back());
    pool_->queue.pop_back();
    lock.unlock();
    log::error(kTarget, "Could not start a blocking thread ({}); running the work in place", e.code().message());
    task();
  }
  return true;
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->threads;
}

Runtime* Runtime::current() noexcept { return t_current; }

}  // namespace vorn_common
