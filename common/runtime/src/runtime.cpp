#include "vorn_common/runtime.hpp"

#include "vorn_common/log.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <optional>
#include <exception>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vorn_common {
namespace {

constexpr std::string_view kTarget = "vorn_common::runtime";

thread_local Runtime* t_current = nullptr;
thread_local const void* t_pool = nullptr;  // the pool of the calling pool thread

std::string build_error(const std::string& why) { return "Failed building the Runtime: " + why; }

}  // namespace

// Shared with the pool threads: each holds a reference, so the state
// outlives the last of them even when the Runtime is gone. Threads are
// joined, never detached (but a thread that stops the runtime itself): a
// thread that has left its loop still runs the destructors of its
// thread-local state (libraries' per-thread buffers among them), and a stop
// that returned before those end would let the process exit under them.
struct Runtime::Pool {
  std::mutex mutex;
  std::condition_variable work_cv;  // a permit was granted, or stopping
  std::condition_variable exit_cv;  // a thread left
  std::deque<UniqueTask> queue;
  std::size_t threads = 0;   // started and not yet gone
  std::size_t idle = 0;      // waiting for work
  std::size_t permits = 0;   // wake-ups granted to idle threads and not yet taken
  std::size_t starting = 0;  // being made outside the lock, not yet registered
  bool stopping = false;
  std::size_t max_threads = 512;
  std::chrono::milliseconds keep_alive{10'000};
  Runtime* owner = nullptr;
  std::unordered_map<std::thread::id, std::thread> started;  // not yet left their loop
  std::vector<std::thread> finished;                         // left their loop; to be joined
  std::vector<std::thread::id> left_unregistered;            // left before their maker registered them

  // The threads that have left their loop, to be joined outside the lock.
  std::vector<std::thread> take_finished() {
    std::vector<std::thread> out;
    out.swap(finished);
    return out;
  }
  static void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  // Joins what it holds when it goes: declared before a lock, after that
  // lock has been released, on every path out.
  struct Joiner {
    std::vector<std::thread> threads;
    Joiner() = default;
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;
    ~Joiner() { join_all(threads); }
  };

  static void worker(const std::shared_ptr<Pool>& self) {
    t_current = self->owner;
    t_pool = self.get();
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
    if (auto node = self->started.extract(std::this_thread::get_id()); !node.empty()) {
      self->finished.push_back(std::move(node.mapped()));
    } else {
      self->left_unregistered.push_back(std::this_thread::get_id());
    }
    t_current = nullptr;
    self->exit_cv.notify_all();
  }

  // Hands `work` to an idle thread, or to a new one while the pool may grow;
  // false once the pool is stopping.
  static bool spawn(const std::shared_ptr<Pool>& pool, UniqueTask work) {
    // Retired threads are joined here, so they do not pile up between stops.
    Joiner ended;
    std::unique_lock lock(pool->mutex);
    if (pool->stopping) return false;
    ended.threads = pool->take_finished();
    pool->queue.push_back(std::move(work));
    if (pool->idle > pool->permits) {
      ++pool->permits;
      lock.unlock();  // the woken thread need not wait for this lock
      pool->work_cv.notify_one();
      return true;
    }
    if (pool->threads >= pool->max_threads) return true;  // a busy thread takes it next
    // The thread is made outside the lock: making one takes the process's
    // memory-map lock, which every page fault of every thread also takes, so
    // under load it can take milliseconds, and a burst of them under this
    // lock would hold every other request's hand-over to the pool.
    ++pool->threads;
    ++pool->starting;
    lock.unlock();
    std::thread thread;
    std::optional<std::system_error> failed;
    try {
      thread = std::thread(Pool::worker, pool);
    } catch (const std::system_error& e) {
      failed = e;
    }
    lock.lock();
    --pool->starting;
    if (!failed) {
      const auto id = thread.get_id();
      if (auto left = std::find(pool->left_unregistered.begin(), pool->left_unregistered.end(), id);
          left != pool->left_unregistered.end()) {
        pool->left_unregistered.erase(left);
        pool->finished.push_back(std::move(thread));
      } else {
        pool->started.emplace(id, std::move(thread));
      }
      lock.unlock();
      pool->exit_cv.notify_all();
      return true;
    }
    --pool->threads;
    pool->exit_cv.notify_all();
    if (pool->threads > 0 || pool->queue.empty()) return true;  // a running thread will get to it
    UniqueTask task = std::move(pool->queue.back());
    pool->queue.pop_back();
    lock.unlock();
    join_all(ended.threads);
    log::error(kTarget, "Could not start a blocking thread ({}); running the work in place", failed->code().message());
    task();
    return true;
  }

  // Drops the queued work and waits until every thread has left its loop
  // (the calling thread itself excepted, when it is one of them), then joins
  // them; the dropped work dies outside the lock.
  static void stop(const std::shared_ptr<Pool>& pool) {
    std::deque<UniqueTask> dropped;
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(pool->mutex);
      pool->stopping = true;
      dropped.swap(pool->queue);
      pool->work_cv.notify_all();
      // A pool thread that stops the runtime must not wait for itself.
      const std::size_t self = t_pool == pool.get() ? 1 : 0;
      pool->exit_cv.wait(lock, [&] { return pool->threads <= self && pool->starting == 0; });
      ended = pool->take_finished();
      if (self == 1) {
        if (auto node = pool->started.extract(std::this_thread::get_id()); !node.empty()) node.mapped().detach();
      }
    }
    join_all(ended);
  }
};

Runtime::Runtime(std::size_t io_threads)
    : Runtime(RuntimeOptions{io_threads, 512, std::chrono::milliseconds{10'000}}) {}

Runtime::Runtime(const RuntimeOptions& options) : pool_(std::make_shared<Pool>()), waiting_(std::make_shared<Pool>()) {
  if (auto error = start(options)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

Runtime::Runtime(const RuntimeOptions& options, NoFatal, std::optional<std::string>& error)
    : pool_(std::make_shared<Pool>()), waiting_(std::make_shared<Pool>()) {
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
  // Its callers bound it.
  waiting_->max_threads = std::numeric_limits<std::size_t>::max();
  waiting_->keep_alive = options.blocking_keep_alive;
  waiting_->owner = this;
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
  Pool::stop(pool_);
  Pool::stop(waiting_);
  for (auto& t : io_threads_) {
    if (t.joinable()) t.detach();  // only the calling thread itself can be left
  }
}

bool Runtime::spawn_blocking(UniqueTask work) { return Pool::spawn(pool_, std::move(work)); }

bool Runtime::spawn_waiting(UniqueTask work) { return Pool::spawn(waiting_, std::move(work)); }

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->threads;
}

Runtime* Runtime::current() noexcept { return t_current; }

}  // namespace vorn_common
