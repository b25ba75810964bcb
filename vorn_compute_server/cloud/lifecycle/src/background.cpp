#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/runtime.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

struct Tracker {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

Tracker& tracker() {
  static Tracker t;
  return t;
}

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
  if (auto* runtime = vorn_common::Runtime::current()) {
    runtime->spawn_blocking(std::move(counted));
    return;
  }
  std::thread(std::move(counted)).detach();
}

std::size_t background_tasks_running() {
  std::lock_guard g(tracker().mutex);
  return tracker().running;
}

void wait_background_tasks() {
  std::unique_lock g(tracker().mutex);
  tracker().idle.wait(g, [] { return tracker().running == 0; });
}

}  // namespace vorn_compute_server::cloud
