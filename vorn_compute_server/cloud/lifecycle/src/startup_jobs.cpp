#include "startup_jobs.hpp"

#include "power_detail.hpp"
#include "records.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <charconv>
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

JobMonitor deploy_job_monitor(const StartupDeps& d, const std::string& sid, std::int64_t job) {
  return JobMonitor{.socket_path = d.proc_socket_path,
                    .store = d.store,
                    .driver = d.driver,
                    .vm_sid = sid,
                    .job_id = job,
                    .target_state = VmState::Running,
                    .operation = "deploy_vm",
                    .deploy = true,
                    .guest = d.guest,
                    .poll_interval = d.job_poll_interval};
}

bool job_in_flight(const Vm& vm) { return vm.job_id && (vm.state == VmState::Deleted || in_transition(vm.state)); }

bool deployment_under_way(const Vm& vm) { return !vm.hypervisor_id && in_transition(vm.state); }

bool power_job_unnamed(const Vm& vm) {
  return vm.hypervisor_id && !vm.job_id && in_transition(vm.state) && vm.state != VmState::Provisioning;
}

bool follow_unnamed_deploy_job(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  if (!proc_socket_present(*d.proc_socket_path)) return false;
  auto found = find_job_by_name(*d.proc_socket_path, deploy_job_name(sid), made_since_ms(vm), d.job_submit_limits);
  if (!found) {
    vlog::warn(kRpcLogTarget, "Reconcile: could not look up the deploy job of VM {}: {}", sid, found.error().display());
    return false;
  }
  if (!*found || !name_job(*d.store, sid, vm.state, **found)) return false;
  vlog::info(kRpcLogTarget, "Reconcile: found job {} ({}) of VM {} by name", **found, deploy_job_name(sid), sid);
  // Its monitor settles it.
  spawn_job_monitor(deploy_job_monitor(d, sid, **found));
  return true;
}

UnnamedJob follow_unnamed_power_job(const StartupDeps& d, const std::string& sid, const Vm& vm) {
  if (!proc_socket_present(*d.proc_socket_path)) return UnnamedJob::None;
  const auto names = power_job_names(sid);
  auto found = find_newest_job_named(*d.proc_socket_path, names, made_since_ms(vm), d.job_submit_limits);
  if (!found) {
    vlog::warn(kRpcLogTarget, "Reconcile: could not look up the power jobs of VM {}: {}", sid, found.error().display());
    return UnnamedJob::CannotTell;
  }
  if (!*found || job_over((*found)->phase)) return UnnamedJob::None;
  // The look-up answers only a job of one of `names`.
  const auto op = power_operation_of_job((*found)->name, sid);
  const std::int64_t job = (*found)->id;
  if (!name_job(*d.store, sid, vm.state, job)) {
    vlog::warn(kRpcLogTarget, "Reconcile: could not look up the power jobs of VM {}: job {} could not be named", sid,
               job);
    return UnnamedJob::CannotTell;
  }
  vlog::info(kRpcLogTarget, "Reconcile: found job {} ({}) of VM {} by name", job, (*found)->name, sid);
  JobMonitor m = deploy_job_monitor(d, sid, job);
  const auto& operation = power_detail::operation_of(*op);
  m.operation = std::string(operation.name);
  m.target_state = operation.outcome;
  m.deploy = false;
  m.request_state = vm.state;
  spawn_job_monitor(std::move(m));
  return UnnamedJob::Followed;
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
    // a power request stored meanwhile.
    const bool deploy = vm->state == VmState::Deleted || lifecycle_detail::deployment_under_way(*vm);
    // The arguments the submitting method gave. A power job's operation is
    // read from its name once it answers: a request queued behind the job
    // may have stored its own state over the job's.
    JobMonitor m = lifecycle_detail::deploy_job_monitor(deps, sid, job_id);
    if (!deploy && vm->state != VmState::Provisioning) {
      const auto& power = power_detail::operation_storing(vm->state);
      m.operation = std::string(power.name);
      m.target_state = power.outcome;
    }
    m.deploy = deploy;
    if (!deploy) {
      m.request_state = vm->state;
      m.operation_from_job = true;
    }
    vorn_common::log::info(kRpcLogTarget, "Reconcile: resuming the {} monitor of job {} for VM {}", m.operation, job_id,
                           sid);
    monitors.push_back(std::move(m));
  }
  return monitors;
}

}  // namespace vorn_compute_server::cloud
