#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include "post_start.hpp"
#include "records.hpp"
#include "removal.hpp"
#include "settle.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_common/wait_deferral.hpp>
#include <vorn_compute_server/cloud/service/driver_calls.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <asio/steady_timer.hpp>

#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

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
std::optional<std::int64_t> unanswered_deploy_job(const std::string& socket, const openrpc::TransportLimits& limits,
                                                  const std::string& sid, const Vm& vm) {
  if (!lifecycle_detail::proc_socket_present(socket)) return std::nullopt;
  const auto since_ms = static_cast<std::int64_t>(vm.created_at) * 1000;
  auto found = find_job_by_name(socket, deploy_job_name(sid), since_ms, limits);
  if (!found) {
    vlog::warn(kRpcLogTarget, "Reconcile: could not look up the deploy job of VM {}: {}", sid, found.error().display());
    return std::nullopt;
  }
  return *found;
}

// What one VM's settling at start-up works with: the handler's shared
// parts, so that it outlives the start-up's hold of the handler.
struct SettleDeps {
  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  std::shared_ptr<const std::string> proc_socket_path;
  openrpc::TransportLimits job_submit_limits;
  GuestSettings guest;
  std::chrono::milliseconds job_poll_interval;
};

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
void settle_without_hypervisor_id(const SettleDeps& d, const std::string& sid, const Vm& vm) {
  auto& store = *d.store;
  if (deployment_under_way(vm) && !vm.job_id) {
    if (auto job = unanswered_deploy_job(*d.proc_socket_path, d.job_submit_limits, sid, vm)) {
      const bool saved = write_vm(store, sid, [&](Vm& v) {
                           v.job_id = std::to_string(*job);
                           v.updated_at = now_secs();
                         }).saved();
      if (saved) {
        vlog::info(kRpcLogTarget, "Reconcile: found job {} ({}) of VM {} by name", *job, deploy_job_name(sid), sid);
        // Its monitor settles it.
        spawn_job_monitor(JobMonitor{.socket_path = d.proc_socket_path,
                                     .store = d.store,
                                     .driver = d.driver,
                                     .vm_sid = sid,
                                     .job_id = *job,
                                     .target_state = VmState::Running,
                                     .operation = "deploy_vm",
                                     .deploy = true,
                                     .guest = d.guest,
                                     .poll_interval = d.job_poll_interval});
        return;
      }
    }
    // No hypervisor id and no process-manager job: the task that was
    // deploying it ran inside the daemon that stopped. A VM it (or a job that
    // cannot be found) made under the VM's id goes before the slices.
    const auto removal = lifecycle_detail::remove_deployed_vm(*d.driver, "Reconcile", sid);
    if (wait_deferred()) return;
    vlog::warn(kRpcLogTarget, "Reconcile: deployment of VM {} was interrupted by a restart, marking Error", sid);
    mark_error(store, sid, "Deployment interrupted by a daemon restart. Delete this VM and deploy a new one.");
    release_once_gone(store, vm, sid, removal, "interrupted deployment");
  } else if (vm.state == VmState::Error) {
    // A failed deployment whose roll-back was cut short, perhaps before the
    // VM it made (a tool killed after the start) was removed.
    const auto removal = lifecycle_detail::remove_deployed_vm(*d.driver, "Reconcile", sid);
    if (wait_deferred()) return;
    release_once_gone(store, vm, sid, removal, "failed deployment");
  }
}

// A record with a hypervisor id takes the state the driver reports, its
// overlay address when it runs without one, and, when stopped, gives its
// in-use slices back.
void settle_with_hypervisor_id(const SettleDeps& d, const std::string& sid, const Vm& vm) {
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
    auto updated = lifecycle_detail::write_vm_if(
        store, sid, [&](const Vm& v) { return v.state == vm.state; },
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
  if (next == VmState::Stopped && !superseded) release_slices(store, vm, sid);
  // The status read above is what the VM's state file said; another holder
  // (a `kavrik stop` or start while the daemon was down or starting) may
  // have been at work on it. Settled once more from the VM as it is, once
  // free.
  lifecycle_detail::settle_vm_record(store, driver, sid, "Reconcile");
}

// Whether start-up has anything to settle for record `vm`: one that a
// deletion marked, one whose deployment may have been cut short, and, once
// the driver refreshed its view, one with a hypervisor id. A record whose
// job may still run is its monitor's.
bool to_settle(const Vm& vm, bool refreshed) {
  if (job_in_flight(vm)) return false;
  if (vm.state == VmState::Deleted) return true;
  if (!vm.hypervisor_id) return deployment_under_way(vm) || vm.state == VmState::Error;
  return refreshed;
}

// One VM's settling at start-up, as found when it runs.
void settle_at_start(const SettleDeps& d, const std::string& sid, bool refreshed) {
  auto& store = *d.store;
  auto vm = get_vm_internal(store, sid);
  if (!vm || !to_settle(*vm, refreshed)) return;
  if (vm->state == VmState::Deleted) {
    // A deletion that waited for a creation (or for a removal that could
    // not tell) when the daemon stopped: the record goes once the VM is.
    vlog::info(kRpcLogTarget, "Reconcile: VM {} was deleted, removing what its deployment made", sid);
    const auto removal = lifecycle_detail::remove_then_release(store, *d.driver, "Reconcile", sid, vm->hypervisor_id);
    if (removal.gone()) lifecycle_detail::drop_deleted_record(store, sid, "Reconcile");
    return;
  }
  if (!vm->hypervisor_id) {
    settle_without_hypervisor_id(d, sid, *vm);
  } else {
    settle_with_hypervisor_id(d, sid, *vm);
  }
}

// How often a VM whose lock another holder has is tried again.
constexpr std::chrono::milliseconds kBusyRetryPause{200};

// One VM's start-up work, in the VM's own queue (so that no request's task
// of that VM runs beside it). On a runtime its waits for the VM are
// deferred (vorn_common/wait_deferral.hpp): a VM whose lock another holder
// has (another process at work on it) is tried again once that lock is
// free, holding no thread meanwhile, with WARN "Reconcile: VM <sid> is held
// by another process; it is settled once that is done" the first time. So
// it delays no other VM and no request. The VM counts as being settled
// (records.hpp) until its work has run, and as held while it waits for the
// other holder; it counts as a background task while it waits too.
class StartupWork : public std::enable_shared_from_this<StartupWork> {
 public:
  StartupWork(std::string sid, bool marks, std::function<void()> work)
      : sid_(std::move(sid)), marks_(marks), work_(std::move(work)) {
    if (marks_) lifecycle_detail::mark_being_settled(sid_);
  }

  void queue() {
    spawn_vm_task(sid_, "", [self = shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    auto* runtime = vorn_common::Runtime::current();
    bool deferred = false;
    try {
      if (runtime == nullptr) {
        work_();
      } else {
        deferral_.clear();
        {
          vorn_common::WaitDeferral::Scope deferring(deferral_);
          work_();
        }
        deferred = deferral_.deferred();
      }
    } catch (...) {
      done();
      throw;
    }
    if (!deferred) {
      done();
      return;
    }
    if (!warned_) {
      warned_ = true;
      vlog::warn(kRpcLogTarget, "Reconcile: VM {} is held by another process; it is settled once that is done", sid_);
    }
    if (marks_) lifecycle_detail::mark_settling_held(sid_, true);
    waiting_.emplace();
    if (!timer_) timer_.emplace(runtime->io());
    park();
  }

  void park() {
    timer_->expires_after(kBusyRetryPause);
    timer_->async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (!self->deferral_.wait_over_now()) {
        self->park();
        return;
      }
      if (self->marks_) lifecycle_detail::mark_settling_held(self->sid_, false);
      self->queue();
      self->waiting_.reset();
    });
  }

  void done() {
    if (marks_) lifecycle_detail::mark_settled(sid_);
  }

  std::string sid_;
  bool marks_;
  std::function<void()> work_;
  vorn_common::WaitDeferral deferral_;
  std::optional<asio::steady_timer> timer_;
  std::optional<BackgroundTaskTicket> waiting_;
  bool warned_ = false;
};

// In-use slices that name a VM whose record is gone altogether (a damaged
// or hand-edited store), which says nothing of what is wanted: a VM the node
// made for it runs on its slices and is kept with them, named; the slices go
// only when nothing of the node's is left. Looked at in that VM's own queue.
void settle_gone_records(const SettleDeps& d) {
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
      if (owner || !lifecycle_detail::record_gone(owner.error())) return;
      const auto left = lifecycle_detail::keep_vm_of_gone_record(*d.driver, "Reconcile", vm_sid, std::nullopt);
      if (wait_deferred()) return;
      if (left.removal == lifecycle_detail::Removal::CannotTell) {
        vlog::warn(kRpcLogTarget, "Reconcile: the slices of VM {} stay bound while its hypervisor VM may run", vm_sid);
      }
      if (left.gone()) free_in_use_slices(*d.store, vm_sid, "VM no longer exists");
    })->queue();
  }
}

}  // namespace

tl::expected<void, DriverError> reconcile(ComputeServiceHandler& handler) {
  const SettleDeps deps{handler.store, handler.driver,           handler.proc_socket_path, handler.job_submit_limits,
                        handler.guest, handler.job_poll_interval};
  auto& store = *handler.store;
  const auto refreshed = handler.driver->refresh_vm_states();
  const auto sids = wexo::db_list_vm(store);
  vlog::info(kRpcLogTarget, "reconcile: checking {} VMs", sids.size());
  for (const auto& sid : sids) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || !to_settle(*vm, refreshed.has_value())) continue;
    std::make_shared<StartupWork>(sid, true, [deps, sid, ok = refreshed.has_value()] {
      settle_at_start(deps, sid, ok);
    })->queue();
  }
  settle_gone_records(deps);
  if (!refreshed) return tl::make_unexpected(refreshed.error());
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
