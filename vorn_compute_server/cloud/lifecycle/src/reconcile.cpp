#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include "post_start.hpp"
#include "records.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <charconv>
#include <map>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::mark_free;
using lifecycle_detail::state_title;
using lifecycle_detail::VmWrite;
using lifecycle_detail::write_vm;

VmState state_of_status(std::string_view status) {
  if (status == "running") return VmState::Running;
  if (status == "stopped" || status == "created") return VmState::Stopped;
  return VmState::Error;
}

std::string failure_text(const VmWrite& w) {
  if (!w.record) return w.record.error().display();
  return w.save_error.value_or(std::string());
}

// Stores VM `sid` as `error` and writes `why` as an error to its log.
void mark_error(wexo::CloudDomain& store, const std::string& sid, std::string_view why) {
  auto marked = write_vm(store, sid, [](Vm& v) {
    v.state = VmState::Error;
    v.updated_at = now_secs();
  });
  if (!marked.saved()) {
    vlog::warn(kRpcLogTarget, "Reconcile: failed to mark VM {} as Error: {}", sid, failure_text(marked));
  }
  vm_log_error(store, sid, why);
}

void release_slices(wexo::CloudDomain& store, const Vm& vm, const std::string& sid) {
  const std::string vm_key = wexo::sid_display(vm.sid);
  std::vector<std::string> taken;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (slice && slice->vm_sid == vm_key && slice->status == SliceStatus::InUse) {
      taken.push_back(wexo::sid_display(slice->sid));
    }
  }
  for (const auto& id : taken) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice) continue;
    mark_free(*slice);
    if (auto saved = wexo::db_set_slice(store, *slice); !saved) {
      vlog::warn(kRpcLogTarget, "Reconcile: failed to free slice {} for VM {}: {}", id, sid, saved.error().display());
    }
  }
}

bool record_gone(const wexo::DbLoadError& error) {
  const auto* db = error.db_error();
  return db != nullptr && db->kind() == wexo::DbError::Kind::NotFound;
}

// A job in flight: its monitor, started again after reconciliation, brings
// the record in line with the job's end. The driver's view in the middle of
// a start or a stop says nothing of that end.
bool job_in_flight(const Vm& vm) {
  if (!vm.job_id) return false;
  switch (vm.state) {
    case VmState::Provisioning:
    case VmState::Starting:
    case VmState::Stopping:
    case VmState::Restarting: return true;
    default: return false;
  }
}

// A deployment cut short after the VM manager made its VM (a kill between
// the hypervisor's start and the save of its id, or a roll-back that did not
// get to the VM manager) leaves that VM behind, known to the VM manager only
// by the VM's sid. Left alone it would run on slices that are free again.
void remove_left_hypervisor_vms(wexo::CloudDomain& store, const HypervisorDriver& driver) {
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || vm->hypervisor_id || vm->state != VmState::Error) continue;
    (void)lifecycle_detail::remove_left_vm(driver, "Reconcile", sid);
  }
}

// A deployment's in-process task dies with the daemon, so after a restart
// nothing will ever finish or roll back a deployment that was under way.
// Without this the slices of every interrupted deployment stay in use for
// ever, and after enough crashes the node accepts no deployment at all.
// Only VMs without a hypervisor id qualify: one with an id may still own a
// hypervisor VM, which keeps its slices whatever its state. Slices in
// `reserved` or `degraded` stay bound, as on every other release path.
void recover_interrupted_deployments(wexo::CloudDomain& store) {
  // VM key (as slices name it) -> why its in-use slices are released.
  std::map<std::string, std::string_view, std::less<>> releasing;
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || vm->hypervisor_id) continue;
    if (vm->state == VmState::Provisioning && !vm->job_id) {
      // No hypervisor id and no process-manager job: the task that was
      // deploying it ran inside the daemon that stopped.
      vlog::warn(kRpcLogTarget, "Reconcile: deployment of VM {} was interrupted by a restart, marking Error", sid);
      mark_error(store, sid, "Deployment interrupted by a daemon restart. Delete this VM and deploy a new one.");
      releasing.emplace(wexo::sid_display(vm->sid), "interrupted deployment");
    } else if (vm->state == VmState::Error) {
      // A failed deployment whose roll-back was cut short.
      releasing.emplace(wexo::sid_display(vm->sid), "failed deployment");
    }
  }

  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice || slice->status != SliceStatus::InUse || !slice->vm_sid) continue;
    const std::string vm_sid = *slice->vm_sid;
    std::string_view reason;
    if (auto found = releasing.find(vm_sid); found != releasing.end()) {
      reason = found->second;
    } else if (auto owner = wexo::db_get_vm(store, vm_sid); !owner && record_gone(owner.error())) {
      reason = "VM no longer exists";
    } else {
      continue;
    }
    mark_free(*slice);
    if (auto saved = wexo::db_set_slice(store, *slice); !saved) {
      vlog::warn(kRpcLogTarget, "Reconcile: failed to free slice {} for VM {}: {}", id, vm_sid,
                 saved.error().display());
      continue;
    }
    vlog::info(kRpcLogTarget, "Reconcile: freed slice {} of VM {} ({})", id, vm_sid, reason);
  }
}

}  // namespace

tl::expected<void, DriverError> reconcile(ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  const auto& driver = *handler.driver;
  // Needs no driver, so a driver that cannot refresh does not keep the
  // slices of interrupted deployments bound.
  recover_interrupted_deployments(store);
  if (auto refreshed = driver.refresh_vm_states(); !refreshed) return tl::make_unexpected(refreshed.error());

  const auto sids = wexo::db_list_vm(store);
  vlog::info(kRpcLogTarget, "reconcile: checking {} VMs", sids.size());
  for (const auto& sid : sids) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || !vm->hypervisor_id || job_in_flight(*vm)) continue;
    const std::string hid = *vm->hypervisor_id;

    auto status = driver.vm_status(hid);
    if (!status) {
      // Only a driver that looked and found nothing says the VM is gone: the
      // stand-by driver knows no VM, and any other failure (a state file it
      // cannot read, say) says nothing of a hypervisor that may well run.
      if (status.error().is_not_found() && !driver.stand_by()) {
        vlog::warn(kRpcLogTarget, "VM {} not found in drel, marking Error", sid);
        mark_error(store, sid, "Hypervisor VM no longer exists. Delete this VM and deploy a new one.");
      } else {
        vlog::warn(kRpcLogTarget, "Reconcile: VM {} left as it is, the driver cannot tell about hypervisor VM {}: {}",
                   sid, hid, status.error().text());
      }
      continue;
    }

    const VmState next = state_of_status(*status);
    bool changed = false;
    if (next != vm->state) {
      vlog::info(kRpcLogTarget, "Reconcile VM {}: {} -> {}", sid, state_title(vm->state), state_title(next));
      changed = true;
    }
    std::optional<std::string> address;
    if (next == VmState::Running && !vm->ovalnet_ip) {
      if (auto answer = driver.get_ovalnet_ip(hid); answer && *answer) {
        address = **answer;
        vlog::info(kRpcLogTarget, "Reconcile VM {}: ip={}", sid, *address);
      }
    }
    if (changed || address) {
      auto updated = write_vm(store, sid, [&](Vm& v) {
        v.state = next;
        if (address) v.ovalnet_ip = address;
        v.updated_at = now_secs();
      });
      if (!updated.saved()) {
        vlog::warn(kRpcLogTarget, "Reconcile: failed to update VM {}: {}", sid, failure_text(updated));
      }
    }
    if (next == VmState::Stopped) release_slices(store, *vm, sid);
  }
  remove_left_hypervisor_vms(store, driver);
  return {};
}

std::vector<JobMonitor> interrupted_job_monitors(const ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  std::vector<JobMonitor> monitors;
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || !job_in_flight(*vm)) continue;
    const std::string& text = *vm->job_id;
    std::int64_t job_id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), job_id);
    if (ec != std::errc() || end != text.data() + text.size()) {
      vlog::warn(kRpcLogTarget, "Reconcile: VM {} names job '{}', which is no job id; it is not watched", sid, text);
      continue;
    }
    // The arguments the submitting method gave.
    std::string operation = "restart_vm";
    VmState target_state = VmState::Running;
    switch (vm->state) {
      case VmState::Provisioning: operation = "deploy_vm"; break;
      case VmState::Starting: operation = "start_vm"; break;
      case VmState::Stopping:
        operation = "stop_vm";
        target_state = VmState::Stopped;
        break;
      default: break;
    }
    JobMonitor m{.socket_path = handler.proc_socket_path,
                 .store = handler.store,
                 .driver = handler.driver,
                 .vm_sid = sid,
                 .job_id = job_id,
                 .target_state = target_state,
                 .operation = std::move(operation),
                 .deploy = vm->state == VmState::Provisioning,
                 .guest = handler.guest,
                 .poll_interval = handler.job_poll_interval};
    vlog::info(kRpcLogTarget, "Reconcile: resuming the {} monitor of job {} for VM {}", m.operation, job_id, sid);
    monitors.push_back(std::move(m));
  }
  return monitors;
}

}  // namespace vorn_compute_server::cloud
