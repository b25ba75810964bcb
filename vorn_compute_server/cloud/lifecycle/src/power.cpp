#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include "post_start.hpp"
#include "records.hpp"
#include "settle.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::write_vm;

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

void run_task(const Operation& op, PowerTask task) {
  auto& store = *task.store;
  const std::string& sid = task.sid;
  if (!task.hypervisor_id) {
    vlog::error(kRpcLogTarget, "{} background: VM {} has no hypervisor_id", op.name, sid);
    vm_log(store, sid, "ERROR: VM has no hypervisor_id", std::string("failed"));
    (void)write_vm(store, sid, [](Vm& vm) {
      vm.state = VmState::Error;
      vm.updated_at = now_secs();
    });
    return;
  }
  const std::string& hid = *task.hypervisor_id;
  vlog::info(kRpcLogTarget, "{} background: {} VM {} (drel: {})", op.name, op.progressive, sid, hid);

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
    (void)write_vm(store, sid, [](Vm& vm) {
      vm.state = VmState::Error;
      vm.job_id.reset();
      vm.updated_at = now_secs();
    });
    return;
  }

  lifecycle_detail::after_vm_up(
      {.store = store,
       .driver = *task.driver,
       .guest = task.guest,
       .teller = lifecycle_detail::Teller::Task,
       .who = fmt::format("{} background", op.name),
       .sid = sid,
       .hid = hid,
       .state = op.outcome,
       .clear_job = true,
       .job_id = std::nullopt,
       .store_hid = std::nullopt,
       .address = std::nullopt,
       .learned_address = std::nullopt,
       .ask_address = op.asks_address,
       .read_failure = fmt::format("VM {} {} in drel but vm_get failed", sid, op.done_in_drel),
       .save_failure = fmt::format("failed to save {} state for VM {}", lifecycle_detail::state_title(op.outcome), sid),
       .gone_when = std::nullopt,
       .log_address = op.op == PowerOperation::Start,
       .host_name = std::nullopt,
       .keys = nullptr,
       .done_info = fmt::format("VM {} {}", sid, success_word(op)),
       .done_line = std::string(op.done_line)});
}

// Hands the operation to the process manager. Nothing when the submission
// failed: the in-process task is to run.
std::optional<tl::expected<Vm, ServiceError>> run_as_job(const Operation& op, ComputeServiceHandler& handler,
                                                         const PowerTask& task, const std::string& log_line) {
  auto& store = *handler.store;
  const std::string job_name = power_job_name(op.op, task.sid);
  auto job = submit_job(*handler.proc_socket_path, job_name, power_job_script(op.op, *task.hypervisor_id),
                        handler.job_submit_limits);
  if (!job) {
    vlog::warn(kRpcLogTarget, "{}: vorn_proc job creation failed, falling back to in-process task", op.name);
    return std::nullopt;
  }
  const std::int64_t job_id = job->id;
  if (job->found_by_name) lifecycle_detail::log_job_found_by_name(op.name, task.sid, job_id, job_name);
  (void)write_vm(store, task.sid, [&](Vm& v) {
    v.job_id = std::to_string(job_id);
    v.updated_at = now_secs();
  });
  vlog::info(kRpcLogTarget, "{}: VM {} {} via vorn_proc job {} ({})", op.name, task.sid, op.progressive, job_id,
             job_name);
  vm_log_start(store, task.sid, log_line);
  spawn_job_monitor(JobMonitor{.socket_path = handler.proc_socket_path,
                               .store = handler.store,
                               .driver = handler.driver,
                               .vm_sid = task.sid,
                               .job_id = job_id,
                               .target_state = op.outcome,
                               .operation = std::string(op.name),
                               .deploy = false,
                               .guest = handler.guest,
                               .poll_interval = handler.job_poll_interval});
  // Read back without the caller context: the answer carries no secret.
  auto stored = wexo::db_get_vm(store, task.sid);
  if (!stored) return tl::make_unexpected(ServiceError::internal(stored.error().display()));
  return std::move(*stored);
}

tl::expected<Vm, ServiceError> request(const Operation& op, ComputeServiceHandler& handler, std::string_view sid,
                                       std::string_view secret) {
  auto& store = *handler.store;
  auto vm = get_vm_authorized(store, sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  if (vm->state == VmState::Deleted) {
    return tl::make_unexpected(ServiceError::invalid_input("VM is being deleted"));
  }

  switch (op.op) {
    case PowerOperation::Start: {
      if (vm->state == VmState::Running)
        return tl::make_unexpected(ServiceError::invalid_input("VM is already running"));
      if (!vm->hypervisor_id) {
        return tl::make_unexpected(ServiceError::invalid_input(
            "VM has no hypervisor ID \u2014 it may not have been provisioned successfully. Delete and redeploy."));
      }
      const std::string& hid = *vm->hypervisor_id;
      const auto ticket = handler.driver_calls.try_take(hid, sid);
      if (!ticket) return tl::make_unexpected(ticket.error());
      if (!handler.driver->vm_status(hid)) {
        vlog::error(kRpcLogTarget, "start_vm: hypervisor VM {} not found for VM {} \u2014 marking as error", hid, sid);
        (void)write_vm(store, sid, [](Vm& v) {
          v.state = VmState::Error;
          v.updated_at = now_secs();
        });
        const std::string message =
            fmt::format("Hypervisor VM {} no longer exists. Delete this VM and deploy a new one.", hid);
        vm_log_error(store, sid, message);
        return tl::make_unexpected(ServiceError::invalid_input(message));
      }
      break;
    }
    case PowerOperation::Stop:
      if (vm->state == VmState::Stopped)
        return tl::make_unexpected(ServiceError::invalid_input("VM is already stopped"));
      break;
    case PowerOperation::Restart: break;
  }

  if (op.outcome == VmState::Running) {
    if (auto refused = lifecycle_detail::bind_slices_for_start(store, *vm, op.name)) {
      return tl::make_unexpected(std::move(*refused));
    }
  }

  auto written = write_vm(store, sid, [&](Vm& v) {
    v.state = op.intermediate;
    v.updated_at = now_secs();
  });
  if (!written.record) return tl::make_unexpected(ServiceError::internal(written.record.error().display()));
  if (written.save_error) return tl::make_unexpected(ServiceError::internal(*written.save_error));
  Vm answer = std::move(*written.record);

  PowerTask task{wexo::sid_display(answer.sid), answer.hypervisor_id, handler.store, handler.driver, handler.guest};
  const std::string label = answer.name ? *answer.name : task.sid;
  const std::string log_line = fmt::format("{} VM {}...", op.log_verb, label);

  if (task.hypervisor_id && lifecycle_detail::proc_socket_present(*handler.proc_socket_path)) {
    if (auto done = run_as_job(op, handler, task, log_line)) return std::move(*done);
  }

  // One task at a time for the VM, in its own queue; a request that the
  // VM's last task answers (a start behind a start) queues nothing. The
  // section of the VM log opens when the task begins, after the ones before
  // it.
  const std::string key = task.sid;
  vorn_common::UniqueTask settle = [store = handler.store, driver = handler.driver, sid = task.sid, &op] {
    lifecycle_detail::settle_vm_record(*store, *driver, sid, op.name);
  };
  const bool queued = spawn_vm_task(
      key, op.name,
      [&op, task = std::move(task), log_line]() mutable {
        vm_log_start(*task.store, task.sid, log_line);
        run_task(op, std::move(task));
      },
      std::move(settle));
  if (!queued) vlog::info(kRpcLogTarget, "{}: VM {} has a {} under way, which answers this one", op.name, key, op.name);
  return answer;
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
