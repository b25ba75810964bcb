#include "settle.hpp"

#include "records.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/driver_calls.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

bool job_may_run(const Vm& vm) { return vm.job_id && in_transition(vm.state); }

}  // namespace

VmState state_of_vm_status(std::string_view status) {
  if (status == "running") return VmState::Running;
  if (status == "stopped" || status == "created") return VmState::Stopped;
  return VmState::Error;
}

void settle_vm_record(wexo::CloudDomain& store, const HypervisorDriver& driver, const std::string& sid,
                      std::string_view who, std::optional<std::uint64_t> request) {
  auto vm = get_vm_internal(store, sid);
  // A deletion's mark stays: the deletion removes the VM and the record.
  if (!vm || !vm->hypervisor_id || job_may_run(*vm) || vm->state == VmState::Deleted) return;
  // A later request's state is that request, not something to settle.
  if (request && vm->request != *request) return;
  auto status = driver.settled_vm_status(*vm->hypervisor_id);
  if (!status) {
    // A wait given up for another holder of the VM: its caller runs again.
    if (wait_deferred()) return;
    vlog::warn(kRpcLogTarget, "{}: the state of VM {} was not settled: {}", who, sid, status.error().text());
    return;
  }
  const VmState read = vm->state;
  const VmState settled = state_of_vm_status(*status);
  if (settled == read) return;
  // Written only over the record as read: a request accepted since then
  // took the next number, and its work settles again when it ends.
  const StateRule rule{.request = vm->request, .expect = read};
  auto written = write_vm_if(
      store, sid, [&](const Vm& v) { return !job_may_run(v) && state_change_allowed(v, rule); },
      [&](Vm& v) { (void)change_state(v, settled, rule); });
  if (!written.saved()) return;
  vlog::info(kRpcLogTarget, "{}: VM {} settled: {} -> {}", who, sid, state_title(read), state_title(settled));
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
