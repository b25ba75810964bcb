#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include "post_start.hpp"
#include "records.hpp"
#include "removal.hpp"
#include "settle.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/work_gate.hpp>
#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/dispatch.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::write_vm_if;

// The points in which the three operations differ.
struct Operation {
  PowerOperation op;
  std::string_view name;          // start_vm, ...
  VmState intermediate;           // stored by the request
  VmState outcome;                // stored by the task on success
  std::string_view log_verb;      // "Starting" -> "Starting VM <label>..."
  std::string_view progressive;   // "starting" -> "... background: starting VM ..."
  std::string_view failed_to;     // "start" -> "... failed to start: ..."
  std::string_view done_in_drel;  // "started" -> "... started in drel but ..."
  std::string_view done_line;     // last VM log line
  bool asks_address;
};

constexpr Operation kStart{.op = PowerOperation::Start,
                           .name = "start_vm",
                           .intermediate = VmState::Starting,
                           .outcome = VmState::Running,
                           .log_verb = "Starting",
                           .progressive = "starting",
                           .failed_to = "start",
                           .done_in_drel = "started",
                           .done_line = "VM started successfully",
                           .asks_address = true};
constexpr Operation kStop{.op = PowerOperation::Stop,
                          .name = "stop_vm",
                          .intermediate = VmState::Stopping,
                          .outcome = VmState::Stopped,
                          .log_verb = "Stopping",
                          .progressive = "stopping",
                          .failed_to = "stop",
                          .done_in_drel = "stopped",
                          .done_line = "VM stopped",
                          .asks_address = false};
constexpr Operation kRestart{.op = PowerOperation::Restart,
                             .name = "restart_vm",
                             .intermediate = VmState::Restarting,
                             .outcome = VmState::Running,
                             .log_verb = "Restarting",
                             .progressive = "restarting",
                             .failed_to = "restart",
                             .done_in_drel = "restarted",
                             .done_line = "VM restarted successfully",
                             .asks_address = true};

std::string_view success_word(const Operation& op) {
  switch (op.op) {
    case PowerOperation::Start: return "started successfully";
    case PowerOperation::Stop: return "stopped successfully";
    case PowerOperation::Restart: break;
  }
  return "restarted successfully";
}

// The end of `op`'s task written only while the record still holds the
// state its request stored: a newer request's state, or a deletion's mark,
// stays.
void write_task_end(const Operation& op, wexo::CloudDomain& store, const std::string& sid,
                    const std::function<void(Vm&)>& change) {
  auto written = write_vm_if(
      store, sid, [&](const Vm& vm) { return vm.state == op.intermediate; }, change);
  if (written.stale)
    lifecycle_detail::note_outcome_not_stored(fmt::format("{} background", op.name), sid, *written.record);
}

// The slices that `task`'s request bound for a start (the VM had none in
// use) go back when its work failed and the VM does not run, unless a later
// request has taken the record over meanwhile (it judges them itself). A VM
// whose state cannot be told keeps them.
void give_back_slices(const Operation& op, const PowerTask& task) {
  if (task.rebound.empty() || !task.hypervisor_id) return;
  const auto status = task.driver->settled_vm_status(*task.hypervisor_id);
  if (!status || *status == "running") return;
  auto bindings = lifecycle_detail::hold_slice_bindings();
  auto lock = lock_vm_record(task.sid);
  auto vm = get_vm_internal(*task.store, task.sid);
  if (!vm || vm->state != VmState::Error) return;
  lifecycle_detail::unbind_slices(*task.store, task.rebound, task.sid);
  std::string list;
  for (const auto& id : task.rebound) list += (list.empty() ? "" : ", ") + id;
  vlog::info(kRpcLogTarget, "{}: VM {} did not come up; the slices [{}] bound for it are free again", op.name, task.sid,
             list);
}

void run_task(const Operation& op, PowerTask task) {
  auto& store = *task.store;
  const std::string& sid = task.sid;
  if (!task.hypervisor_id) {
    vlog::error(kRpcLogTarget, "{} background: VM {} has no hypervisor_id", op.name, sid);
    vm_log(store, sid, "ERROR: VM has no hypervisor_id", std::string("failed"));
    write_task_end(op, store, sid, [](Vm& vm) {
      vm.state = VmState::Error;
      vm.updated_at = now_secs();
    });
    return;
  }
  const std::string& hid = *task.hypervisor_id;
  vlog::info(kRpcLogTarget, "{} background: {} VM {} (drel: {})", op.name, op.progressive, sid, hid);

  // Driving the hypervisor (its start, the take-down of a stopped VM's
  // devices and mounts) is the node's heavy work: a place among its heavy
  // steps is held for it (waiting here until one is free), and given back
  // while the driver waits for the guest or a lock, and for the steps after
  // the start.
  vorn_common::HeldPlace heavy(arms::heavy_vm_steps());
  tl::expected<void, DriverError> result;
  switch (op.op) {
    case PowerOperation::Start: result = task.driver->start_vm(hid); break;
    case PowerOperation::Stop: result = task.driver->stop_vm(hid); break;
    case PowerOperation::Restart:
      (void)task.driver->stop_vm(hid);  // a VM that was not running cannot stop; the start decides
      result = task.driver->start_vm(hid);
      break;
  }
  if (!result) {
    const std::string& e = result.error().text();
    vlog::error(kRpcLogTarget, "{} background: VM {} failed to {}: {}", op.name, sid, op.failed_to, e);
    vm_log(store, sid, "ERROR: " + e, std::string("failed"));
    write_task_end(op, store, sid, [](Vm& vm) {
      vm.state = VmState::Error;
      vm.job_id.reset();
      vm.updated_at = now_secs();
    });
    give_back_slices(op, task);
    return;
  }

  // What follows only waits for the guest and writes the record: the
  // place goes back for good.
  heavy.let_go();
  lifecycle_detail::after_vm_up(
      {.store = store,
       .driver = *task.driver,
       .guest = task.guest,
       .who = fmt::format("{} background", op.name),
       .sid = sid,
       .hid = hid,
       .write = {.state = op.outcome,
                 .clear_job = true,
                 .expect = op.intermediate,
                 .read_failure = fmt::format("VM {} {} in drel but vm_get failed", sid, op.done_in_drel),
                 .save_failure =
                     fmt::format("failed to save {} state for VM {}", lifecycle_detail::state_title(op.outcome), sid)},
       .address = {.ask = op.asks_address, .log = op.op == PowerOperation::Start},
       .done = {.info = fmt::format("VM {} {}", sid, success_word(op)), .line = std::string(op.done_line)}});
}

// How long a request whose task begins at once waits for its job's
// submission, to answer with the job.
constexpr std::chrono::seconds kJobAnswerWait{60};

// Where a power task may hand its work to the process manager.
struct JobRoute {
  std::shared_ptr<const std::string> socket_path;
  openrpc::TransportLimits limits;
  std::chrono::milliseconds poll_interval;
};

// Hands the operation to the process manager: the monitor that follows its
// job, or nothing when the submission failed (the in-process task is to
// run).
std::optional<JobMonitor> submit_power_job(const Operation& op, const JobRoute& route, const PowerTask& task,
                                           const std::string& log_line) {
  auto& store = *task.store;
  const std::string job_name = power_job_name(op.op, task.sid);
  auto job = submit_job(*route.socket_path, job_name, power_job_script(op.op, *task.hypervisor_id), route.limits);
  if (!job) {
    vlog::warn(kRpcLogTarget, "{}: vorn_proc job creation failed, falling back to in-process task", op.name);
    return std::nullopt;
  }
  const std::int64_t job_id = job->id;
  if (job->found_by_name) lifecycle_detail::log_job_found_by_name(op.name, task.sid, job_id, job_name);
  // Only onto the request's own state: a deletion that marked the record
  // meanwhile owns it (and a record marked deleted that names a job is taken
  // for a creation's).
  (void)write_vm_if(
      store, task.sid, [&](const Vm& v) { return v.state == op.intermediate; },
      [&](Vm& v) {
        v.job_id = std::to_string(job_id);
        v.updated_at = now_secs();
      });
  vlog::info(kRpcLogTarget, "{}: VM {} {} via vorn_proc job {} ({})", op.name, task.sid, op.progressive, job_id,
             job_name);
  vm_log_start(store, task.sid, log_line);
  return JobMonitor{.socket_path = route.socket_path,
                    .store = task.store,
                    .driver = task.driver,
                    .vm_sid = task.sid,
                    .job_id = job_id,
                    .target_state = op.outcome,
                    .operation = std::string(op.name),
                    .deploy = false,
                    .guest = task.guest,
                    .poll_interval = route.poll_interval};
}

// What a power task tells its request once it knows its route: nothing for
// the in-process work; for a job, the record read back once the job is
// submitted and before the task follows it (so before its end can be
// stored), without the secret, or the store's error.
using JobAnswer = std::optional<tl::expected<Vm, ServiceError>>;

// One power task in the VM's queue: its job, submitted now and followed to
// its end, or the in-process work. `submitted` learns which, as soon as it
// is known.
void run_power_task(const Operation& op, PowerTask task, const std::string& log_line, const JobRoute& route,
                    std::promise<JobAnswer>& submitted) {
  std::optional<JobMonitor> job;
  if (task.hypervisor_id && lifecycle_detail::proc_socket_present(*route.socket_path)) {
    job = submit_power_job(op, route, task, log_line);
  }
  JobAnswer answer;
  if (job) {
    auto stored = wexo::db_get_vm(*task.store, task.sid);
    if (stored) {
      answer = std::move(*stored);
    } else {
      answer = tl::make_unexpected(ServiceError::internal(stored.error().display()));
    }
  }
  submitted.set_value(std::move(answer));
  if (job) {
    if (follow_job(*job) == JobEnd::Failed) give_back_slices(op, task);
    return;
  }
  vm_log_start(*task.store, task.sid, log_line);
  run_task(op, std::move(task));
}

constexpr std::string_view kNoHypervisorId =
    "VM has no hypervisor ID \u2014 it may not have been provisioned successfully. Delete and redeploy.";

// The one table of power requests: whether `op` may act on VM `vm` as stored
// (it then stores `op.intermediate`), or the refusal.
std::optional<ServiceError> refusal(const Operation& op, const Vm& vm) {
  if (vm.state == VmState::Deleted) return ServiceError::invalid_input("VM is being deleted");
  // Start-up has yet to bring the record into line with its VM.
  if (lifecycle_detail::being_settled(wexo::sid_display(vm.sid))) {
    return ServiceError::invalid_input("VM is being settled");
  }
  // Its creation (a task, or a deploy job) may still make the VM, on the
  // record's slices: nothing may act on it until the creation has ended.
  if (vm.state == VmState::Provisioning && !vm.hypervisor_id) {
    return ServiceError::invalid_input("VM is being created");
  }
  switch (op.op) {
    case PowerOperation::Start:
      if (vm.state == VmState::Running) return ServiceError::invalid_input("VM is already running");
      break;
    case PowerOperation::Stop:
      if (vm.state == VmState::Stopped) return ServiceError::invalid_input("VM is already stopped");
      break;
    case PowerOperation::Restart: break;
  }
  // Outside a creation, a record without hypervisor id names no VM that any
  // power request could act on: refused before anything is bound.
  if (!vm.hypervisor_id) return ServiceError::invalid_input(std::string(kNoHypervisorId));
  return std::nullopt;
}

// What an accepted request stored.
struct Accepted {
  Vm record;
  std::vector<std::string> rebound;  // slices bound again for a start
};

// Decides `op` for VM `key` from its record as found under its record lock,
// binds the slices a start needs and stores the intermediate state, all
// under that lock, which a deletion takes to mark the record before it frees
// anything: no binding can follow a deletion, and one made before it is
// freed by it. A record gone meanwhile is the access check's `NotFound`.
tl::expected<Accepted, ServiceError> accept(const Operation& op, wexo::CloudDomain& store, const std::string& key,
                                            std::string_view secret) {
  const bool binds = op.outcome == VmState::Running;
  // Bindings before the record lock, as every holder of both takes them.
  std::unique_lock<std::mutex> bindings;
  if (binds) bindings = lifecycle_detail::hold_slice_bindings();
  auto lock = lock_vm_record(key);
  auto vm = get_vm_internal(store, key);
  if (!vm) return tl::make_unexpected(ServiceError::not_found(vm.error().display()));
  if (!vm_visible_to_secret(*vm, secret)) {
    return tl::make_unexpected(ServiceError::not_found("VM not found or secret does not match"));
  }
  if (auto refused = refusal(op, *vm)) return tl::make_unexpected(std::move(*refused));
  Accepted out;
  if (binds) {
    auto bound = lifecycle_detail::bind_slices_for_start(store, *vm);
    if (!bound) return tl::make_unexpected(std::move(bound.error()));
    out.rebound = std::move(*bound);
    if (!out.rebound.empty()) vm->slice_sid = out.rebound.front();
  }
  vm->state = op.intermediate;
  vm->updated_at = now_secs();
  // Counted before the save, under the record lock: a settling that read the
  // record before then writes nothing over this state.
  lifecycle_detail::count_power_request(key);
  if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
    lifecycle_detail::unbind_slices(store, out.rebound, key);
    return tl::make_unexpected(ServiceError::internal(saved.error().display()));
  }
  out.record = std::move(*vm);
  return out;
}

// The start of a VM that its driver no longer knows: stored as error, unless
// a deletion or another hypervisor id took the record meanwhile.
tl::unexpected<ServiceError> lost_vm(wexo::CloudDomain& store, std::string_view sid, const std::string& key,
                                     const std::string& hid) {
  vlog::error(kRpcLogTarget, "start_vm: hypervisor VM {} not found for VM {} \u2014 marking as error", hid, sid);
  (void)write_vm_if(
      store, key, [&](const Vm& v) { return v.state != VmState::Deleted && v.hypervisor_id == hid; },
      [](Vm& v) {
        v.state = VmState::Error;
        v.updated_at = now_secs();
      });
  const std::string message = lost_vm_message(hid);
  vm_log_error(store, sid, message);
  return tl::make_unexpected(ServiceError::invalid_input(message));
}

tl::expected<Vm, ServiceError> request(const Operation& op, ComputeServiceHandler& handler, std::string_view sid,
                                       std::string_view secret) {
  auto& store = *handler.store;
  auto vm = get_vm_authorized(store, sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  const std::string key = wexo::sid_display(vm->sid);
  if (op.op == PowerOperation::Start && vm->state == VmState::Running && vm->hypervisor_id &&
      !lifecycle_detail::being_settled(key)) {
    // A record that says running while the driver finds no such VM (an
    // operator removed it) follows that loss at once, and the start is
    // answered as for any lost VM. The status is the one the VM manager
    // recorded: asking waits for nobody.
    const std::string& hid = *vm->hypervisor_id;
    if (auto status = handler.driver->vm_status(hid);
        !status && lifecycle_detail::says_not_there(*handler.driver, status.error())) {
      return lost_vm(store, sid, key, hid);
    }
  }
  // Refused at once as the record stands; an accepted request is decided
  // again under the record lock.
  if (auto refused = refusal(op, *vm)) return tl::make_unexpected(std::move(*refused));
  // Each request holds one of its VM's tickets (keyed as a deletion keys
  // them), so a burst of requests for one VM is refused before it changes
  // anything.
  const auto ticket = handler.driver_calls.try_take(vm->hypervisor_id ? *vm->hypervisor_id : key, sid);
  if (!ticket) return tl::make_unexpected(ticket.error());
  if (op.op == PowerOperation::Start) {
    // The driver may wait long for the VM: asked before any lock is taken.
    const std::string& hid = *vm->hypervisor_id;
    if (!handler.driver->vm_status(hid)) return lost_vm(store, sid, key, hid);
  }

  auto accepted = accept(op, store, key, secret);
  if (!accepted) return tl::make_unexpected(std::move(accepted.error()));
  if (!accepted->rebound.empty()) {
    std::string list;
    for (const auto& id : accepted->rebound) list += (list.empty() ? "" : ", ") + id;
    vlog::info(kRpcLogTarget, "{}: VM {} had no slices, bound [{}] again", op.name, key, list);
  }
  Vm answer = std::move(accepted->record);

  PowerTask task{key, answer.hypervisor_id, handler.store, handler.driver, handler.guest, std::move(accepted->rebound)};
  const std::string label = answer.name ? *answer.name : task.sid;
  const std::string log_line = fmt::format("{} VM {}...", op.log_verb, label);

  // One task at a time for the VM, in its own queue, on either path: a job
  // is submitted when its task begins and followed to its end by that task,
  // so no two power jobs of a VM ever run at once, and what waits behind it
  // is only the last request's work. A request that the VM's last task
  // answers (a start behind a start) queues nothing. The section of the VM
  // log opens when the task begins, after the ones before it.
  vorn_common::UniqueTask settle = [store = handler.store, driver = handler.driver, sid = task.sid, &op] {
    lifecycle_detail::settle_vm_record(*store, *driver, sid, op.name);
  };
  const JobRoute route{handler.proc_socket_path, handler.job_submit_limits, handler.job_poll_interval};
  auto submitted = std::make_shared<std::promise<JobAnswer>>();
  auto as_job = submitted->get_future();
  bool began = false;
  const bool queued = spawn_vm_task(
      key, op.name,
      [&op, task = std::move(task), log_line, route, submitted]() mutable {
        run_power_task(op, std::move(task), log_line, route, *submitted);
      },
      std::move(settle), &began);
  if (!queued) vlog::info(kRpcLogTarget, "{}: VM {} has a {} under way, which answers this one", op.name, key, op.name);
  // Work that waits its turn is answered with the record as stored.
  if (!queued || !began) return answer;
  // Begun at once: a job it submitted is in the answer, as its task read the
  // record back (without the caller context, so without the secret). The
  // submission has its own time limits; the bound here only keeps a request
  // from waiting on a settling that another holder of the VM holds up.
  JobAnswer job;
  try {
    if (as_job.wait_for(kJobAnswerWait) == std::future_status::ready) job = as_job.get();
  } catch (const std::future_error&) {
    // Dropped unrun: the runtime stops.
  }
  if (!job) return answer;
  return std::move(*job);
}

}  // namespace

tl::expected<Vm, ServiceError> start_vm(ComputeServiceHandler& handler, std::string_view sid, std::string_view secret) {
  return request(kStart, handler, sid, secret);
}
tl::expected<Vm, ServiceError> stop_vm(ComputeServiceHandler& handler, std::string_view sid, std::string_view secret) {
  return request(kStop, handler, sid, secret);
}
tl::expected<Vm, ServiceError> restart_vm(ComputeServiceHandler& handler, std::string_view sid,
                                          std::string_view secret) {
  return request(kRestart, handler, sid, secret);
}

void start_vm_background(PowerTask task) { run_task(kStart, std::move(task)); }
void stop_vm_background(PowerTask task) { run_task(kStop, std::move(task)); }
void restart_vm_background(PowerTask task) { run_task(kRestart, std::move(task)); }

}  // namespace vorn_compute_server::cloud
