#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include "post_start.hpp"
#include "records.hpp"
#include "removal.hpp"
#include "settle.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <charconv>
#include <map>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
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

// Stores VM `sid` as `error`, unless a deletion marked it, and writes `why`
// as an error to its log.
void mark_error(wexo::CloudDomain& store, const std::string& sid, std::string_view why) {
  auto marked = lifecycle_detail::write_vm_if(
      store, sid, [](const Vm& v) { return v.state != VmState::Deleted; },
      [](Vm& v) {
        v.state = VmState::Error;
        v.updated_at = now_secs();
      });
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

bool record_gone(const wexo::DbLoadError& error) {
  const auto* db = error.db_error();
  return db != nullptr && db->kind() == wexo::DbError::Kind::NotFound;
}

// A job in flight: its monitor, started again after reconciliation, brings
// the record in line with the job's end. The driver's view in the middle of
// a start or a stop says nothing of that end.
// Deleted too: a deployment's job, its record deleted meanwhile.
bool job_in_flight(const Vm& vm) {
  return vm.job_id && (vm.state == VmState::Deleted || lifecycle_detail::in_transition(vm.state));
}

// A record without hypervisor id whose deployment may have been under way:
// provisioning, or in a state that a power request accepted during the
// deployment once stored (starting, stopping, restarting). Its VM, when one
// was made, is known by the record's id only.
bool deployment_under_way(const Vm& vm) { return !vm.hypervisor_id && lifecycle_detail::in_transition(vm.state); }

// The job of a deployment whose record names none: the daemon ended while
// its `job.create` was unanswered, and the process manager may have made and
// started it all the same. Looked up by its name among the jobs made since
// the record was; none without a process manager or when the look-up fails.
std::optional<std::int64_t> unanswered_deploy_job(const ComputeServiceHandler& handler, const std::string& sid,
                                                  const Vm& vm) {
  const std::string& socket = *handler.proc_socket_path;
  if (!lifecycle_detail::proc_socket_present(socket)) return std::nullopt;
  const auto since_ms = static_cast<std::int64_t>(vm.created_at) * 1000;
  auto found = find_job_by_name(socket, deploy_job_name(sid), since_ms, handler.job_submit_limits);
  if (!found) {
    vlog::warn(kRpcLogTarget, "Reconcile: could not look up the deploy job of VM {}: {}", sid, found.error().display());
    return std::nullopt;
  }
  return *found;
}

// The slices of VM `sid` are released with `reason` once the VM its
// deployment made is gone; otherwise they stay bound.
void keep_or_release(std::map<std::string, std::string_view, std::less<>>& releasing, const Vm& vm,
                     const std::string& sid, const lifecycle_detail::RemovalOutcome& removal, std::string_view reason) {
  if (!removal.gone()) {
    vlog::warn(kRpcLogTarget, "Reconcile: the slices of VM {} stay bound while its hypervisor VM may run", sid);
    return;
  }
  releasing.emplace(wexo::sid_display(vm.sid), reason);
}

// A deployment's in-process task dies with the daemon, so after a restart
// nothing will ever finish or roll back a deployment that was under way.
// Without this the slices of every interrupted deployment stay in use for
// ever, and after enough crashes the node accepts no deployment at all.
// Only VMs without a hypervisor id qualify: one with an id may still own a
// hypervisor VM, which keeps its slices whatever its state. Slices in
// `reserved` or `degraded` stay bound, as on every other release path.
void recover_interrupted_deployments(const ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  // VM key (as slices name it) -> why its in-use slices are released.
  std::map<std::string, std::string_view, std::less<>> releasing;
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = get_vm_internal(store, sid);
    if (!vm) continue;
    if (vm->state == VmState::Deleted && !vm->job_id) {
      // A deletion that waited for a creation (or for a removal that could
      // not tell) when the daemon stopped: the record goes once the VM is.
      vlog::info(kRpcLogTarget, "Reconcile: VM {} was deleted, removing what its deployment made", sid);
      if (lifecycle_detail::remove_then_release(store, *handler.driver, "Reconcile", sid, vm->hypervisor_id).gone()) {
        lifecycle_detail::drop_deleted_record(store, sid, "Reconcile");
      }
      continue;
    }
    if (vm->hypervisor_id) continue;
    if (deployment_under_way(*vm) && !vm->job_id) {
      if (auto job = unanswered_deploy_job(handler, sid, *vm)) {
        // Its monitor, started again after reconciliation, settles it.
        const bool saved = write_vm(store, sid, [&](Vm& v) {
                             v.job_id = std::to_string(*job);
                             v.updated_at = now_secs();
                           }).saved();
        if (saved) {
          vlog::info(kRpcLogTarget, "Reconcile: found job {} ({}) of VM {} by name", *job, deploy_job_name(sid), sid);
          continue;
        }
      }
      // No hypervisor id and no process-manager job: the task that was
      // deploying it ran inside the daemon that stopped. A VM it (or a job
      // that cannot be found) made under the VM's id goes before the slices.
      vlog::warn(kRpcLogTarget, "Reconcile: deployment of VM {} was interrupted by a restart, marking Error", sid);
      const auto removal = lifecycle_detail::remove_deployed_vm(*handler.driver, "Reconcile", sid);
      mark_error(store, sid, "Deployment interrupted by a daemon restart. Delete this VM and deploy a new one.");
      keep_or_release(releasing, *vm, sid, removal, "interrupted deployment");
    } else if (vm->state == VmState::Error) {
      // A failed deployment whose roll-back was cut short, perhaps before the
      // VM it made (a tool killed after the start) was removed.
      keep_or_release(releasing, *vm, sid, lifecycle_detail::remove_deployed_vm(*handler.driver, "Reconcile", sid),
                      "failed deployment");
    }
  }

  // A record gone altogether (a damaged or hand-edited store) says nothing
  // of what is wanted: a VM the node made for it runs on its slices and is
  // kept with them, named. Looked for once per VM: whether nothing of the
  // node's is left on its slices.
  std::map<std::string, bool, std::less<>> nothing_left;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice || slice->status != SliceStatus::InUse || !slice->vm_sid) continue;
    const std::string vm_sid = *slice->vm_sid;
    std::string_view reason;
    if (auto found = releasing.find(vm_sid); found != releasing.end()) {
      reason = found->second;
    } else if (auto owner = wexo::db_get_vm(store, vm_sid); !owner && record_gone(owner.error())) {
      auto looked = nothing_left.find(vm_sid);
      if (looked == nothing_left.end()) {
        const auto left = lifecycle_detail::keep_vm_of_lost_record(*handler.driver, "Reconcile", vm_sid, std::nullopt);
        if (left.removal == lifecycle_detail::Removal::CannotTell) {
          vlog::warn(kRpcLogTarget, "Reconcile: the slices of VM {} stay bound while its hypervisor VM may run",
                     vm_sid);
        }
        looked = nothing_left.emplace(vm_sid, left.gone()).first;
      }
      if (!looked->second) continue;
      reason = "VM no longer exists";
    } else {
      continue;
    }
    std::string error;
    switch (lifecycle_detail::free_slice_if_bound(store, id, vm_sid, true, &error)) {
      case lifecycle_detail::SliceRelease::Freed:
        vlog::info(kRpcLogTarget, "Reconcile: freed slice {} of VM {} ({})", id, vm_sid, reason);
        break;
      case lifecycle_detail::SliceRelease::Failed:
        vlog::warn(kRpcLogTarget, "Reconcile: failed to free slice {} for VM {}: {}", id, vm_sid, error);
        break;
      case lifecycle_detail::SliceRelease::NotBound: break;
    }
  }
}

}  // namespace

tl::expected<void, DriverError> reconcile(ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  const auto& driver = *handler.driver;
  // Needs no refreshed view, so a driver that cannot refresh does not keep
  // the slices of interrupted deployments bound.
  recover_interrupted_deployments(handler);
  if (auto refreshed = driver.refresh_vm_states(); !refreshed) return tl::make_unexpected(refreshed.error());

  const auto sids = wexo::db_list_vm(store);
  vlog::info(kRpcLogTarget, "reconcile: checking {} VMs", sids.size());
  std::vector<std::string> settling;
  for (const auto& sid : sids) {
    auto vm = get_vm_internal(store, sid);
    // A record marked deleted is settled above, or by its job's monitor.
    if (!vm || !vm->hypervisor_id || job_in_flight(*vm) || vm->state == VmState::Deleted) continue;
    const std::string hid = *vm->hypervisor_id;
    settling.push_back(sid);

    auto status = driver.vm_status(hid);
    if (!status) {
      // Only a driver that looked and found nothing says the VM is gone: the
      // stand-by driver knows no VM, and any other failure (a state file it
      // cannot read, say) says nothing of a hypervisor that may well run.
      if (lifecycle_detail::says_not_there(driver, status.error())) {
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
    std::unique_lock<std::mutex> claims;
    if (next == VmState::Running && !vm->ovalnet_ip) {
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
      auto updated = lifecycle_detail::write_vm_if(
          store, sid, [&](const Vm& v) { return v.state == vm->state; },
          [&](Vm& v) {
            v.state = next;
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
    if (next == VmState::Stopped && !superseded) release_slices(store, *vm, sid);
  }
  // The pass above skipped the VMs that another holder was at work on (a
  // `kavrik stop` or start while the daemon was down or starting), whose
  // state files did not yet say how that ends: each record is settled again
  // once its VM is free, in the VM's own queue, without holding up start-up.
  for (const auto& sid : settling) {
    spawn_vm_task(sid, "", [store = handler.store, driver = handler.driver, sid] {
      lifecycle_detail::settle_vm_record(*store, *driver, sid, "Reconcile");
    });
  }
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
    // A record without hypervisor id names its deployment's job, whatever
    // a power request stored meanwhile.
    const bool deploy = vm->state == VmState::Deleted || deployment_under_way(*vm);
    switch (deploy ? VmState::Provisioning : vm->state) {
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
                 .deploy = deploy,
                 .guest = handler.guest,
                 .poll_interval = handler.job_poll_interval};
    vlog::info(kRpcLogTarget, "Reconcile: resuming the {} monitor of job {} for VM {}", m.operation, job_id, sid);
    monitors.push_back(std::move(m));
  }
  return monitors;
}

}  // namespace vorn_compute_server::cloud
