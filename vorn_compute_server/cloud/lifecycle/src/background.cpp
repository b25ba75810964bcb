#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/runtime.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

struct Tracker {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // tickets
  std::size_t runners = 0;  // threads running tasks
  std::deque<vorn_common::UniqueTask> queue;
};

Tracker& tracker() {
  static Tracker t;
  return t;
}

// One runner thread's work: its first task, then queued ones until none is
// left. Tasks are destroyed outside the tracker's mutex: their tickets take it.
class Runner {
 public:
  explicit Runner(vorn_common::UniqueTask first) : first_(std::move(first)) {}
  Runner(Runner&& other) noexcept : first_(std::move(other.first_)), live_(std::exchange(other.live_, false)) {}
  Runner& operator=(Runner&&) = delete;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Never run (the runtime is shutting down): this task and the queued ones
  // are dropped, and count as finished.
  ~Runner() {
    if (!live_) return;
    std::deque<vorn_common::UniqueTask> dropped;
    {
      std::lock_guard g(tracker().mutex);
      --tracker().runners;
      dropped.swap(tracker().queue);
    }
  }

  void operator()() {
    live_ = false;
    vorn_common::UniqueTask task = std::move(first_);
    for (;;) {
      task();
      task = {};
      std::lock_guard g(tracker().mutex);
      if (tracker().queue.empty()) {
        --tracker().runners;
        return;
      }
      task = std::move(tracker().queue.front());
      tracker().queue.pop_front();
    }
  }

 private:
  vorn_common::UniqueTask first_;
  bool live_ = true;
};

}  // namespace

BackgroundTaskTicket::BackgroundTaskTicket() {
  std::lock_guard g(tracker().mutex);
  ++tracker().running;
}

BackgroundTaskTicket::~BackgroundTaskTicket() {
  if (!live_) return;
  std::lock_guard g(tracker().mutex);
  if (--tracker().running == 0) tracker().idle.notify_all();
}

void spawn_background_task(vorn_common::UniqueTask work) {
  vorn_common::UniqueTask counted = [ticket = BackgroundTaskTicket(), work = std::move(work)]() mutable { work(); };
  {
    std::lock_guard g(tracker().mutex);
    if (tracker().runners >= kMostBackgroundTasksRunning) {
      tracker().queue.push_back(std::move(counted));
      return;
    }
    ++tracker().runners;
  }
  Runner runner(std::move(counted));
  if (auto* runtime = vorn_common::Runtime::current()) {
    runtime->spawn_blocking(std::move(runner));
    return;
  }
  std::thread(std::move(runner)).detach();
}

std::size_t background_tasks_running() {
  std::lock_guard g(tracker().mutex);
  return tracker().running;
}

std::size_t background_tasks_waiting_their_turn() {
  std::lock_guard g(tracker().mutex);
  return tracker().queue.size();
}

void wait_background_tasks() {
  std::unique_lock g(tracker().mutex);
  tracker().idle.wait(g, [] { return tracker().running == 0; });
}

bool wait_background_tasks_for(std::chrono::milliseconds limit) {
  std::unique_lock g(tracker().mutex);
  return tracker().idle.wait_for(g, limit, [] { return tracker().running == 0; });
}

}  // namespace vorn_compute_server::cloud
