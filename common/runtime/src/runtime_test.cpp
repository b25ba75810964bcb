#include "vorn_common/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <utility>
#include <cstdint>

using vorn_common::Runtime;
using vorn_common::RuntimeOptions;

namespace {

// Keeps a thread of `rt`'s blocking pool busy until `release` is set.
void keep_busy(Runtime& rt, std::promise<void>& release) {
  auto busy = release.get_future().share();
  std::latch blocked(1);
  ASSERT_TRUE(rt.spawn_blocking([&blocked, busy] {
    blocked.count_down();
    busy.wait();
  }));
  blocked.wait();
}

}  // namespace

TEST(Runtime, BlockingWorkRunsOffTheIoThreadsAndReportsBackOnOne) {
  Runtime rt(2);
  std::promise<std::pair<bool, int>> done;
  asio::post(rt.io(), [&] {
    const auto io_thread = std::this_thread::get_id();
    rt.run_blocking(
        [io_thread] {
          // Runs on a pool thread of the same runtime.
          EXPECT_NE(std::this_thread::get_id(), io_thread);
          EXPECT_NE(Runtime::current(), nullptr);
          return 41;
        },
        [&](int v) {
          done.set_value({Runtime::current() == &rt, v + 1});
        });
  });
  auto [on_runtime, value] = done.get_future().get();
  EXPECT_TRUE(on_runtime);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, MoveOnlyWorkAndVoidResults) {
  Runtime rt(1);
  std::promise<int> done;
  auto owned = std::make_unique<int>(7);
  rt.run_blocking([p = std::move(owned)] { (void)p; }, [&, q = std::make_unique<int>(5)] { done.set_value(*q); });
  EXPECT_EQ(done.get_future().get(), 5);
}

// Work that waits on other work must not deadlock: the pool grows instead of
// queueing behind a blocked thread.
TEST(Runtime, PoolGrowsWhileThreadsBlock) {
  Runtime rt(1);
  constexpr int kTasks = 32;
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn_blocking([&] {
      all_started.count_down();
      all_started.wait();  // every task blocks until all are running at once
      ++finished;
    });
  }
  all_started.wait();
  EXPECT_GE(rt.blocking_thread_count(), static_cast<std::size_t>(kTasks));
  rt.stop();
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(Runtime, PoolIsBoundedAndQueuesTheRest) {
  auto rt = Runtime::build(RuntimeOptions{1, 3, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    (*rt)->spawn_blocking([&, gate] {
      gate.wait();
      ++ran;
    });
  }
  EXPECT_LE((*rt)->blocking_thread_count(), 3u);
  release.set_value();
  while (ran.load() < 10) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 10);
}

// Work handed to the pool to run at once (it holds what the pool's threads
// may be waiting for) runs while every thread the pool may have is busy and
// work waits in its queue, ahead of that work; a handle on the pool that
// outlives its runtime drops what it is handed.
TEST(Runtime, WorkThatMustNotWaitRunsWhileThePoolIsFull) {
  auto rt = Runtime::build(RuntimeOptions{1, 1, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  std::promise<void> release;
  keep_busy(**rt, release);
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto note = [&](const char* what) {
    const std::lock_guard lock(mutex);
    ran.emplace_back(what);
  };
  ASSERT_TRUE((*rt)->spawn_blocking([&] { note("queued"); }));
  std::promise<void> now_ran;
  const auto pool = (*rt)->blocking_pool();
  ASSERT_TRUE(pool.spawn_now([&] {
    EXPECT_EQ(Runtime::current(), rt->get());
    note("now");
    now_ran.set_value();
  }));
  // The only thread the pool may have still waits: the work ran beside it,
  // on a thread that then retired rather than take the queued work.
  EXPECT_EQ(now_ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (int i = 0; i < 60'000 && (*rt)->blocking_thread_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ((*rt)->blocking_thread_count(), 1u);
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
  }
  // The queued work runs once the pool's thread is free (a stop would drop
  // it unrun, so the stop waits for it).
  std::promise<void> queued_ran;
  ASSERT_TRUE((*rt)->spawn_blocking([&] { queued_ran.set_value(); }));
  release.set_value();
  EXPECT_EQ(queued_ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  rt->reset();
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "queued"}));
  auto dropped = std::make_shared<int>(0);
  EXPECT_FALSE(pool.spawn_now([dropped] { ADD_FAILURE() << "ran after its runtime was gone"; }));
  EXPECT_EQ(dropped.use_count(), 1);
}

// Each piece of work handed over by `spawn_now` is its own thread's (or an
// idle one's): work handed over right behind it cannot take its thread and
// leave it waiting for the pool's busy one.
TEST(Runtime, EveryPieceOfWorkThatMustNotWaitRunsWhileThePoolIsBusy) {
  auto rt = Runtime::build(RuntimeOptions{1, 1, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  std::promise<void> release;
  keep_busy(**rt, release);
  constexpr int kPairs = 1'000;
  std::mutex mutex;
  std::condition_variable ran_cv;
  int ran = 0;
  const auto run = [&] {
    const std::lock_guard lock(mutex);
    if (++ran == 2 * kPairs) ran_cv.notify_all();
  };
  const auto pool = (*rt)->blocking_pool();
  for (int i = 0; i < kPairs; ++i) {
    ASSERT_TRUE(pool.spawn_now(run));
    ASSERT_TRUE(pool.spawn_now(run));
  }
  // The pool's one thread is still busy: every piece ran beside it.
  {
    std::unique_lock lock(mutex);
    ran_cv.wait_for(lock, std::chrono::seconds(120), [&] { return ran == 2 * kPairs; });
    EXPECT_EQ(ran, 2 * kPairs);
  }
  release.set_value();
}

// Parked work holds no thread: it runs at once when resumed, is handed back
// by `unpark`, and is dropped with the queued work when the runtime stops,
// while the runtime still exists; a resume after that finds nothing.
TEST(Runtime, ParkedWorkRunsWhenResumedAndGoesWithItsRuntime) {
  auto rt = Runtime::build(RuntimeOptions{1, 1, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  const auto pool = (*rt)->blocking_pool();
  std::promise<void> ran;
  const std::uint64_t resumed = pool.park([&] { ran.set_value(); });
  auto kept = std::make_shared<int>(0);
  const std::uint64_t handed_back = pool.park([kept] {});
  const std::uint64_t dropped = pool.park([kept] {});
  ASSERT_NE(resumed, 0u);
  EXPECT_EQ(kept.use_count(), 3);
  EXPECT_EQ((*rt)->blocking_thread_count(), 0u);

  EXPECT_TRUE(pool.resume(resumed));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(pool.resume(resumed));  // once
  EXPECT_TRUE(pool.unpark(handed_back));
  EXPECT_EQ(kept.use_count(), 2);
  rt->reset();
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_FALSE(pool.resume(dropped));
  EXPECT_EQ(pool.park([kept] {}), 0u);
  EXPECT_EQ(kept.use_count(), 1);
}

// Work that waits on an outside party runs on threads of its own: however
// much of it waits, it takes no thread of the bounded blocking pool, and the
// runtime's stop waits for it as for blocking work.
TEST(Runtime, WaitingWorkTakesNoThreadOfTheBlockingPool) {
  auto rt = Runtime::build(RuntimeOptions{1, 2, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  constexpr int kWaiting = 8;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::latch all_waiting(kWaiting);
  std::atomic<int> ended{0};
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE((*rt)->spawn_waiting([&, gate] {
      EXPECT_EQ(Runtime::current(), rt->get());
      all_waiting.count_down();
      gate.wait();
      ++ended;
    }));
  }
  all_waiting.wait();
  EXPECT_EQ((*rt)->blocking_thread_count(), 0u);
  std::promise<int> blocking;
  ASSERT_TRUE((*rt)->spawn_blocking([&] { blocking.set_value(1); }));
  EXPECT_EQ(blocking.get_future().get(), 1);
  std::thread stopper([&] { (*rt)->stop(); });
  while ((*rt)->spawn_waiting([] {})) std::this_thread::yield();  // until stop has begun
  release.set_value();
  stopper.join();
  EXPECT_EQ(ended.load(), kWaiting);
}

// What a thread of either pool is made with: its stack, niceness and name.
struct ThreadTraits {
  std::size_t stack_bytes = 0;
  int niceness = 0;
  std::string name;
};

ThreadTraits this_threads_traits() {
  ThreadTraits t;
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    (void)::pthread_attr_getstacksize(&attr, &t.stack_bytes);
    ::pthread_attr_destroy(&attr);
  }
  errno = 0;
  t.niceness = ::getpriority(PRIO_PROCESS, 0);
  char name[16] = {};
  (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
  t.name = name;
  return t;
}

// Hundreds of guest commands start at once: their threads must be cheap to
// make and must not take the processor from the requests of other VMs.
TEST(Runtime, WaitingThreadsAreSmallAndYieldToEveryRequest) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto rt = Runtime::build(RuntimeOptions{1, 4, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  std::promise<ThreadTraits> waiting, blocking, blocking_made_by_waiting;
  ASSERT_TRUE((*rt)->spawn_waiting([&] {
    waiting.set_value(this_threads_traits());
    // A waiting thread that hands work to the pool makes a thread that
    // starts with its niceness: the pool thread sets its own.
    (*rt)->spawn_blocking([&] { blocking_made_by_waiting.set_value(this_threads_traits()); });
  }));
  const ThreadTraits w = waiting.get_future().get();
  EXPECT_LE(w.stack_bytes, std::size_t{512} << 10);
  EXPECT_EQ(w.niceness, std::min(base + 10, 19));
  EXPECT_EQ(w.name, "guest-wait");
  const ThreadTraits p = blocking_made_by_waiting.get_future().get();
  EXPECT_EQ(p.name, "pool");
  if (::geteuid() == 0) {
    EXPECT_EQ(p.niceness, base);  // lowering it back needs privilege
  }
  ASSERT_TRUE((*rt)->spawn_blocking([&] { blocking.set_value(this_threads_traits()); }));
  const ThreadTraits b = blocking.get_future().get();
  EXPECT_EQ(b.niceness, base);
  EXPECT_EQ(b.name, "pool");
}

// The threads of a burst are made one after another by the new threads
// themselves: still every piece of work gets a thread of its own, in either
// pool, whether it comes in a burst, one at a time or both at once.
TEST(Runtime, EveryPieceOfWaitingWorkGetsAThreadOfItsOwn) {
  for (const bool waiting : {true, false}) {
    SCOPED_TRACE(waiting ? "waiting pool" : "blocking pool");
    auto rt = Runtime::build(RuntimeOptions{1, waiting ? 2u : 512u, std::chrono::milliseconds{10'000}});
    ASSERT_TRUE(rt) << rt.error();
    const auto spawn = [&](auto work) {
      return waiting ? (*rt)->spawn_waiting(std::move(work)) : (*rt)->spawn_blocking(std::move(work));
    };
    constexpr int kBurst = 200;
    constexpr int kSpread = 20;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    std::atomic<int> ended{0};
    auto work = [&] {
      // Ends only once every piece runs at once (or, failing that, after a
      // while, so that the runtime can stop).
      std::unique_lock lock(mutex);
      ++running;
      changed.notify_all();
      if (changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == kBurst + kSpread; })) ++ended;
    };
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(spawn(work));
    std::thread other([&] {
      for (int i = 0; i < kSpread; ++i) {
        EXPECT_TRUE(spawn(work));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    other.join();
    // Stopping drops work that has not started: first every piece must run.
    for (int i = 0; i < 6000 && ended < kBurst + kSpread; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended.load(), kBurst + kSpread);
    (*rt)->stop();
  }
}

// Work that a stop drops unrun goes before the stop waits for the work that
// runs: what it holds (a place that the running work waits for, say) comes
// back, so the running work can end and the stop with it.
TEST(Runtime, AStopDropsQueuedWorkBeforeItWaitsForRunningWork) {
  auto rt = Runtime::build(RuntimeOptions{1, 1, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  struct Held {
    std::promise<void> gone;
    ~Held() { gone.set_value(); }
  };
  auto held = std::make_shared<Held>();
  auto gone = held->gone.get_future();
  std::promise<void> running;
  std::atomic<bool> saw_it_go{false};
  ASSERT_TRUE((*rt)->spawn_blocking([&] {
    running.set_value();
    // Bounded only so that the stop ends even when the queued work outlives it.
    saw_it_go = gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  }));
  running.get_future().wait();
  // Queued behind it: the pool's one thread is busy.
  ASSERT_TRUE((*rt)->spawn_blocking([held = std::move(held)] {}));
  (*rt)->stop();
  EXPECT_TRUE(saw_it_go.load());
}

// One party's burst holds up no other party's first piece of work: work sent
// ahead runs next, before the rest of the burst gets its threads.
TEST(Runtime, WorkSentAheadRunsBeforeAQueuedBurst) {
  auto rt = Runtime::build(RuntimeOptions{1, 2, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  constexpr int kBurst = 500;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE((*rt)->spawn_waiting([&started, gate] {
      ++started;
      gate.wait();
    }));
  }
  std::promise<int> ahead;
  std::promise<ThreadTraits> ahead_traits;
  ASSERT_TRUE((*rt)->spawn_waiting(
      [&] {
        ahead_traits.set_value(this_threads_traits());
        ahead.set_value(started.load());
      },
      true));
  auto seen = ahead.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_LT(seen.get(), kBurst);
  // It runs at the requests' niceness, not among the burst's threads.
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0 && ::geteuid() == 0) {
    EXPECT_EQ(ahead_traits.get_future().get().niceness, base);
  }
  release.set_value();
  for (int i = 0; i < 6000 && started < kBurst; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(started.load(), kBurst);
  (*rt)->stop();
}

// Touches 256 KiB of the calling thread's stack, below its caller's frame,
// and returns the range it touched.
[[gnu::noinline]] std::pair<std::uintptr_t, std::size_t> touch_deep_stack() {
  constexpr std::size_t kBytes = std::size_t{256} << 10;
  volatile char frame[kBytes];
  for (std::size_t i = 0; i < kBytes; i += 512) frame[i] = 1;
  return {reinterpret_cast<std::uintptr_t>(&frame[0]), kBytes};
}

// How many pages of a range are resident.
std::size_t resident_pages(std::uintptr_t begin, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + bytes) & ~(page - 1);
  std::vector<unsigned char> in(static_cast<std::size_t>((last - first) / page));
  if (in.empty() || ::mincore(reinterpret_cast<void*>(first), last - first, in.data()) != 0) return 0;
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// After a burst, hundreds of idle pool threads would each keep the stack
// pages of the deepest request they ran: an idle thread gives them back.
TEST(Runtime, AnIdleThreadKeepsNoStackOfTheWorkItRan) {
  auto rt = Runtime::build(RuntimeOptions{1, 4, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt) << rt.error();
  std::promise<std::pair<std::uintptr_t, std::size_t>> touched;
  ASSERT_TRUE((*rt)->spawn_blocking([&] {
    const auto range = touch_deep_stack();
    EXPECT_GT(resident_pages(range.first, range.second), 0u);
    touched.set_value(range);
  }));
  const auto [begin, bytes] = touched.get_future().get();
  // The thread lives on, idle, for its whole keep-alive; of the 64 pages it
  // touched it keeps at most those next to the frame it waits in.
  constexpr std::size_t kKept = 8;
  std::size_t resident = resident_pages(begin, bytes);
  for (int i = 0; i < 500 && resident > kKept; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    resident = resident_pages(begin, bytes);
  }
  EXPECT_LE(resident, kKept);
  EXPECT_EQ((*rt)->blocking_thread_count(), 1u);
  // It still runs work as deep as before.
  std::promise<bool> again;
  ASSERT_TRUE((*rt)->spawn_blocking([&] { again.set_value(touch_deep_stack().second > 0); }));
  EXPECT_TRUE(again.get_future().get());
}

TEST(Runtime, IdleThreadsRetire) {
  auto rt = Runtime::build(RuntimeOptions{1, 8, std::chrono::milliseconds{20}});
  ASSERT_TRUE(rt);
  std::promise<void> done;
  (*rt)->spawn_blocking([&] { done.set_value(); });
  done.get_future().wait();
  while ((*rt)->blocking_thread_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A retired pool starts again on demand.
  std::promise<int> again;
  (*rt)->spawn_blocking([&] { again.set_value(3); });
  EXPECT_EQ(again.get_future().get(), 3);
}

TEST(Runtime, StopDropsQueuedWorkAndRefusesNewWork) {
  auto rt = Runtime::build(RuntimeOptions{1, 1, std::chrono::milliseconds{10'000}});
  ASSERT_TRUE(rt);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> ran{0};
  (*rt)->spawn_blocking([&] {
    started.set_value();
    release.get_future().wait();
    ++ran;
  });
  started.get_future().wait();
  ASSERT_TRUE((*rt)->spawn_blocking([&] { ++ran; }));              // queued behind the only thread
  std::thread stopper([&] { (*rt)->stop(); });                     // waits for the running task
  while ((*rt)->spawn_blocking([] {})) std::this_thread::yield();  // until stop has begun
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);
}

// What is still queued on the I/O threads when the runtime goes is destroyed
// with it (a connection's last handler); what that hands to the pool as it
// goes is refused, by a pool that is still there.
TEST(Runtime, WorkLeftOnTheIoThreadsMayHandWorkOverAsItGoes) {
  struct HandsOver {
    HandsOver(Runtime* r, std::atomic<int>* n) : runtime(r), refused(n) {}
    HandsOver(const HandsOver&) = delete;
    HandsOver& operator=(const HandsOver&) = delete;
    Runtime* runtime;
    std::atomic<int>* refused;
    ~HandsOver() {
      if (!runtime->spawn_blocking([] {})) ++*refused;
    }
  };
  std::atomic<int> refused{0};
  auto rt = std::make_unique<Runtime>(1);
  rt->stop();
  asio::post(rt->io(), [left = std::make_shared<HandsOver>(rt.get(), &refused)] {});
  rt.reset();
  EXPECT_EQ(refused.load(), 1);
}

// Per-thread state whose destructor is still running when its thread has
// left the pool's loop (as libraries' per-thread buffers are freed).
std::atomic<bool> g_slow_state_freed{false};
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_slow_state_freed = true;
  }
};
thread_local std::unique_ptr<SlowThreadState> t_slow_state;

// Once stop has returned no pool thread is left running, not even in the
// destructors of its per-thread state: the process may exit at once.
TEST(Runtime, StopReturnsOnlyOnceEveryPoolThreadHasEnded) {
  for (const bool retired_first : {false, true}) {
    SCOPED_TRACE(retired_first ? "the thread retired before the stop" : "stopped while idle");
    g_slow_state_freed = false;
    auto rt = Runtime::build(RuntimeOptions{1, 4, std::chrono::milliseconds{retired_first ? 10 : 10'000}});
    ASSERT_TRUE(rt);
    std::promise<void> done;
    (*rt)->spawn_blocking([&] {
      t_slow_state = std::make_unique<SlowThreadState>();
      done.set_value();
    });
    done.get_future().wait();
    if (retired_first) {
      while ((*rt)->blocking_thread_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (*rt)->stop();
    EXPECT_TRUE(g_slow_state_freed.load());
  }
}

TEST(Runtime, TimersRunOnTheIoContext) {
  Runtime rt(2);
  std::promise<bool> fired;
  asio::steady_timer timer(rt.io(), std::chrono::milliseconds(1));
  timer.async_wait([&](std::error_code ec) { fired.set_value(!ec); });
  EXPECT_TRUE(fired.get_future().get());
}
