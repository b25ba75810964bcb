#include "vorn_common/runtime.hpp"

#include "pool_thread.hpp"
#include "thread_stack.hpp"
#include "vorn_common/log.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn_common {
namespace {

using runtime_detail::kShedStackAfter;
using runtime_detail::release_dead_stack;
using runtime_detail::stack_low_end;

constexpr std::string_view kTarget = "vorn_common::runtime";

// The waiting pool's threads: their stack, and their niceness (the
// scheduler gives a thread of niceness 10 about a tenth of the processor
// time of one of 0 when both want it).
constexpr std::size_t kWaitingStackBytes = std::size_t{256} << 10;
constexpr int kWaitingNice = 10;

thread_local Runtime* t_current = nullptr;
thread_local const void* t_pool = nullptr;  // the pool of the calling pool thread

constexpr int kLeastUrgent = 19;

int niceness_of_this_thread() {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, 0);  // Linux: the calling thread's
  return errno == 0 ? value : 0;
}

// Lowering it back needs privilege, which the daemon has (it runs as root);
// without it the thread keeps the niceness it was made with.
void set_niceness(int niceness) {
  if (niceness_of_this_thread() == niceness) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

std::string build_error(const std::string& why) { return "Failed building the Runtime: " + why; }

}  // namespace

// Shared with the pool threads: each holds a reference, so the state
// outlives the last of them even when the Runtime is gone. Threads are
// joined, never detached (but a thread that stops the runtime itself): a
// thread that has left its loop still runs the destructors of its
// thread-local state (libraries' per-thread buffers among them), and a stop
// that returned before those end would let the process exit under them.
//
// Work goes to a thread by one of three ways, each decided under the mutex:
// handed straight to an idle thread (its `Idle` slot, which only that
// thread reads); handed to a new thread as its first work; or queued, for
// the next thread that looks at the queue (one that ends its work, or one
// made for the queue). Work handed over the first two ways is that thread's
// alone, so nothing else handed over meanwhile can take it.
struct Runtime::Pool {
  // An idle thread, on its own stack while it waits: work handed to it, and
  // its wake-up.
  struct Idle {
    std::condition_variable woken;
    UniqueTask work;
  };

  std::mutex mutex;
  std::condition_variable exit_cv;  // a thread left, or was registered
  std::deque<UniqueTask> queue;
  std::vector<Idle*> idle;    // waiting for work, the one idle the shortest last
  std::size_t threads = 0;    // started (or being made) and not yet gone
  std::size_t for_queue = 0;  // made for the queue and not yet looked at it
  std::size_t starting = 0;   // being made outside the lock, not yet registered
  bool stopping = false;
  std::size_t max_threads = 512;
  std::chrono::milliseconds keep_alive{10'000};
  int niceness = 0;           // each thread's scheduling niceness
  const char* name = "pool";  // each thread's name, as `top -H` and a debugger show it
  Runtime* owner = nullptr;
  std::size_t stack_bytes = 0;  // each thread's stack (0: the default)
  // Chained: the thread that queues work makes at most one thread, and each
  // thread made for the queue makes the next while more work waits than it
  // takes.
  bool chained = false;
  std::unordered_map<PoolThread::Id, PoolThread> started;  // not yet left their loop
  std::vector<PoolThread> finished;                        // left their loop; to be joined
  std::vector<PoolThread::Id> left_unregistered;           // left before their maker registered them
  std::unordered_map<std::uint64_t, UniqueTask> parked;    // `BlockingPool::park`
  std::uint64_t last_parked = 0;

  // The threads that have left their loop, to be joined outside the lock.
  std::vector<PoolThread> take_finished() {
    std::vector<PoolThread> out;
    out.swap(finished);
    return out;
  }
  static void join_all(std::vector<PoolThread>& threads) {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  // Joins what it holds when it goes: declared before a lock, after that
  // lock has been released, on every path out.
  struct Joiner {
    std::vector<PoolThread> threads;
    Joiner() = default;
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;
    ~Joiner() { join_all(threads); }
  };

  static void run_work(UniqueTask& work) noexcept {
    try {
      work();
    } catch (const std::exception& e) {
      log::error(kTarget, "Blocking task failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "Blocking task failed with an unknown exception");
    }
  }

  // Waits, idle, for work handed to this thread, with `lock` held; empty
  // once the pool stops or after `keep_alive` without any.
  UniqueTask wait_for_work(std::unique_lock<std::mutex>& lock, bool shed_stack, std::uintptr_t stack_low) {
    Idle me;
    idle.push_back(&me);
    const auto woken = [&] { return static_cast<bool>(me.work) || stopping; };
    // The dead stack goes back once the thread has stayed idle a moment,
    // not at every pause: each hand-back flushes the TLB of every CPU the
    // process runs on, and under a stream of short work (a flood of
    // requests) that would cost more than the work itself. Still listed
    // idle meanwhile: work handed to it waits in its slot.
    if (shed_stack && !me.woken.wait_for(lock, std::min(kShedStackAfter, keep_alive), woken)) {
      lock.unlock();
      release_dead_stack(stack_low);
      lock.lock();
    }
    me.woken.wait_for(lock, keep_alive, woken);
    if (!me.work) idle.erase(std::find(idle.begin(), idle.end(), &me));  // handed work took it off the list
    return std::move(me.work);
  }

  // `first`: the work a thread is made for, unless it is made for the
  // queue.
  static void worker(const std::shared_ptr<Pool>& self, UniqueTask first, bool for_queue) {
    t_current = self->owner;
    t_pool = self.get();
    (void)::pthread_setname_np(::pthread_self(), self->name);
    set_niceness(self->niceness);
    const std::uintptr_t stack_low = stack_low_end();
    bool ran = false;
    std::unique_lock lock(self->mutex);
    if (for_queue) {
      --self->for_queue;
      // The next thread of a burst is made here, at this thread's niceness,
      // not by the thread that queued the work.
      if (self->chained && self->queue.size() > 1 && self->threads < self->max_threads && !self->stopping) {
        UniqueTask none;
        (void)make_thread(self, lock, none);
      }
    }
    UniqueTask work = std::move(first);
    for (;;) {
      if (!work && !self->queue.empty()) {
        work = std::move(self->queue.front());
        self->queue.pop_front();
      }
      if (!work && !self->stopping) work = self->wait_for_work(lock, std::exchange(ran, false), stack_low);
      if (!work) break;
      if (self->stopping) {
        // Handed over as the pool began to stop: dropped unrun, outside the
        // lock.
        lock.unlock();
        work = UniqueTask{};
        lock.lock();
        break;
      }
      lock.unlock();
      run_work(work);
      work = UniqueTask{};  // its captures die outside the lock
      ran = true;
      lock.lock();
      // A thread beyond the bound (made for work that must not wait) takes
      // no more.
      if (self->threads > self->max_threads) break;
    }
    --self->threads;
    if (auto node = self->started.extract(PoolThread::self()); !node.empty()) {
      self->finished.push_back(std::move(node.mapped()));
    } else {
      self->left_unregistered.push_back(PoolThread::self());
    }
    t_current = nullptr;
    self->exit_cv.notify_all();
  }

  // Makes a thread that runs `first` (or, when empty, looks at the queue),
  // with `lock` held on entry and on return; the failure, with `first` left
  // where it was, if none could be made. The thread is made outside the lock:
  // making one takes the process's memory-map lock, which every page fault
  // of every thread also takes, so under load it can take milliseconds, and
  // a burst of them under this lock would hold every other request's
  // hand-over to the pool.
  static std::optional<std::string> make_thread(const std::shared_ptr<Pool>& pool, std::unique_lock<std::mutex>& lock,
                                                UniqueTask& first) {
    const bool for_queue = !first;
    ++pool->threads;
    ++pool->starting;
    if (for_queue) ++pool->for_queue;
    lock.unlock();
    std::shared_ptr<UniqueTask> handed;
    PoolThread thread;
    std::optional<std::string> failed;
    try {
      handed = std::make_shared<UniqueTask>(std::move(first));
      thread = PoolThread(pool->stack_bytes,
                          [pool, handed, for_queue] { Pool::worker(pool, std::move(*handed), for_queue); });
    } catch (const std::exception& e) {
      failed = e.what();
    }
    lock.lock();
    --pool->starting;
    if (failed) {
      --pool->threads;
      if (for_queue) --pool->for_queue;
    } else if (auto left = std::find(pool->left_unregistered.begin(), pool->left_unregistered.end(), thread.id());
               left != pool->left_unregistered.end()) {
      pool->left_unregistered.erase(left);
      pool->finished.push_back(std::move(thread));
    } else {
      const auto id = thread.id();
      pool->started.emplace(id, std::move(thread));
    }
    pool->exit_cv.notify_all();
    if (failed && handed) first = std::move(*handed);  // no thread took it
    return failed;
  }

  // Runs `work` where no thread could be made for it, rather than never.
  static void run_in_place(UniqueTask work, const std::string& why) {
    log::error(kTarget, "Could not start a blocking thread ({}); running the work in place", why);
    run_work(work);
  }

  // Hands `work` over (see above); false once the pool is stopping.
  // `now`: to an idle thread or a thread of its own, beyond the pool's
  // bound when need be; otherwise to an idle thread, or queued, with a
  // thread made for the queue while the pool may grow.
  static bool spawn(const std::shared_ptr<Pool>& pool, UniqueTask work, bool now = false) {
    // Retired threads are joined here, so they do not pile up between stops.
    Joiner ended;
    std::unique_lock lock(pool->mutex);
    if (pool->stopping) return false;
    ended.threads = pool->take_finished();
    if (!pool->idle.empty()) {
      // Notified under the lock: the slot lives on the idle thread's stack.
      Idle* const next = pool->idle.back();
      pool->idle.pop_back();
      next->work = std::move(work);
      next->woken.notify_one();
      return true;
    }
    if (now) {
      auto failed = make_thread(pool, lock, work);
      lock.unlock();
      if (failed) run_in_place(std::move(work), *failed);
      return true;
    }
    pool->queue.push_back(std::move(work));
    if (pool->threads >= pool->max_threads) return true;    // a busy thread takes it next
    if (pool->chained && pool->for_queue > 0) return true;  // a thread made for the queue will
    UniqueTask none;
    const auto failed = make_thread(pool, lock, none);
    if (!failed || pool->threads > 0 || pool->queue.empty()) return true;  // a running thread will get to it
    UniqueTask task = std::move(pool->queue.back());                       // the work just queued: nothing else waits
    pool->queue.pop_back();
    lock.unlock();
    join_all(ended.threads);
    run_in_place(std::move(task), *failed);
    return true;
  }

  // Drops the queued work and waits until every thread has left its loop
  // (the calling thread itself excepted, when it is one of them), then joins
  // them. The dropped work dies outside the lock and before that wait: what
  // it holds (a place of a bounded kind of work that a running thread waits
  // for, say) comes back first.
  static void stop(const std::shared_ptr<Pool>& pool) {
    std::deque<UniqueTask> dropped;
    std::unordered_map<std::uint64_t, UniqueTask> dropped_parked;
    {
      const std::lock_guard lock(pool->mutex);
      pool->stopping = true;
      dropped.swap(pool->queue);
      dropped_parked.swap(pool->parked);
      for (Idle* waiting : pool->idle) waiting->woken.notify_one();
    }
    dropped.clear();
    dropped_parked.clear();
    std::vector<PoolThread> ended;
    {
      std::unique_lock lock(pool->mutex);
      // A pool thread that stops the runtime must not wait for itself.
      const std::size_t self = t_pool == pool.get() ? 1 : 0;
      pool->exit_cv.wait(lock, [&] { return pool->threads <= self && pool->starting == 0; });
      ended = pool->take_finished();
      if (self == 1) {
        if (auto node = pool->started.extract(PoolThread::self()); !node.empty()) node.mapped().detach();
      }
    }
    join_all(ended);
  }
};

Runtime::Runtime(std::size_t io_threads)
    : Runtime(RuntimeOptions{io_threads, 512, std::chrono::milliseconds{10'000}}) {}

Runtime::Runtime(const RuntimeOptions& options)
    : pool_(std::make_shared<Pool>()), waiting_(std::make_shared<Pool>()), prompt_(std::make_shared<Pool>()) {
  if (auto error = start(options)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

Runtime::Runtime(const RuntimeOptions& options, NoFatal, std::optional<std::string>& error)
    : pool_(std::make_shared<Pool>()), waiting_(std::make_shared<Pool>()), prompt_(std::make_shared<Pool>()) {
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
  // Its threads wait on outside parties, hundreds at a time, with little
  // stack each; what they do once their party answers comes after the work
  // of every request.
  // A thread starts with its maker's niceness, and a waiting thread may make
  // a pool thread: each sets its own from the runtime's maker's.
  const int base = niceness_of_this_thread();
  pool_->niceness = base;
  // A burst of requests must not have the I/O threads that hand them over
  // make a thread each; short requests are mostly done before the chain
  // gets to the next.
  pool_->chained = true;
  waiting_->stack_bytes = kWaitingStackBytes;
  waiting_->chained = true;
  waiting_->niceness = std::min(base + kWaitingNice, kLeastUrgent);
  waiting_->name = "guest-wait";
  // A party's only piece of waiting work: among hundreds of another party's
  // threads at the waiting pool's niceness (an idle one woken for it, or a
  // new one) it would get a sliver of their share, so it has threads of its
  // own at the requests' niceness. Its callers bound it too.
  prompt_->max_threads = std::numeric_limits<std::size_t>::max();
  prompt_->keep_alive = options.blocking_keep_alive;
  prompt_->owner = this;
  prompt_->stack_bytes = kWaitingStackBytes;
  prompt_->niceness = base;
  prompt_->name = "guest-wait";
  guard_.emplace(asio::make_work_guard(io_));
  try {
    io_threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      io_threads_.emplace_back([this] {
        t_current = this;
        (void)::pthread_setname_np(::pthread_self(), "io");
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
  Pool::stop(prompt_);
  for (auto& t : io_threads_) {
    if (t.joinable()) t.detach();  // only the calling thread itself can be left
  }
}

bool Runtime::spawn_blocking(UniqueTask work) { return Pool::spawn(pool_, std::move(work)); }

bool Runtime::BlockingPool::spawn_now(UniqueTask work) const noexcept {
  return Pool::spawn(pool_, std::move(work), true);
}

std::uint64_t Runtime::BlockingPool::park(UniqueTask work) const {
  std::unique_lock lock(pool_->mutex);
  if (pool_->stopping) {
    lock.unlock();
    return 0;  // `work` dies outside the lock
  }
  const std::uint64_t id = ++pool_->last_parked;
  pool_->parked.emplace(id, std::move(work));
  return id;
}

UniqueTask Runtime::BlockingPool::unpark(std::uint64_t id) const noexcept {
  const std::lock_guard lock(pool_->mutex);
  const auto found = pool_->parked.find(id);
  if (found == pool_->parked.end()) return {};
  UniqueTask work = std::move(found->second);
  pool_->parked.erase(found);
  return work;
}

bool Runtime::BlockingPool::resume(std::uint64_t id) const noexcept {
  UniqueTask work = unpark(id);
  return work && spawn_now(std::move(work));
}

bool Runtime::spawn_waiting(UniqueTask work, bool ahead) {
  return Pool::spawn(ahead ? prompt_ : waiting_, std::move(work));
}

std::size_t Runtime::blocking_thread_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->threads;
}

Runtime* Runtime::current() noexcept { return t_current; }

}  // namespace vorn_common
