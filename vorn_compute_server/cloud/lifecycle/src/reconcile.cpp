#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include "post_start.hpp"
#include "power_detail.hpp"
#include "records.hpp"
#include "removal.hpp"
#include "settle.hpp"
#include "startup_jobs.hpp"
#include "startup_work.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/driver_calls.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <string>
#include <string_view>
#include <memory>
#include <optional>
#include <set>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::deployment_under_way;
using lifecycle_detail::job_in_flight;
using lifecycle_detail::StartupDeps;
using lifecycle_detail::StartupWork;
using lifecycle_detail::state_title;
using lifecycle_detail::VmWrite;

VmState state_of_status(std::string_view status) {
  if (status == "running") return VmState::Running;
  if (status == "stopped" || status == "created") return VmState::Stopped;
  return VmState::Error;
}

std::string failure_text(const VmWrite& w) {
  if (!w.record) return w.record.error().display();
  return w.save_error.value_or(std::string());
}

// Stores VM `sid` as `error`, unless a deletion marked it, and writes `why`
// as an error to its log.
void mark_error(wexo::CloudDomain& store, const std::string& sid, std::string_view why) {
  auto marked = lifecycle_detail::write_vm_if(
      store, sid, [](const Vm& v) { return lifecycle_detail::state_change_allowed(v, {}); },
      [](Vm& v) { (void)lifecycle_detail::change_state(v, VmState::Error, {}); });
  if (marked.stale) {
    lifecycle_detail::note_outcome_not_stored("Reconcile", sid, *marked.record);
  } else if (!marked.saved()) {
    vlog::warn(kRpcLogTarget, "Reconcile: failed to mark VM {} as Error: {}", sid, failure_text(marked));
  }
  vm_log_error(store, sid, why);
}

void release_slices(wexo::CloudDomain& store, const Vm& vm, const std::string& sid) {
  const std::string vm_key = wexo::sid_display(vm.sid);
  for (const auto& id : lifecycle_detail::slices_bound_to(store, vm_key, true)) {
    std::string error;
    if (lifecycle_detail::free_slice_if_bound(store, id, vm_key, true, &error) ==
        lifecycle_detail::SliceRelease::Failed) {
      vlog::warn(kRpcLogTarget, "Reconcile: failed to free slice {} for VM {}: {}", id, sid, error);
    }
  }
}

// Sets free the in-use slices still bound to the VM whose key (as slices
// name it) is `vm_key`; INFO "Reconcile: freed slice <id> of VM <key>
// (<reason>)" for each.
void free_in_use_slices(wexo::CloudDomain& store, const std::string& vm_key, std::string_view reason) {
  for (const auto& id : lifecycle_detail::slices_bound_to(store, vm_key, true)) {
    std::string error;
    switch (lifecycle_detail::free_slice_if_bound(store, id, vm_key, true, &error)) {
      case lifecycle_detail::SliceRelease::Freed:
        vlog::info(kRpcLogTarget, "Reconcile: freed slice {} of VM {} ({})", id, vm_key, reason);
        break;
      case lifecycle_detail::SliceRelease::Failed:
        vlog::warn(kRpcLogTarget, "Reconcile: failed to free slice {} for VM {}: {}", id, vm_key, error);
        break;
      case lifecycle_detail::SliceRelease::NotBound: break;
    }
  }
}

// The slices of VM `vm` are released with `reason` once the VM its
// deployment made is gone; otherwise they stay bound.
void release_once_gone(wexo::CloudDomain& store, const Vm& vm, const std::string& sid,
                       const lifecycle_detail::RemovalOutcome& removal, std::string_view reason) {
  if (!removal.gone()) {
    vlog::warn(kRpcLogTarget, "Reconcile: the slices of VM {} stay bound while its hypervisor VM may run", sid);
    return;
  }
  free_in_use_slices(store, wexo::sid_display(vm.sid), reason);
}

// A record without hypervisor id. A deployment's in-process task dies with
// the daemon, so after a restart nothing will ever finish or roll back a
// deployment that was under way: without this the slices of every
// interrupted deployment stay in use for ever, and after enough crashes the
// node accepts no deployment at all. Slices in `reserved` or `degraded`
// stay bound, as on every other release path.
// Whether the process manager could not tell (asked again later).
bool settle_without_hypervisor_id(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  auto& store = *d.store;
  if (deployment_under_way(vm) && !vm.job_id) {
    // Its job may be making the VM: nothing is decided before the process
    // manager can say.
    switch (lifecycle_detail::follow_unnamed_deploy_job(d, sid, vm)) {
      case Lookup::Found: return false;
      case Lookup::CannotTell: return true;
      case Lookup::None: break;
    }
    // No hypervisor id and no process-manager job: the task that was
    // deploying it ran inside the daemon that stopped. A VM it (or a job that
    // cannot be found) made under the VM's id goes before the slices.
    const auto removal = lifecycle_detail::remove_deployed_vm(*d.driver, "Reconcile", sid);
    if (wait_deferred()) return false;
    vlog::warn(kRpcLogTarget, "Reconcile: deployment of VM {} was interrupted by a restart, marking Error", sid);
    mark_error(store, sid, "Deployment interrupted by a daemon restart. Delete this VM and deploy a new one.");
    release_once_gone(store, vm, sid, removal, "interrupted deployment");
  } else if (vm.state == VmState::Error) {
    // A failed deployment whose roll-back was cut short, perhaps before the
    // VM it made (a tool killed after the start) was removed.
    const auto removal = lifecycle_detail::remove_deployed_vm(*d.driver, "Reconcile", sid);
    if (wait_deferred()) return false;
    release_once_gone(store, vm, sid, removal, "failed deployment");
  }
  return false;
}

// A record with a hypervisor id takes the state the driver reports, its
// overlay address when it runs without one, and, when stopped, gives its
// in-use slices back.
void settle_with_hypervisor_id(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  auto& store = *d.store;
  const auto& driver = *d.driver;
  const std::string hid = *vm.hypervisor_id;
  auto status = driver.vm_status(hid);
  if (wait_deferred()) return;
  if (!status) {
    // Only a driver that looked and found nothing says the VM is gone: the
    // stand-by driver knows no VM, and any other failure (a state file it
    // cannot read, say) says nothing of a hypervisor that may well run.
    if (driver.says_not_there(status.error())) {
      vlog::warn(kRpcLogTarget, "VM {} not found in drel, marking Error", sid);
      mark_error(store, sid, "Hypervisor VM no longer exists. Delete this VM and deploy a new one.");
    } else {
      vlog::warn(kRpcLogTarget, "Reconcile: VM {} left as it is, the driver cannot tell about hypervisor VM {}: {}",
                 sid, hid, status.error().text());
    }
    return;
  }

  const VmState next = state_of_status(*status);
  bool changed = false;
  if (next != vm.state) {
    vlog::info(kRpcLogTarget, "Reconcile VM {}: {} -> {}", sid, state_title(vm.state), state_title(next));
    changed = true;
  }
  std::optional<std::string> address;
  std::unique_lock<std::mutex> claims;
  if (next == VmState::Running && !vm.ovalnet_ip) {
    // The guest claims its address: taken only when the node may use it,
    // judged and saved as one step.
    if (auto answer = driver.get_ovalnet_ip(hid); answer && *answer) {
      claims = lifecycle_detail::hold_ovalnet_claims();
      address = lifecycle_detail::accept_ovalnet_claim(store, sid, **answer, "Reconcile");
      if (address) vlog::info(kRpcLogTarget, "Reconcile VM {}: ip={}", sid, *address);
    }
  }
  bool superseded = false;
  if (changed || address) {
    const lifecycle_detail::StateRule rule{.request = vm.request, .expect = vm.state};
    auto updated = lifecycle_detail::write_vm_if(
        store, sid, [&](const Vm& v) { return lifecycle_detail::state_change_allowed(v, rule); },
        [&](Vm& v) {
          (void)lifecycle_detail::change_state(v, next, rule);
          if (address) v.ovalnet_ip = address;
          v.updated_at = now_secs();
        });
    superseded = updated.stale;
    if (updated.stale) {
      lifecycle_detail::note_outcome_not_stored("Reconcile", sid, *updated.record);
    } else if (!updated.saved()) {
      vlog::warn(kRpcLogTarget, "Reconcile: failed to update VM {}: {}", sid, failure_text(updated));
    }
  }
  if (claims.owns_lock()) claims.unlock();
  // A record changed meanwhile (a request, a deletion) keeps its slices:
  // they are its new owner's to judge.
  if (next == VmState::Stopped && !superseded) {
    release_slices(store, vm, sid);
  }
  // The status read above is what the VM's state file said; another holder
  // (a `kavrik stop` or start while the daemon was down or starting) may
  // have been at work on it. Settled once more from the VM as it is, once
  // free.
  lifecycle_detail::settle_vm_record(store, driver, sid, "Reconcile", std::nullopt);
}

// Whether start-up has anything to settle for record `vm`: one that a
// deletion marked, one whose deployment may have been cut short, one whose
// power job it may not know of, and, once the driver refreshed its view, one
// with a hypervisor id. A record whose job may still run is its monitor's.
bool to_settle(const Vm& vm, bool refreshed) {
  if (job_in_flight(vm)) return false;
  if (vm.state == VmState::Deleted) return true;
  if (!vm.hypervisor_id) return deployment_under_way(vm) || vm.state == VmState::Error;
  return refreshed || lifecycle_detail::power_job_unnamed(vm);
}

// A record with a hypervisor id: a power job it does not name is followed
// first; a request whose work no job or task carries runs; the record is
// settled from the driver only when nothing may act on the VM. Whether the
// process manager could not tell (nothing decided; asked again later).
bool settle_power_state(const StartupDeps& d, const std::string& sid, const Vm& vm, bool refreshed) {
  if (lifecycle_detail::power_job_unnamed(vm)) {
    switch (lifecycle_detail::follow_unnamed_power_job(d, sid, vm)) {
      case Lookup::Found: return false;
      case Lookup::CannotTell: return true;
      case Lookup::None: break;
    }
    // The state a request stored is that request: the daemon that accepted
    // it ended before its work ran (or while it ran in-process), so it runs
    // now. Records from before request numbers are settled as they were.
    if (vm.request > vm.job_request && !lifecycle_detail::ran_by_its_own_job(d, sid, vm)) {
      power_detail::run_waiting_request(JobMonitor::deployment(lifecycle_detail::monitor_deps(d), sid, 0),
                                        vm.job_request);
      // Then settled as any other: a VM the request stopped gives its
      // slices back.
      auto now = get_vm_internal(*d.store, sid);
      if (refreshed && now && now->hypervisor_id && !job_in_flight(*now)) settle_with_hypervisor_id(d, sid, *now);
      return false;
    }
  }
  if (refreshed) settle_with_hypervisor_id(d, sid, vm);
  return false;
}

// One VM's settling at start-up, as found when it runs; whether it is to be
// asked again.
bool settle_at_start(const StartupDeps& d, const std::string& sid, bool refreshed) {
  auto& store = *d.store;
  auto vm = get_vm_internal(store, sid);
  if (!vm || !to_settle(*vm, refreshed)) return false;
  if (vm->state == VmState::Deleted) {
    // A deletion that waited for a creation (or for a removal that could
    // not tell) when the daemon stopped: the record goes once the VM is.
    vlog::info(kRpcLogTarget, "Reconcile: VM {} was deleted, removing what its deployment made", sid);
    const auto removal = lifecycle_detail::remove_then_release(store, *d.driver, "Reconcile", sid, vm->hypervisor_id);
    if (removal.gone()) lifecycle_detail::drop_deleted_record(store, sid, "Reconcile");
    return false;
  }
  if (!vm->hypervisor_id) return settle_without_hypervisor_id(d, sid, *vm);
  return settle_power_state(d, sid, *vm, refreshed);
}

// In-use slices that name a VM whose record is gone altogether (a damaged
// or hand-edited store), which says nothing of what is wanted: a VM the node
// made for it runs on its slices and is kept with them, named; the slices go
// only when nothing of the node's is left. Looked at in that VM's own queue.
void settle_gone_records(const StartupDeps& d) {
  auto& store = *d.store;
  std::set<std::string> lost;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice || slice->status != SliceStatus::InUse || !slice->vm_sid) continue;
    if (auto owner = wexo::db_get_vm(store, *slice->vm_sid); !owner && lifecycle_detail::record_gone(owner.error())) {
      lost.insert(*slice->vm_sid);
    }
  }
  for (const auto& vm_sid : lost) {
    std::make_shared<StartupWork>(vm_sid, false, [d, vm_sid] {
      auto owner = wexo::db_get_vm(*d.store, vm_sid);
      if (owner || !lifecycle_detail::record_gone(owner.error())) return false;
      const auto left = lifecycle_detail::keep_vm_of_gone_record(*d.driver, "Reconcile", vm_sid, std::nullopt);
      if (wait_deferred()) return false;
      if (left.removal == lifecycle_detail::Removal::CannotTell) {
        vlog::warn(kRpcLogTarget, "Reconcile: the slices of VM {} stay bound while its hypervisor VM may run", vm_sid);
      }
      if (left.gone()) free_in_use_slices(*d.store, vm_sid, "VM no longer exists");
      return false;
    })->queue();
  }
}

}  // namespace

tl::expected<void, DriverError> reconcile(ComputeServiceHandler& handler) {
  const StartupDeps deps = lifecycle_detail::startup_deps(handler);
  auto& store = *handler.store;
  const auto refreshed = handler.driver->refresh_vm_states();
  const auto sids = wexo::db_list_vm(store);
  vlog::info(kRpcLogTarget, "reconcile: checking {} VMs", sids.size());
  for (const auto& sid : sids) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || !to_settle(*vm, refreshed.has_value())) continue;
    std::make_shared<StartupWork>(
        sid, true, [deps, sid, ok = refreshed.has_value()] { return settle_at_start(deps, sid, ok); },
        deps.job_poll_interval)
        ->queue();
  }
  settle_gone_records(deps);
  if (!refreshed) return tl::make_unexpected(refreshed.error());
  return {};
}

}  // namespace vorn_compute_server::cloud
