// The request side of `start_vm`, `stop_vm` and `restart_vm` (power.hpp):
// access, the table of refusals, the driver's word on whether the VM is
// there, the record's change under its lock, and the task queued for it.
#include "power_detail.hpp"
#include "records.hpp"
#include "settle.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/unique_task.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using power_detail::JobAnswer;
using power_detail::JobRoute;
using power_detail::Operation;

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
  // The request takes the next number with its state, under the record
  // lock: no work of an earlier request stores anything over it, and after a
  // restart the state is the request, carried out once the job before it
  // has ended.
  (void)lifecycle_detail::change_state(*vm, op.intermediate, {.kind = lifecycle_detail::StateRule::Kind::Accept});
  if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
    lifecycle_detail::unbind_slices(store, out.rebound, key);
    return tl::make_unexpected(ServiceError::internal(saved.error().display()));
  }
  out.record = std::move(*vm);
  return out;
}

// The driver's word on whether hypervisor VM `hid` of VM `key` is there,
// asked with no lock held (the status the VM manager recorded: asking waits
// for nobody): nothing when it is. Only a working driver's "not there" makes
// the VM lost: the record follows that loss (`settle_lost_vm`, the one
// writer of a lost VM) and the answer is the lost VM's text. Any other
// failure is `cannot_tell`, or, when that is none, the error it is; it
// changes nothing.
std::optional<ServiceError> not_there(const Operation& op, ComputeServiceHandler& handler, const std::string& key,
                                      const std::string& hid, std::optional<ServiceError> cannot_tell) {
  auto status = handler.driver->vm_status(hid);
  if (status) return std::nullopt;
  if (!handler.driver->says_not_there(status.error())) {
    return cannot_tell ? std::move(cannot_tell) : ServiceError::internal(status.error().text());
  }
  // A stop has nothing to take down: its task finds the VM gone.
  if (op.op == PowerOperation::Stop) return std::nullopt;
  settle_lost_vm(*handler.store, key, hid, op.name);
  return ServiceError::invalid_input(lost_vm_message(hid));
}

// Whether `op` must first learn that the VM is there: a start or restart
// would otherwise run a task against nothing, and a stop whose VM's state
// cannot be read would store an error while the VM runs on. (A start of a
// record that says running asks too, before it is refused, so that a record
// whose VM an operator removed follows that loss rather than be answered
// "already running".)
bool asks_driver(const Vm& vm, const std::string& key) {
  return vm.hypervisor_id && !lifecycle_detail::being_settled(key);
}

// Queues the task of an accepted request in its VM's queue and answers: the
// record as stored, or, for a task that begins at once and hands its work to
// the process manager, the record as that task read it back with its job.
tl::expected<Vm, ServiceError> queue_task(const Operation& op, ComputeServiceHandler& handler, const std::string& key,
                                          Accepted accepted) {
  Vm answer = std::move(accepted.record);
  PowerTask task{key,           answer.hypervisor_id,        handler.store, handler.driver,
                 handler.guest, std::move(accepted.rebound), answer.request};
  const std::string label = answer.name ? *answer.name : task.sid;
  const std::string log_line = fmt::format("{} VM {}...", op.log_verb, label);

  // One task at a time for the VM, in its own queue, on either path: a job
  // is submitted when its task begins and followed to its end by that task,
  // so no two power jobs of a VM ever run at once, and what waits behind it
  // is only the last request's work. A request that the VM's last task
  // answers (a start behind a start) queues nothing. The section of the VM
  // log opens when the task begins, after the ones before it.
  vorn_common::UniqueTask settle = [store = handler.store, driver = handler.driver, sid = task.sid, &op] {
    lifecycle_detail::settle_vm_record(*store, *driver, sid, op.name, std::nullopt);
  };
  const JobRoute route{handler.proc_socket_path, handler.job_submit_limits, handler.job_poll_interval};
  auto submitted = std::make_shared<std::promise<JobAnswer>>();
  auto as_job = submitted->get_future();
  bool began = false;
  const bool queued = spawn_vm_task(
      key, op.name,
      [&op, task = std::move(task), log_line, route, submitted]() mutable {
        power_detail::run_power_task(op, std::move(task), log_line, route, *submitted);
      },
      std::move(settle), &began);
  if (!queued) vlog::info(kRpcLogTarget, "{}: VM {} has a {} under way, which answers this one", op.name, key, op.name);
  // Work that waits its turn is answered with the record as stored.
  if (!queued || !began) return answer;
  // Begun at once: a job it submitted is in the answer, as its task read the
  // record back (without the caller context, so without the secret). The
  // submission has its own time limits; the bound here only keeps a request
  // from waiting on a settling that another holder of the VM holds up.
  constexpr std::chrono::seconds kJobAnswerWait{60};
  JobAnswer job;
  try {
    if (as_job.wait_for(kJobAnswerWait) == std::future_status::ready) job = as_job.get();
  } catch (const std::future_error&) {
    // Dropped unrun: the runtime stops.
  }
  if (!job) return answer;
  return std::move(*job);
}

tl::expected<Vm, ServiceError> request(const Operation& op, ComputeServiceHandler& handler, std::string_view sid,
                                       std::string_view secret) {
  auto vm = get_vm_authorized(*handler.store, sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  const std::string key = wexo::sid_display(vm->sid);
  // Refused at once as the record stands (but a start of a record that says
  // running, which asks the driver first); an accepted request is decided
  // again under the record lock.
  const auto refused = refusal(op, *vm);
  const bool running_start = op.op == PowerOperation::Start && vm->state == VmState::Running && asks_driver(*vm, key);
  if (refused && !running_start) return tl::make_unexpected(*refused);
  // Each request holds one of its VM's tickets (keyed as a deletion keys
  // them), so a burst of requests for one VM is refused before it changes
  // anything or asks the driver.
  const auto ticket = handler.driver_calls.try_take(vm->hypervisor_id ? *vm->hypervisor_id : key, sid);
  if (!ticket) return tl::make_unexpected(ticket.error());
  // The driver may wait long for the VM: asked before any lock is taken. For
  // a record that says running, only its "not there" changes the answer.
  if (asks_driver(*vm, key)) {
    if (auto gone = not_there(op, handler, key, *vm->hypervisor_id, running_start ? refused : std::nullopt)) {
      return tl::make_unexpected(std::move(*gone));
    }
  }
  if (running_start) return tl::make_unexpected(*refused);
  // From its acceptance until its task is queued, the request is known to
  // have a task of this process.
  const lifecycle_detail::RequestQueuing queuing(key);
  auto accepted = accept(op, *handler.store, key, secret);
  if (!accepted) return tl::make_unexpected(std::move(accepted.error()));
  if (!accepted->rebound.empty()) {
    vlog::info(kRpcLogTarget, "{}: VM {} had no slices, bound [{}] again", op.name, key,
               fmt::join(accepted->rebound, ", "));
  }
  return queue_task(op, handler, key, std::move(*accepted));
}

}  // namespace

tl::expected<Vm, ServiceError> start_vm(ComputeServiceHandler& handler, std::string_view sid, std::string_view secret) {
  return request(power_detail::kStart, handler, sid, secret);
}
tl::expected<Vm, ServiceError> stop_vm(ComputeServiceHandler& handler, std::string_view sid, std::string_view secret) {
  return request(power_detail::kStop, handler, sid, secret);
}
tl::expected<Vm, ServiceError> restart_vm(ComputeServiceHandler& handler, std::string_view sid,
                                          std::string_view secret) {
  return request(power_detail::kRestart, handler, sid, secret);
}

}  // namespace vorn_compute_server::cloud
