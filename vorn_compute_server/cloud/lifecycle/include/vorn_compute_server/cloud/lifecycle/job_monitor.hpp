// The job monitor: follows one process-manager job that deploys, starts,
// stops or restarts a VM to its end, then brings the VM record into line.
//
// Polling: every `poll_interval` (2 s in the daemon) after the previous poll
// was handled, a new connection asks `job.get` for the job's phase.
// "pending", "waiting", "running", "retrying", any other text and no phase
// keep it polling (DEBUG "<op> monitor: job <id> for VM <sid> — phase:
// <Phase>"); "succeeded" takes the success path; "failed" and "cancelled"
// the failure path. A job is over only when the process manager says so: a
// poll it does not answer (an error, a closed connection, no answer within
// the transport's limit) is "cannot tell", never the job's end. The monitor
// then keeps the record and the slices as they are and asks again after a
// pause that grows by half with every failure in a row, up to 15 poll
// intervals and never more than `kMaxJobPollPause`, for as long as it takes
// (WARN "<op> monitor: cannot tell the phase of job <id> for VM <sid>: <e>;
// asking again" and the VM log line "Waiting for vorn_proc job <id>...
// (poll failed: <e>)" once per run of failures, DEBUG for the others; INFO
// "<op> monitor: vorn_proc answers for job <id> again" when it answers). A
// job that the process manager says it does not know ("job <id> not found")
// has ended for the record: it takes the failure path with the error
// "vorn_proc does not know job <id>"; so does a job whose process manager's
// socket is gone (it ends its jobs when it stops, then removes the socket):
// "vorn_proc is not running (its socket is gone); job <id> ended with it".
//
// A monitor with `operation_from_job` learns its operation from the job's
// name at the first answer that carries one (`spec.name`, else `action`),
// when that name is a power job's of its VM; otherwise it keeps the one it
// was given. `spawn_job_monitor` asks for that answer before it queues the
// monitor's task, so that the task is of the job's operation's kind; only
// when the process manager does not answer then is it queued under the
// operation given.
//
// The end of a job is the record's only while the record still names that
// job: when it names another (a later operation's) or none, the monitor
// ends with WARN "<op> monitor: VM <sid> now names job <job or 'none'>, the
// end of job <id> is not stored" and changes nothing, neither the record
// nor slices. Each end write checks this under the record lock. The end of
// a start, stop or restart job also replaces the record's state only
// through the rule of every state write (`StateRule`, records.hpp): while
// the record holds the state its request stored (starting, stopping,
// restarting; or `request_state`) and no request of another kind was
// accepted since (`request`); a deletion's mark and a later request's state
// stay. A failed end then stores its log lines and no job id but leaves the
// state; a successful one stores only that the record names the job no more
// (INFO "<op> monitor: VM <sid> is <State> now; its outcome is not
// stored"), and nothing is settled. A power job's monitor then carries out
// the later request when no task of this process has it (the daemon that
// accepted it ended): `run_waiting_request`, power_detail.hpp.
//
// Failure path: "ERROR: <job error or 'unknown'>", then the last three
// non-blank stderr lines of the job's last 50 log lines, each as "  > <line>"
// with terminal escape sequences removed and trimmed, status "failed", state
// error and no job id, all in one write (a client never reads the passing
// state with a failed log). For a deployment, the VM-manager VM the job made
// under the VM's id (a tool killed after the start leaves it running) is
// then removed ("deploy_vm monitor: removing hypervisor VM <hid> left by the
// failed deployment of VM <sid>"), and only then is every slice still bound
// to this VM set free ("<op> monitor: slice <id> rolled back to Free"). The
// rule is `remove_then_release` (removal.hpp): while the VM may run (its
// removal failed, or the driver cannot tell: the tool missing or past its
// time limit, a state it cannot read, the stand-by driver) the slices stay
// bound (WARN "<op> monitor: the slices of VM <sid> stay bound while its
// hypervisor VM may run"); a VM of that name that this node did not make
// (the job's `kavrik create` failed on it) is left alone, the VM log says so
// ("ERROR: The name <sid> is held by VM <hid>, which this node did not
// make; it is left alone") and the slices are set free.
//
// Success path: state becomes the target state, no job id; a record without
// a hypervisor id learns it (and the overlay address) from
// `resolve_external_vm` with the VM id ("Resolving hypervisor container...",
// "Container <hid> (status: <status>)"; "running" -> running, "stopped" or
// "created" -> stopped with "VM is <status> (not running)", "failed" ->
// error with "VM failed to start in hypervisor"); a record without an
// overlay address asks the driver ("Detecting Ovalnet IP...", "Ovalnet IP
// not available yet — may take a moment after boot"); the record is saved,
// then "Ovalnet IP: <address>" when it has one; a running VM gets its host
// name, its SSH keys ("Injecting <n> SSH key(s)...", "Injected <n> SSH
// key(s) into /root/.ssh/authorized_keys"; a failed step is written as a
// failure, not as done) and a health check ("Running health check...",
// "Health: <summary>"); finally "<op> completed successfully" with status
// "completed". When a deletion marked a deployment's record deleted while
// its job ran, the VM the job created is removed rather than left running
// unowned, and the slices still bound to the VM are set free once it is
// gone (`remove_for_gone_record`, removal.hpp). A record that is gone
// altogether, on this path or the failure path, keeps that VM running with
// its slices, and an ERROR line names it (`keep_vm_of_gone_record`,
// removal.hpp).
//
// Record writes: every change of the VM record is one read-modify-write
// under the VM's record lock, applied to the record as stored at that
// moment (so a log line or a deletion made meanwhile is kept); a deleted
// record is never written again. Slices are re-read right before each
// release and left alone when no longer bound to this VM.
//
// One order per VM: the monitor of a start, stop or restart job runs as a
// task in the VM's own queue (`spawn_vm_task`, background.hpp, of the
// operation's kind), following its job on that task's worker, so that the
// VM's next power task (and with it its next job) begins only once this job
// has ended. The power requests submit their jobs from that queue too
// (power.hpp) and follow them there with `follow_job`.
//
// Runtime: started from a runtime's thread, a deployment's monitor is one timer on that
// runtime's io_context; each poll and each end path runs as one piece of
// work on the blocking pool (store, driver, guest commands and the
// process-manager exchange all block), and no thread is held between polls.
// Started outside any runtime (tools, some tests), it runs on a thread of its
// own. Monitors count as background tasks (`wait_background_tasks`). Nothing
// stops a monitor but the end of its job or of its runtime.
//
// Thread-safety: any number of monitors at once, concurrently with requests
// and in-process tasks.
#pragma once

#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <openrpc/transport.hpp>
#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/model.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_proc_sdk {
struct JobLogLine;
}

namespace vorn_compute_server::cloud {

class HypervisorDriver;

inline constexpr std::chrono::milliseconds kJobPollInterval{2'000};
// The longest pause between two polls that the process manager did not
// answer.
inline constexpr std::chrono::milliseconds kMaxJobPollPause{30'000};

// What a look-up of the jobs that may act on a VM found, for deployments and
// power jobs alike, at start-up and in the monitors.
enum class Lookup {
  None,        // no job of the VM may act on it (or the process manager does not know the job)
  Found,       // the job(s) found may
  CannotTell,  // the process manager did not answer: nothing may be decided
};

// What every monitor shares with the daemon that makes it.
struct MonitorDeps {
  std::shared_ptr<const std::string> socket_path;
  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  GuestSettings guest;
  std::chrono::milliseconds poll_interval = kJobPollInterval;
  // The limits of a job submitted for a request that waited behind the
  // followed job (power jobs only).
  openrpc::TransportLimits submit_limits{};
};

// What a monitor follows. Made by one of the two builders below.
struct JobMonitor {
  // A deployment's job: target running, slices rolled back on failure.
  [[nodiscard]] static JobMonitor deployment(const MonitorDeps& d, std::string sid, std::int64_t job);
  // A start, stop or restart job, carried out for request number `request`
  // (`Vm::request`). `op` none: the operation is read from the job's name at
  // its first answer (a job followed again at start-up), the state
  // `request_state` suggesting it meanwhile. `request_state`: the state the
  // record holds while the job's end is its to store (none: the one its
  // operation's request stores).
  [[nodiscard]] static JobMonitor power_operation(const MonitorDeps& d, std::string sid, std::int64_t job,
                                                  std::optional<PowerOperation> op, std::uint64_t request,
                                                  std::optional<VmState> request_state = std::nullopt);

  std::shared_ptr<const std::string> socket_path;
  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  std::string vm_sid;
  std::int64_t job_id = 0;
  VmState target_state = VmState::Running;
  std::string operation;  // "deploy_vm", "start_vm", "stop_vm", "restart_vm"
  bool deploy = false;    // roll the VM's slices back when the job fails
  // The state the record holds while the end of a start, stop or restart
  // job is its to store; none: the state its operation's request stored.
  std::optional<VmState> request_state = std::nullopt;
  // The operation (and with it the target state) is read from the job's
  // name (`power_operation_of_job`) at its first answer: a job followed again
  // at start-up, whose record may hold the state of a request queued behind
  // it rather than its own.
  bool operation_from_job = false;
  GuestSettings guest;
  std::chrono::milliseconds poll_interval = kJobPollInterval;
  // The number of the request whose job this is: its end stores nothing
  // over the state of a later request, which is carried out once this job
  // has ended when no task of this process has it (power jobs).
  std::uint64_t request = 0;
  openrpc::TransportLimits submit_limits{};
};

// Starts the monitor and returns at once; for a monitor with
// `operation_from_job`, once one `job.get` was answered or failed.
void spawn_job_monitor(JobMonitor monitor);

// How a followed job ended for its record.
enum class JobEnd {
  Succeeded,  // its success was stored (or left to a newer request's state)
  Failed,     // failed, cancelled, or unknown to the process manager
  NotStored,  // the record names another job or none: nothing was stored
};

// Follows the job of `monitor` to its end on the calling thread, a poll
// every `poll_interval`, and stores that end as the monitor would.
JobEnd follow_job(const JobMonitor& monitor);

// ---- the pieces, exposed for tests ---------------------------------------

enum class JobPhase { Pending, Waiting, Running, Retrying, Succeeded, Failed, Cancelled, Unknown };

// Exact, case-sensitive reading of a phase text; none or an unknown text is
// `Unknown`.
[[nodiscard]] JobPhase parse_job_phase(const std::optional<std::string>& text) noexcept;
// "Pending", "Waiting", ...
[[nodiscard]] std::string_view job_phase_name(JobPhase phase) noexcept;

// `line` without terminal escape sequences: ESC and everything up to and
// including the next ASCII letter (the rest of the line when none follows).
[[nodiscard]] std::string strip_escape_sequences(std::string_view line);

// The "  > " VM log lines of a failed job's log: its last three stderr lines
// that are not blank, oldest first, escape sequences removed, trimmed.
[[nodiscard]] std::vector<std::string> stderr_excerpt(const std::vector<vorn_proc_sdk::JobLogLine>& lines);

}  // namespace vorn_compute_server::cloud
