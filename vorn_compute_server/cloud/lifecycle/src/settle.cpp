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
                      std::string_view who) {
  // A request accepted from now on keeps the state it stores: its task
  // settles again when it ends.
  const std::uint64_t requests = power_requests(sid);
  auto vm = get_vm_internal(store, sid);
  // A deletion's mark stays: the deletion removes the VM and the record.
  if (!vm || !vm->hypervisor_id || job_may_run(*vm) || vm->state == VmState::Deleted) return;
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
  auto written = write_vm_if(
      store, sid, [&](const Vm& v) { return v.state == read && !job_may_run(v) && power_requests(sid) == requests; },
      [&](Vm& v) {
        v.state = settled;
        v.updated_at = now_secs();
      });
  if (!written.saved()) return;
  vlog::info(kRpcLogTarget, "{}: VM {} settled: {} -> {}", who, sid, state_title(read), state_title(settled));
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
