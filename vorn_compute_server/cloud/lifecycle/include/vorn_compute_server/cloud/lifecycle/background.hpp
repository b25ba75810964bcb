// Where the in-process VM tasks (deployment, start, stop, restart) run.
//
// A task runs to its end as one piece of blocking work: on the blocking pool
// of the runtime whose thread starts it (request handlers run there), or,
// when started from outside any runtime (start-up settling every VM, tests),
// on one of at most `kMostBackgroundTasksRunning` threads of their own, a
// VM's worker included. A thread that cannot be made ends nothing: its work
// runs on the calling thread instead. Nobody waits for a task;
// `wait_background_tasks` exists so that tests and benchmarks can let every
// task finish before they look at the store or tear it down.
//
// A VM's tasks (`spawn_vm_task`, keyed by the VM's record id) run one at a
// time on one worker: a task may wait for the VM manager for minutes and
// holds its thread meanwhile, so what is asked meanwhile waits in that VM's
// own queue, holding no thread, and never delays another VM's tasks. The
// queue holds at most one task behind the running one, so that a burst of
// requests (say, starts and stops alternated by a hostile client) costs
// neither memory nor later runs against the hypervisor. A task asked for
// while one of its kind waits is answered by it. One of another kind takes
// the waiting task's place, or, when it is of the running task's kind, is
// answered by the running task and leaves nothing waiting. Either way the
// VM ends as the last accepted request asked: the callers of a task given
// up were answered when it was accepted, it never ran and so wrote nothing,
// and the record holds the state that the later request set. Once a VM's
// queue has drained, the `settle` work given with its last task runs on the
// same worker (a task arriving meanwhile waits behind it, and brings its
// own): it sets the record from what the VM manager says, whatever the
// tasks before it left there. So the node's workers follow the number of
// VMs with work, one each.
//
// The in-process deployments, starts, stops and restarts do the node's heavy
// work (unpacking a root, starting a hypervisor, setting up and taking down
// a VM's devices and mounts), and a burst of them (many VMs' starts or
// creations released together) must not crowd out the requests that only
// read. So each such task holds a place among the node's heavy steps
// (`arms::heavy_vm_steps()`, dispatch.hpp, shared with the deletions) as a
// `vorn_common::HeldPlace` while it drives the hypervisor, its worker
// waiting for its turn in the gate's one queue (in arrival order with the
// deletions) when none is free; it gives the place back while it only
// waits (for the guest's address, the registry, another holder of the VM's
// or the image's lock) and waits for its turn again after, holding no lock;
// it gives it back for good for a wait under its VM's lock (the guest's
// shutdown, the hypervisor getting ready, after which only the clean-up of
// a failure or records are left), a restart's start waiting for its turn
// again after the stop. The place
// comes back when the task ends, however it ends.
// The settling work, a job's submission and the following of a job (whose
// work runs in the process manager) hold none.
//
// A task that throws fails alone: its exception is logged (ERROR
// "background task <kind> of VM <vm> failed: <what>", or "background task
// failed: <what>" for a task of no VM) and its worker goes on with the next
// task, the settling and its count as usual.
//
// Tasks of no VM (`spawn_background_task`) run at most
// `kMostBackgroundTasksRunning` at once; later ones wait their turn in order
// of arrival, holding no thread, and run on the thread of a task that ended;
// they are delayed, never refused.
//
// A task dropped because its runtime is shutting down does not run, nor do
// the tasks waiting their turn behind it then; they are still counted as
// finished.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <vorn_common/unique_task.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

inline constexpr std::size_t kMostBackgroundTasksRunning = 64;

void spawn_background_task(vorn_common::UniqueTask work);

// Queues `work` as VM `vm`'s next task, of kind `kind` (an empty kind is
// never answered by another task), replacing the task that waits there (see
// above). `settle` (may be empty) replaces what the VM's queue runs once
// drained. Whether it was queued: false when a task of the same kind answers
// it instead. `began` (may be null) is set to whether the task begins at
// once: it got a worker of its own (the VM had no work), or only the
// settling of the VM's earlier work is before it, rather than a task.
bool spawn_vm_task(const std::string& vm, std::string_view kind, vorn_common::UniqueTask work,
                   vorn_common::UniqueTask settle = {}, bool* began = nullptr);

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

// Of those, the ones that wait for their turn (for tests and diagnostics),
// in every queue, and in VM `vm`'s queue.
[[nodiscard]] std::size_t background_tasks_waiting_their_turn();
[[nodiscard]] std::size_t vm_tasks_waiting_their_turn(const std::string& vm);

// Blocks until no task is running.
void wait_background_tasks();
// The same for at most `limit`; whether none is running.
[[nodiscard]] bool wait_background_tasks_for(std::chrono::milliseconds limit);

}  // namespace vorn_compute_server::cloud
