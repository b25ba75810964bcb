#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/runtime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

// Tasks that all wait for the VM manager: only so many hold threads, the
// others wait their turn, and every one of them runs in the end.
TEST(BackgroundTasks, ABurstHoldsABoundedNumberOfThreadsAndEveryTaskRuns) {
  constexpr std::size_t kTasks = kMostBackgroundTasksRunning + 36;
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, 512, std::chrono::milliseconds(10'000)});
  std::mutex m;
  std::condition_variable changed;
  bool open = false;
  std::size_t inside = 0;
  std::size_t most = 0;
  std::size_t ran = 0;
  std::promise<void> spawned;
  runtime.spawn_blocking([&] {
    for (std::size_t i = 0; i < kTasks; ++i) {
      spawn_background_task([&] {
        std::unique_lock lk(m);
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait(lk, [&] { return open; });
        --inside;
        ++ran;
      });
    }
    spawned.set_value();
  });
  spawned.get_future().wait();
  {
    std::unique_lock lk(m);
    // Bounded only so that a fault fails instead of hanging.
    ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(20),
                                 [&] { return inside + background_tasks_waiting_their_turn() == kTasks; }))
        << inside << " running";
    EXPECT_EQ(inside, kMostBackgroundTasksRunning);
    open = true;
    changed.notify_all();
  }
  wait_background_tasks();
  EXPECT_EQ(ran, kTasks);
  EXPECT_EQ(most, kMostBackgroundTasksRunning);
  EXPECT_EQ(background_tasks_waiting_their_turn(), 0u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
