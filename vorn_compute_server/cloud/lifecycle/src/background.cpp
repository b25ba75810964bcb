#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace vorn_compute_server::cloud {
namespace {

// One VM's work: present while a worker serves the VM. At most one task
// waits behind the running one.
struct VmQueue {
  struct Queued {
    std::string kind;
    vorn_common::UniqueTask task;
  };
  std::string running_kind;  // of the task the worker runs now ("" when none or settling)
  bool settling = false;     // the worker runs the settling work
  std::optional<Queued> pending;
  vorn_common::UniqueTask settle;
};

struct Tracker {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // tickets
  std::size_t runners = 0;  // threads running tasks of no VM
  std::deque<vorn_common::UniqueTask> queue;
  std::map<std::string, VmQueue, std::less<>> vms;
};

Tracker& tracker() {
  static Tracker t;
  return t;
}

// Runs `task`; an exception it throws is logged as its failure (ERROR) and
// goes no further, so the worker goes on with the next task.
void run_guarded(vorn_common::UniqueTask& task, std::string_view what) {
  try {
    task();
  } catch (const std::exception& e) {
    vorn_common::log::error(kRpcLogTarget, "{} failed: {}", what, e.what());
  } catch (...) {
    vorn_common::log::error(kRpcLogTarget, "{} failed with an unknown exception", what);
  }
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
      run_guarded(task, "background task");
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

// The worker of one VM: its first task, then the VM's queued ones, then its
// settling work, until nothing is left for the VM.
class VmRunner {
 public:
  VmRunner(std::string vm, std::string_view kind, vorn_common::UniqueTask first)
      : vm_(std::move(vm)), kind_(kind), first_(std::move(first)) {}
  VmRunner(VmRunner&& other) noexcept
      : vm_(std::move(other.vm_)),
        kind_(std::move(other.kind_)),
        first_(std::move(other.first_)),
        live_(std::exchange(other.live_, false)) {}
  VmRunner& operator=(VmRunner&&) = delete;
  VmRunner(const VmRunner&) = delete;
  VmRunner& operator=(const VmRunner&) = delete;

  // Never run (the runtime is shutting down): the VM's queued tasks are
  // dropped, and count as finished.
  ~VmRunner() {
    if (!live_) return;
    // Destroyed once the mutex is free: their tickets take it.
    std::optional<VmQueue> dropped;
    std::lock_guard g(tracker().mutex);
    if (auto it = tracker().vms.find(vm_); it != tracker().vms.end()) {
      dropped.emplace(std::move(it->second));
      tracker().vms.erase(it);
    }
  }

  void operator()() {
    live_ = false;
    vorn_common::UniqueTask task = std::move(first_);
    std::string what = describe(kind_);
    for (;;) {
      run_guarded(task, what);
      task = {};
      std::lock_guard g(tracker().mutex);
      VmQueue& queue = tracker().vms.at(vm_);
      queue.settling = false;
      if (queue.pending) {
        queue.running_kind = std::move(queue.pending->kind);
        task = std::move(queue.pending->task);
        queue.pending.reset();
        what = describe(queue.running_kind);
        continue;
      }
      queue.running_kind.clear();
      what = describe("settling");
      if (queue.settle) {
        task = std::move(queue.settle);
        queue.settle = {};
        queue.settling = true;
        continue;
      }
      tracker().vms.erase(vm_);
      return;
    }
  }

 private:
  // "background task <kind> of VM <vm>", as its failure is logged.
  [[nodiscard]] std::string describe(std::string_view kind) const {
    std::string out = "background task ";
    out += kind.empty() ? std::string_view("(unnamed)") : kind;
    out += " of VM ";
    out += vm_;
    return out;
  }

  std::string vm_;
  std::string kind_;
  vorn_common::UniqueTask first_;
  bool live_ = true;
};

// `work`, counted as a background task until it has run or been dropped.
vorn_common::UniqueTask counted(vorn_common::UniqueTask work) {
  return [ticket = BackgroundTaskTicket(), work = std::move(work)]() mutable { work(); };
}

// A worker on the runtime's blocking pool, or on a thread of its own outside
// a runtime. A thread that cannot be made ends nothing: the worker then runs
// on the calling thread, as the pool does.
template <class Worker>
void launch(Worker worker) {
  if (auto* runtime = vorn_common::Runtime::current()) {
    runtime->spawn_blocking(std::move(worker));
    return;
  }
  // Shared, so that the worker outlives a thread that failed to start.
  auto held = std::make_shared<Worker>(std::move(worker));
  try {
    std::thread([held] { (*held)(); }).detach();
  } catch (const std::system_error& e) {
    vorn_common::log::error(kRpcLogTarget, "Could not start a background thread ({}); running the work in place",
                            e.code().message());
    (*held)();
  }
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
  vorn_common::UniqueTask task = counted(std::move(work));
  {
    std::lock_guard g(tracker().mutex);
    if (tracker().runners >= kMostBackgroundTasksRunning) {
      tracker().queue.push_back(std::move(task));
      return;
    }
    ++tracker().runners;
  }
  launch(Runner(std::move(task)));
}

bool spawn_vm_task(const std::string& vm, std::string_view kind, vorn_common::UniqueTask work,
                   vorn_common::UniqueTask settle, bool* began) {
  if (began != nullptr) *began = false;
  vorn_common::UniqueTask task = counted(std::move(work));
  if (settle) settle = counted(std::move(settle));
  // Whatever is given up here goes once the mutex is free: tickets take it.
  vorn_common::UniqueTask replaced;
  std::optional<VmQueue::Queued> superseded;
  bool answered = false;
  {
    std::lock_guard g(tracker().mutex);
    auto found = tracker().vms.find(vm);
    if (found == tracker().vms.end()) {
      VmQueue& queue = tracker().vms[vm];
      queue.running_kind = std::string(kind);
      queue.settle = std::move(settle);
    } else {
      VmQueue& queue = found->second;
      if (settle) {
        replaced = std::move(queue.settle);
        queue.settle = std::move(settle);
      }
      // Only the last request counts for what waits: the waiting task (if
      // any) answers a request of its own kind and gives way to one of
      // another kind, whose caller asked later. With the waiting task gone,
      // a request of the running task's kind is answered by the running
      // task, which already does what it asks.
      const bool named = !kind.empty();
      if (named && queue.pending && queue.pending->kind == kind) {
        answered = true;
      } else {
        superseded = std::exchange(queue.pending, std::nullopt);
        answered = named && queue.running_kind == kind;
        if (!answered) {
          queue.pending = VmQueue::Queued{std::string(kind), std::move(task)};
          // Only the settling of the VM's earlier work is before it.
          if (began != nullptr) *began = queue.settling;
        }
      }
      if (!answered) task = {};
    }
  }
  if (superseded) {
    const auto name = [](std::string_view k) { return k.empty() ? std::string_view("task") : k; };
    vorn_common::log::info(kRpcLogTarget, "VM {}: its waiting {} gives way to the {} asked after it", vm,
                           name(superseded->kind), name(kind));
  }
  if (answered) return false;
  if (!task) return true;
  if (began != nullptr) *began = true;
  // Outside a runtime (start-up settling many VMs at once, say) a VM's
  // worker is one of the node's bounded runners, never a thread of its own.
  if (vorn_common::Runtime::current() == nullptr) {
    spawn_background_task(VmRunner(vm, kind, std::move(task)));
  } else {
    launch(VmRunner(vm, kind, std::move(task)));
  }
  return true;
}

std::size_t vm_tasks_waiting_their_turn(const std::string& vm) {
  std::lock_guard g(tracker().mutex);
  auto it = tracker().vms.find(vm);
  return it == tracker().vms.end() || !it->second.pending ? 0 : 1;
}

std::size_t background_tasks_running() {
  std::lock_guard g(tracker().mutex);
  return tracker().running;
}

std::size_t background_tasks_waiting_their_turn() {
  std::lock_guard g(tracker().mutex);
  std::size_t waiting = tracker().queue.size();
  for (const auto& [vm, queue] : tracker().vms) waiting += queue.pending ? 1 : 0;
  return waiting;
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
