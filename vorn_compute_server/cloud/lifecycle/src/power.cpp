#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include "post_start.hpp"
#include "power_detail.hpp"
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
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::write_vm_if;

using power_detail::JobAnswer;
using power_detail::JobRoute;
using power_detail::Operation;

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
void write_task_end(const Operation& op, wexo::CloudDomain& store, const PowerTask& task, VmState state) {
  const std::string& sid = task.sid;
  const lifecycle_detail::StateRule rule{.request = task.request, .expect = op.intermediate, .answers_same_kind = true};
  auto written = write_vm_if(
      store, sid, [&](const Vm& vm) { return lifecycle_detail::state_change_allowed(vm, rule); },
      [&](Vm& vm) {
        (void)lifecycle_detail::change_state(vm, state, rule);
        vm.job_id.reset();
      });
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

// Whether a start or stop whose driver call failed (`error`) finds its VM as
// it was asked to leave it all the same, judged once whatever another holder
// was doing to the VM has ended: a restart it waited behind brought the VM
// up, another process stopped it. Its work is then done, and it succeeds.
bool reached_anyway(const Operation& op, const PowerTask& task, const DriverError& error) {
  if (op.op == PowerOperation::Restart) return false;
  const auto status = task.driver->settled_vm_status(*task.hypervisor_id);
  if (!status || lifecycle_detail::state_of_vm_status(*status) != op.outcome) return false;
  vlog::info(kRpcLogTarget, "{} background: VM {} is {} already, which is what was asked ({})", op.name, task.sid,
             *status, error.text());
  return true;
}

void run_task(const Operation& op, PowerTask task) {
  auto& store = *task.store;
  const std::string& sid = task.sid;
  if (!task.hypervisor_id) {
    vlog::error(kRpcLogTarget, "{} background: VM {} has no hypervisor_id", op.name, sid);
    vm_log(store, sid, "ERROR: VM has no hypervisor_id", std::string("failed"));
    write_task_end(op, store, task, VmState::Error);
    return;
  }
  const std::string& hid = *task.hypervisor_id;
  vlog::info(kRpcLogTarget, "{} background: {} VM {} (drel: {})", op.name, op.progressive, sid, hid);

  // Driving the hypervisor (its start, the take-down of a stopped VM's
  // devices and mounts) is the node's heavy work: a place among its heavy
  // steps is held for it (waiting here until one is free), and given back
  // while the driver waits for a lock, for good while it waits for the
  // guest to shut down, and for the steps after the start.
  vorn_common::HeldPlace heavy(arms::heavy_vm_steps());
  tl::expected<void, DriverError> result;
  switch (op.op) {
    case PowerOperation::Start: result = task.driver->start_vm(hid); break;
    case PowerOperation::Stop: result = task.driver->stop_vm(hid); break;
    case PowerOperation::Restart:
      (void)task.driver->stop_vm(hid);  // a VM that was not running cannot stop; the start decides
      heavy.take_again();               // the stop gave it back for good, for its guest
      result = task.driver->start_vm(hid);
      break;
  }
  if (!result && !reached_anyway(op, task, result.error())) {
    const std::string& e = result.error().text();
    vlog::error(kRpcLogTarget, "{} background: VM {} failed to {}: {}", op.name, sid, op.failed_to, e);
    vm_log(store, sid, "ERROR: " + e, std::string("failed"));
    write_task_end(op, store, task, VmState::Error);
    give_back_slices(op, task);
    return;
  }

  // What follows only waits for the guest and writes the record: the
  // place goes back for good.
  heavy.give_back();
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
                 .request = task.request,
                 .read_failure = fmt::format("VM {} {} in drel but vm_get failed", sid, op.done_in_drel),
                 .save_failure =
                     fmt::format("failed to save {} state for VM {}", lifecycle_detail::state_title(op.outcome), sid)},
       .address = {.ask = op.asks_address, .log = op.op == PowerOperation::Start},
       .done = {.info = fmt::format("VM {} {}", sid, success_word(op)), .line = std::string(op.done_line)}});
}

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
  // Named whatever state a request queued behind this one stored since, so
  // that start-up finds the job that may still act on the VM; never onto a
  // deletion's mark, which owns the record (and a record marked deleted
  // that names a job is taken for a creation's).
  (void)write_vm_if(
      store, task.sid, [&](const Vm& v) { return v.state != VmState::Deleted; },
      [&](Vm& v) {
        v.job_id = std::to_string(job_id);
        v.job_request = task.request;
        v.updated_at = now_secs();
      });
  vlog::info(kRpcLogTarget, "{}: VM {} {} via vorn_proc job {} ({})", op.name, task.sid, op.progressive, job_id,
             job_name);
  vm_log_start(store, task.sid, log_line);
  return JobMonitor::power_operation({.socket_path = route.socket_path,
                                      .store = task.store,
                                      .driver = task.driver,
                                      .guest = task.guest,
                                      .poll_interval = route.poll_interval,
                                      .submit_limits = route.limits},
                                     task.sid, job_id, op.op, task.request);
}

}  // namespace

namespace power_detail {

void run_power_task(const Operation& op, PowerTask task, const std::string& log_line, const JobRoute& route,
                    std::promise<JobAnswer>& submitted) {
  // Every request of this kind accepted before the task began is answered
  // by it: it carries the newest one's number.
  if (auto now = get_vm_internal(*task.store, task.sid); now && now->state == op.intermediate) {
    task.request = std::max(task.request, now->request);
  }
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
    run_waiting_request(*job, task.request);
    return;
  }
  vm_log_start(*task.store, task.sid, log_line);
  run_task(op, std::move(task));
}

void run_waiting_request(const JobMonitor& m, std::uint64_t after) {
  auto vm = get_vm_internal(*m.store, m.vm_sid);
  if (!vm || !lifecycle_detail::request_waits(*vm, after)) return;
  // A request this process accepted has a task of its own waiting in the
  // VM's queue (or on its way there), or is answered by one of its kind.
  if (vm_tasks_waiting_their_turn(m.vm_sid) != 0 || lifecycle_detail::request_being_queued(m.vm_sid)) return;
  const Operation& op = operation_storing(vm->state);
  vlog::info(kRpcLogTarget, "{}: VM {} holds request {}, which no task carries; carrying it out now", op.name, m.vm_sid,
             vm->request);
  PowerTask task{m.vm_sid, vm->hypervisor_id, m.store, m.driver, m.guest, {}, vm->request};
  // A start's request bound the VM's slices when it was accepted; they go
  // back if the VM does not come up.
  if (op.outcome == VmState::Running) {
    task.rebound = lifecycle_detail::slices_bound_to(*m.store, m.vm_sid, true);
  }
  const std::string label = vm->name ? *vm->name : m.vm_sid;
  std::promise<JobAnswer> submitted;
  run_power_task(op, std::move(task), fmt::format("{} VM {}...", op.log_verb, label),
                 JobRoute{m.socket_path, m.submit_limits, m.poll_interval}, submitted);
}

}  // namespace power_detail

void start_vm_background(PowerTask task) { run_task(power_detail::kStart, std::move(task)); }
void stop_vm_background(PowerTask task) { run_task(power_detail::kStop, std::move(task)); }
void restart_vm_background(PowerTask task) { run_task(power_detail::kRestart, std::move(task)); }

}  // namespace vorn_compute_server::cloud
