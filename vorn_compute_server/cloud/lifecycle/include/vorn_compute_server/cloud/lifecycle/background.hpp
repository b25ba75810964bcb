// Where the in-process VM tasks (deployment, start, stop, restart) run.
//
// A task runs to its end as one piece of blocking work: on the blocking pool
// of the runtime whose thread starts it (request handlers run there), or on a
// thread of its own when started from outside any runtime (start-up code,
// tests). Nobody waits for a task; `wait_background_tasks` exists so that
// tests and benchmarks can let every task finish before they look at the
// store or tear it down.
//
// At most `kMostBackgroundTasksRunning` tasks run at once: a task may wait
// for the VM manager for minutes and holds its thread meanwhile, so a burst
// of them (say, stop requests repeated by an impatient client) must not take
// the blocking pool. Later tasks wait their turn in order of arrival,
// holding no thread, and run on the thread of a task that ended; they are
// delayed, never refused.
//
// A task dropped because its runtime is shutting down does not run, nor do
// the tasks waiting their turn then; they are still counted as finished.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <vorn_common/unique_task.hpp>

#include <chrono>
#include <cstddef>

namespace vorn_compute_server::cloud {

inline constexpr std::size_t kMostBackgroundTasksRunning = 64;

void spawn_background_task(vorn_common::UniqueTask work);

// Counts as one running task from its construction until it is destroyed
// (a moved-from ticket counts no more): what a task of another shape, such
// as a job monitor, holds so that `wait_background_tasks` waits for it too.
class BackgroundTaskTicket {
 public:
  BackgroundTaskTicket();
  BackgroundTaskTicket(BackgroundTaskTicket&& other) noexcept : live_(other.live_) { other.live_ = false; }
  BackgroundTaskTicket& operator=(BackgroundTaskTicket&&) = delete;
  BackgroundTaskTicket(const BackgroundTaskTicket&) = delete;
  BackgroundTaskTicket& operator=(const BackgroundTaskTicket&) = delete;
  ~BackgroundTaskTicket();

 private:
  bool live_ = true;
};

// Tasks started and not finished yet.
[[nodiscard]] std::size_t background_tasks_running();

// Of those, the ones that wait for their turn (for tests and diagnostics).
[[nodiscard]] std::size_t background_tasks_waiting_their_turn();

// Blocks until no task is running.
void wait_background_tasks();
// The same for at most `limit`; whether none is running.
[[nodiscard]] bool wait_background_tasks_for(std::chrono::milliseconds limit);

}  // namespace vorn_compute_server::cloud
