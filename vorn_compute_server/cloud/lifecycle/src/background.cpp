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

// Counts one task from its start until it is destroyed: after it ran, or
// when a runtime that is shutting down drops it unrun.
class Ticket {
 public:
  Ticket() {
    std::lock_guard g(tracker().mutex);
    ++tracker().running;
  }
  Ticket(Ticket&& other) noexcept : live_(other.live_) { other.live_ = false; }
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() {
    if (!live_) return;
    std::lock_guard g(tracker().mutex);
    if (--tracker().running == 0) tracker().idle.notify_all();
  }

 private:
  bool live_ = true;
};

}  // namespace

void spawn_background_task(vorn_common::UniqueTask work) {
  vorn_common::UniqueTask counted = [ticket = Ticket(), work = std::move(work)]() mutable { work(); };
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
