/*
 * Tests the mutex through handlers on an io_context and through plain threads. The io_context is
 * driven by hand on the test thread, so handlers run only at chosen points. A lost hand-over would
 * mostly show up as a hang rather than a failed expectation.
 */
#include "vorn_common/async_mutex.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using vorn_common::AsyncMutex;

TEST(AsyncMutex, WaitersAreServedInArrivalOrderWhicheverWayTheyWait) {
  AsyncMutex m;
  asio::io_context io;
  std::vector<int> order;
  std::mutex order_m;
  auto record = [&](int i) {
    std::lock_guard lk(order_m);
    order.push_back(i);
  };

  auto first = m.lock();
  std::vector<AsyncMutex::Guard> held;
  m.async_lock(io.get_executor(), [&](AsyncMutex::Guard g) {
    record(1);
    held.push_back(std::move(g));  // keeps it until the test releases it
  });
  std::atomic<bool> blocked_waiting{false};
  // Started after async_lock was called, so this thread comes second in line.
  std::thread blocking([&] {
    blocked_waiting = true;
    auto g = m.lock();
    record(2);
  });
  while (!blocked_waiting) std::this_thread::yield();
  io.poll();
  EXPECT_TRUE(order.empty()) << "nobody gets the mutex while it is held";

  // A poll that runs out of work leaves the context stopped, and run_one would then return without
  // running the handler.
  io.restart();
  first.unlock();  // hands over to waiter 1
  io.run_one();
  ASSERT_EQ(order, std::vector<int>{1});
  held.clear();  // waiter 1 releases; the blocking waiter gets it
  blocking.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(m.lock().owns_lock());
}

TEST(AsyncMutex, HandlerDroppedUnrunStillReleases) {
  AsyncMutex m;
  {
    asio::io_context io;
    m.async_lock(io.get_executor(), [](AsyncMutex::Guard) { FAIL() << "never run"; });
  }  // the context goes away with the handler
  // Would block forever if the guard had not been released along with the dropped handler.
  auto g = m.lock();
  EXPECT_TRUE(g.owns_lock());
}

TEST(AsyncMutex, ManyThreadsNeverOverlap) {
  AsyncMutex m;
  // Plain ints on purpose: only the mutex protects them, so 8 threads of 200 rounds reach exactly
  // 1600 if no increment is lost.
  int inside = 0, max_inside = 0, total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto g = m.lock();
        max_inside = std::max(max_inside, ++inside);
        ++total;
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 1600);
}

TEST(AsyncMutex, TryLockTakesOnlyAFreeMutexAndNeverQueues) {
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held && held->owns_lock());
  EXPECT_FALSE(m.try_lock());
  EXPECT_EQ(m.waiting(), 0u) << "a refused try_lock leaves no waiter behind";
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto g = m.lock();
    got = true;
  });
  while (m.waiting() == 0) std::this_thread::yield();
  // The waiter is queued by now, so this release hands the mutex straight to it.
  held.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(m.try_lock());
}
