#include "startup_jobs.hpp"

#include "power_detail.hpp"
#include "records.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <set>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

// The jobs of a record are looked for among those made since it was.
std::int64_t made_since_ms(const Vm& vm) { return static_cast<std::int64_t>(vm.created_at) * 1000; }

// Names job `job` in the record of VM `sid` while it still holds state
// `state` and names no job (start-up refuses power requests meanwhile).
bool name_job(wexo::CloudDomain& store, const std::string& sid, VmState state, std::int64_t job) {
  return write_vm_if(
             store, sid, [&](const Vm& v) { return v.state == state && !v.job_id; },
             [&](Vm& v) {
               v.job_id = std::to_string(job);
               v.updated_at = now_secs();
             })
      .saved();
}

// The VMs whose look-up could not tell, told once per run of failures.
struct CannotTellTold {
  std::mutex mutex;
  std::set<std::string> sids;
};
CannotTellTold& cannot_tell_told() {
  static CannotTellTold table;
  return table;
}

bool job_over(const std::optional<std::string>& phase) {
  switch (parse_job_phase(phase)) {
    case JobPhase::Succeeded:
    case JobPhase::Failed:
    case JobPhase::Cancelled: return true;
    default: return false;
  }
}

}  // namespace

StartupDeps startup_deps(const ComputeServiceHandler& handler) {
  return StartupDeps{.store = handler.store,
                     .driver = handler.driver,
                     .proc_socket_path = handler.proc_socket_path,
                     .job_submit_limits = handler.job_submit_limits,
                     .guest = handler.guest,
                     .job_poll_interval = handler.job_poll_interval};
}

MonitorDeps monitor_deps(const StartupDeps& d) {
  return MonitorDeps{.socket_path = d.proc_socket_path,
                     .store = d.store,
                     .driver = d.driver,
                     .guest = d.guest,
                     .poll_interval = d.job_poll_interval,
                     .submit_limits = d.job_submit_limits};
}

JobMonitor deploy_job_monitor(const StartupDeps& d, const std::string& sid, std::int64_t job) {
  return JobMonitor::deployment(monitor_deps(d), sid, job);
}

bool job_in_flight(const Vm& vm) { return vm.job_id && (vm.state == VmState::Deleted || in_transition(vm.state)); }

bool deployment_under_way(const Vm& vm) { return !vm.hypervisor_id && in_transition(vm.state); }

bool power_job_unnamed(const Vm& vm) {
  return vm.hypervisor_id && !vm.job_id && in_transition(vm.state) && vm.state != VmState::Provisioning;
}

Lookup follow_unnamed_deploy_job(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  // Its jobs do not outlive the process manager (README: Start-up).
  if (!proc_socket_present(*d.proc_socket_path)) return Lookup::None;
  auto found = find_job_by_name(*d.proc_socket_path, deploy_job_name(sid), made_since_ms(vm), d.job_submit_limits);
  if (!found) {
    note_cannot_tell(*d.store, sid, "deploy job", found.error().display());
    return Lookup::CannotTell;
  }
  note_can_tell(sid);
  if (!*found) return Lookup::None;
  if (!name_job(*d.store, sid, vm.state, **found)) {
    note_cannot_tell(*d.store, sid, "deploy job", fmt::format("job {} could not be named", **found));
    return Lookup::CannotTell;
  }
  vlog::info(kRpcLogTarget, "Reconcile: found job {} ({}) of VM {} by name", **found, deploy_job_name(sid), sid);
  // Its monitor settles it.
  spawn_job_monitor(deploy_job_monitor(d, sid, **found));
  return Lookup::Found;
}

Lookup follow_unnamed_power_job(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  if (!proc_socket_present(*d.proc_socket_path)) return Lookup::None;
  const auto names = power_job_names(sid);
  auto found = find_newest_job_named(*d.proc_socket_path, names, made_since_ms(vm), d.job_submit_limits);
  if (!found) {
    note_cannot_tell(*d.store, sid, "power jobs", found.error().display());
    return Lookup::CannotTell;
  }
  note_can_tell(sid);
  if (!*found) return Lookup::None;
  // The look-up answers only a job of one of `names`.
  const auto op = power_operation_of_job((*found)->name, sid);
  const auto& operation = power_detail::operation_of(*op);
  // The request whose job this is: the one the record holds when the job
  // is of its kind; an earlier one otherwise, whose end leaves the record's
  // request to run.
  const std::uint64_t request = operation.intermediate == vm.state || vm.request == 0 ? vm.request : vm.request - 1;
  if (job_over((*found)->phase)) return Lookup::None;
  const std::int64_t job = (*found)->id;
  if (!name_job(*d.store, sid, vm.state, job)) {
    note_cannot_tell(*d.store, sid, "power jobs", fmt::format("job {} could not be named", job));
    return Lookup::CannotTell;
  }
  vlog::info(kRpcLogTarget, "Reconcile: found job {} ({}) of VM {} by name", job, (*found)->name, sid);
  // Its end is stored over the state found only when that is its own
  // request's (or the record is older than request numbers).
  const bool own = operation.intermediate == vm.state || vm.request == 0;
  spawn_job_monitor(JobMonitor::power_operation(monitor_deps(d), sid, job, *op, request,
                                                own ? std::optional<VmState>(vm.state) : std::nullopt));
  return Lookup::Found;
}

bool ran_by_its_own_job(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  if (!proc_socket_present(*d.proc_socket_path)) return false;
  auto found = find_newest_job_named(*d.proc_socket_path, power_job_names(sid), made_since_ms(vm), d.job_submit_limits);
  if (!found || !*found) return false;
  const auto op = power_operation_of_job((*found)->name, sid);
  return op && power_detail::operation_of(*op).intermediate == vm.state;
}

void note_cannot_tell(wexo::CloudDomain& store, const std::string& sid, std::string_view what, const std::string& why) {
  {
    auto& told = cannot_tell_told();
    std::lock_guard guard(told.mutex);
    if (!told.sids.insert(sid).second) return;
  }
  vlog::warn(kRpcLogTarget,
             "Reconcile: could not look up the {} of VM {}: {}; VM {} is left as it is and asked about again", what,
             sid, why, sid);
  vm_log(store, sid,
         fmt::format("Cannot tell whether a vorn_proc job still acts on this VM ({}); it is left as it is until "
                     "vorn_proc answers",
                     why));
}

void note_can_tell(const std::string& sid) {
  auto& told = cannot_tell_told();
  std::lock_guard guard(told.mutex);
  if (told.sids.erase(sid) != 0) {
    vlog::info(kRpcLogTarget, "Reconcile: vorn_proc answers about VM {} again", sid);
  }
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail

namespace vorn_compute_server::cloud {

std::vector<JobMonitor> interrupted_job_monitors(const ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  const auto deps = lifecycle_detail::startup_deps(handler);
  std::vector<JobMonitor> monitors;
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = get_vm_internal(store, sid);
    if (!vm || !lifecycle_detail::job_in_flight(*vm)) continue;
    const std::string& text = *vm->job_id;
    std::int64_t job_id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), job_id);
    if (ec != std::errc() || end != text.data() + text.size()) {
      vorn_common::log::warn(kRpcLogTarget, "Reconcile: VM {} names job '{}', which is no job id; it is not watched",
                             sid, text);
      continue;
    }
    // A record without hypervisor id names its deployment's job, whatever
    // a power request stored meanwhile. A power job's operation is read
    // from its name once it answers: a request queued behind the job may
    // have stored its own state over the job's.
    const bool deploy = vm->state == VmState::Deleted || lifecycle_detail::deployment_under_way(*vm);
    const auto deps_of = lifecycle_detail::monitor_deps(deps);
    JobMonitor m = deploy || vm->state == VmState::Provisioning
                       ? JobMonitor::deployment(deps_of, sid, job_id)
                       : JobMonitor::power_operation(
                             deps_of, sid, job_id, std::nullopt, vm->job_request,
                             // A later request's state is not the job's to replace.
                             vm->request > vm->job_request ? std::nullopt : std::optional<VmState>(vm->state));
    vorn_common::log::info(kRpcLogTarget, "Reconcile: resuming the {} monitor of job {} for VM {}", m.operation, job_id,
                           sid);
    monitors.push_back(std::move(m));
  }
  return monitors;
}

}  // namespace vorn_compute_server::cloud
