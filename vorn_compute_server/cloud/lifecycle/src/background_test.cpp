#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/runtime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A VM's tasks run one at a time, in order, on one worker, whatever the
// number queued; a task of the kind that the VM's last task already is
// queues nothing; the VM's settling work runs once its queue has drained;
// another VM's tasks run meanwhile.
TEST(BackgroundTasks, AVmsTasksRunOneAtATimeInItsOwnQueue) {
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, 512, std::chrono::milliseconds(10'000)});
  std::mutex m;
  std::condition_variable changed;
  bool open = false;
  std::size_t inside_a = 0;
  std::size_t most_a = 0;
  std::vector<int> order;
  bool other_ran = false;
  int settled = 0;
  std::size_t joined = 0;
  std::promise<void> spawned;
  runtime.spawn_blocking([&] {
    for (int i = 0; i < 72; ++i) {
      // Alternating kinds never answer each other; a repeat of the last kind does.
      const std::string kind = i % 2 == 0 ? "start" : "stop";
      for (int twice = 0; twice < 2; ++twice) {
        const bool queued = spawn_vm_task(
            "vm-a", kind,
            [&, i] {
              std::unique_lock lk(m);
              most_a = std::max(most_a, ++inside_a);
              order.push_back(i);
              changed.notify_all();
              changed.wait(lk, [&] { return open; });
              --inside_a;
            },
            [&] {
              std::lock_guard lk(m);
              ++settled;
            });
        if (!queued) ++joined;
      }
    }
    spawn_vm_task("vm-b", "start", [&] {
      std::lock_guard lk(m);
      other_ran = true;
      changed.notify_all();
    });
    spawned.set_value();
  });
  spawned.get_future().wait();
  {
    std::unique_lock lk(m);
    // Bounded only so that a fault fails instead of hanging.
    EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(20), [&] { return other_ran && inside_a == 1; }));
    EXPECT_EQ(vm_tasks_waiting_their_turn("vm-a"), 71u);
    open = true;
    changed.notify_all();
  }
  wait_background_tasks();
  EXPECT_EQ(joined, 72u);
  EXPECT_EQ(most_a, 1u);
  std::vector<int> expected(72);
  for (int i = 0; i < 72; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(vm_tasks_waiting_their_turn("vm-a"), 0u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
