// The process-manager jobs that start-up finds (reconcile.hpp): the jobs the
// records name, whose monitors are started again, and the jobs a record does
// not name because the daemon ended between a job's creation and the write
// of its id, or because a request queued behind a power job changed the
// record first. A job that may still act on a VM is followed to its end
// before anything settles the VM's record or frees its slices.
//
// Blocking (store, process manager); thread-safe.
#pragma once

#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include <openrpc/transport.hpp>
#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/model.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {
class ComputeServiceHandler;
class HypervisorDriver;
}  // namespace vorn_compute_server::cloud

namespace vorn_compute_server::cloud::lifecycle_detail {

// What one VM's settling at start-up works with: the handler's shared
// parts, so that it outlives the start-up's hold of the handler.
struct StartupDeps {
  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  std::shared_ptr<const std::string> proc_socket_path;
  openrpc::TransportLimits job_submit_limits;
  GuestSettings guest;
  std::chrono::milliseconds job_poll_interval;
};

// The parts of `handler` that start-up's work holds.
[[nodiscard]] StartupDeps startup_deps(const ComputeServiceHandler& handler);

// The monitor of deployment job `job` of VM `sid` (deploy_vm, target
// running, slices rolled back on failure), with the process manager, store,
// driver, guest settings and poll interval of `d`.
[[nodiscard]] JobMonitor deploy_job_monitor(const StartupDeps& d, const std::string& sid, std::int64_t job);

// A job in flight: its monitor, started again after reconciliation, brings
// the record in line with the job's end. The driver's view in the middle of
// a start or a stop says nothing of that end. Deleted too: a deployment's
// job, its record deleted meanwhile.
[[nodiscard]] bool job_in_flight(const Vm& vm);

// A record without hypervisor id whose deployment may have been under way:
// provisioning, or in a state that a power request accepted during the
// deployment once stored (starting, stopping, restarting). Its VM, when one
// was made, is known by the record's id only.
[[nodiscard]] bool deployment_under_way(const Vm& vm);

// A record with a hypervisor id in the state of a power request (starting,
// stopping, restarting) that names no job: the request's task may have made
// one that the record never learned of.
[[nodiscard]] bool power_job_unnamed(const Vm& vm);

// The monitor builders' share of `d`.
[[nodiscard]] MonitorDeps monitor_deps(const StartupDeps& d);

// The job of a deployment whose record names none (the daemon ended while
// its `job.create` was unanswered, and the process manager may have made
// and started it all the same), looked up by its name among the jobs made
// since the record was. `Found`: the record names it (INFO "Reconcile:
// found job <id> (deploy_vm_<sid>) of VM <sid> by name") and its monitor is
// started. `None`: no such job, or no process-manager socket (its jobs end
// with it). `CannotTell`: the look-up failed (an error, a closed connection,
// no answer in time, more jobs than a look-up reads) or the record could not
// name the job (`note_cannot_tell`).
[[nodiscard]] Lookup follow_unnamed_deploy_job(const StartupDeps& d, const std::string& sid, const Vm& vm);

// For a record that `power_job_unnamed`: the newest of the VM's start, stop
// and restart jobs made since the record was, when it has not ended, is
// named in the record (INFO "Reconcile: found job <id> (<name>) of VM <sid>
// by name") and followed by a monitor of its own operation (`Found`): for a
// job of the request the record holds, that request's number; for one of
// another kind, an earlier one, so that the record's request runs once the
// job has ended. None or an ended job: `None`; no process manager: `None`.
// A look-up that fails, or a record that cannot be written: `CannotTell`.
[[nodiscard]] Lookup follow_unnamed_power_job(const StartupDeps& d, const std::string& sid, const Vm& vm);

// Whether the newest power job of VM `vm` made since its record (ended or
// not) is of the request the record holds: that request was carried out.
[[nodiscard]] bool ran_by_its_own_job(const StartupDeps& d, const std::string& sid, const Vm& vm);

// WARN "Reconcile: could not look up the <what> of VM <sid>: <why>; VM <sid>
// is left as it is and asked about again" and the VM log line "Cannot tell
// whether a vorn_proc job still acts on this VM (<why>); it is left as it is
// until vorn_proc answers".
void note_cannot_tell(wexo::CloudDomain& store, const std::string& sid, std::string_view what, const std::string& why);
// The look-up of VM `sid` answered: INFO "Reconcile: vorn_proc answers about
// VM <sid> again" when it could not tell before.
void note_can_tell(const std::string& sid);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
