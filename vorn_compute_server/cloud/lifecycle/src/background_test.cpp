#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/runtime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

// Tasks that all wait for the VM manager: only so many hold threads, the
// others wait their turn, and every one of them runs in the end. So too the
// workers of many VMs started outside a runtime (start-up settling every VM
// of the node).
TEST(BackgroundTasks, ABurstHoldsABoundedNumberOfThreadsAndEveryTaskRuns) {
  constexpr std::size_t kTasks = kMostBackgroundTasksRunning + 36;
  struct Case {
    const char* name;
    bool on_runtime;
    void (*spawn)(std::size_t i, vorn_common::UniqueTask task);
  };
  const Case cases[] = {
      {"tasks of no VM", true,
       [](std::size_t, vorn_common::UniqueTask task) { spawn_background_task(std::move(task)); }},
      {"VM workers outside a runtime", false,
       [](std::size_t i, vorn_common::UniqueTask task) {
         spawn_vm_task("vm-" + std::to_string(i), "", std::move(task));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, 512, std::chrono::milliseconds(10'000)});
    std::mutex m;
    std::condition_variable changed;
    bool open = false;
    std::size_t inside = 0;
    std::size_t most = 0;
    std::size_t ran = 0;
    const auto spawn_all = [&] {
      for (std::size_t i = 0; i < kTasks; ++i) {
        c.spawn(i, [&] {
          std::unique_lock lk(m);
          most = std::max(most, ++inside);
          changed.notify_all();
          changed.wait(lk, [&] { return open; });
          --inside;
          ++ran;
        });
      }
    };
    if (c.on_runtime) {
      std::promise<void> spawned;
      runtime.spawn_blocking([&] {
        spawn_all();
        spawned.set_value();
      });
      spawned.get_future().wait();
    } else {
      spawn_all();
    }
    {
      std::unique_lock lk(m);
      // Bounded only so that a fault fails instead of hanging.
      const bool settled = changed.wait_for(lk, std::chrono::seconds(20),
                                            [&] { return inside + background_tasks_waiting_their_turn() == kTasks; });
      EXPECT_TRUE(settled) << inside << " running";
      EXPECT_EQ(inside, kMostBackgroundTasksRunning);
      open = true;
      changed.notify_all();
    }
    ASSERT_TRUE(wait_background_tasks_for(std::chrono::seconds(20))) << background_tasks_running() << " running";
    EXPECT_EQ(ran, kTasks);
    EXPECT_EQ(most, kMostBackgroundTasksRunning);
    EXPECT_EQ(background_tasks_waiting_their_turn(), 0u);
  }
}

// A VM's tasks run one at a time on one worker, and its queue holds at most
// one task behind the running one, whatever the number of requests: a
// request of the waiting task's kind is answered by it, one of another kind
// replaces it (and, with nothing left waiting, one of the running task's
// kind is answered by the running task), so of a long burst of alternating
// requests behind a stuck task only the last one runs. The VM's settling
// work runs once its queue has drained; another VM's tasks run meanwhile.
TEST(BackgroundTasks, AVmsQueueHoldsOneWaitingTaskWhateverTheBurst) {
  constexpr int kRounds = 50'000;  // start, start, stop, stop, ... behind the first start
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
  std::size_t most_waiting = 0;
  std::promise<void> spawned;
  runtime.spawn_blocking([&] {
    for (int i = 0; i < kRounds; ++i) {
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
        most_waiting = std::max(most_waiting, vm_tasks_waiting_their_turn("vm-a"));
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
    EXPECT_EQ(vm_tasks_waiting_their_turn("vm-a"), 1u);
    open = true;
    changed.notify_all();
  }
  wait_background_tasks();
  EXPECT_EQ(most_waiting, 1u);
  EXPECT_EQ(most_a, 1u);
  // The first start ran, and the last request's stop after it.
  EXPECT_EQ(order, (std::vector<int>{0, kRounds - 1}));
  // Each stop was queued once (its repeat answered by it); every start
  // after the first was answered by the running one.
  EXPECT_EQ(joined, static_cast<std::size_t>(2 * kRounds - 1 - kRounds / 2));
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(vm_tasks_waiting_their_turn("vm-a"), 0u);
}

// A task that throws fails alone: the tasks after it run, its VM's settling
// runs, and every count is given back, in a VM's queue and in the node's.
TEST(BackgroundTasks, ATaskThatThrowsStopsNoQueue) {
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, 512, std::chrono::milliseconds(10'000)});
  std::mutex m;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> ran;
  const auto note = [&](std::string what) {
    std::lock_guard lk(m);
    ran.push_back(std::move(what));
  };
  std::promise<void> spawned;
  runtime.spawn_blocking([&] {
    spawn_vm_task("vm-a", "start", [&] {
      std::unique_lock lk(m);
      changed.wait(lk, [&] { return open; });
      throw std::runtime_error("the driver broke");
    });
    spawn_vm_task(
        "vm-a", "stop", [&] { note("stop"); }, [&] { note("settled"); });
    for (int i = 0; i < 3; ++i) spawn_background_task([] { throw 7; });
    spawned.set_value();
  });
  spawned.get_future().wait();
  {
    std::lock_guard lk(m);
    open = true;
    changed.notify_all();
  }
  // Bounded only so that a fault fails instead of hanging.
  ASSERT_TRUE(wait_background_tasks_for(std::chrono::seconds(20))) << background_tasks_running() << " running";
  EXPECT_EQ(ran, (std::vector<std::string>{"stop", "settled"}));
  // The VM's queue serves the next request as before.
  std::promise<void> later;
  runtime.spawn_blocking([&] { spawn_vm_task("vm-a", "start", [&] { later.set_value(); }); });
  EXPECT_EQ(later.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(wait_background_tasks_for(std::chrono::seconds(20)));
  EXPECT_EQ(background_tasks_waiting_their_turn(), 0u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
