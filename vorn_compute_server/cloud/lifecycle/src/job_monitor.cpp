#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include "post_start.hpp"
#include "records.hpp"
#include "removal.hpp"
#include "settle.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/log_lines.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <thread>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
using lifecycle_detail::write_vm;

constexpr std::int64_t kFailedJobLogLines = 50;
constexpr std::size_t kExcerptLines = 3;

enum class Next { Poll, Done };

// What one monitor carries from poll to poll. Only one piece of work touches
// it at a time: the hand-overs between timer and pool order the accesses.
struct MonitorRun {
  JobMonitor m;
  std::uint32_t failures = 0;
  JobEnd end = JobEnd::NotStored;
};

tl::expected<vorn_proc_sdk::JobGetOutput, std::string> read_job(const JobMonitor& m) {
  auto client = connect_vorn_proc(*m.socket_path);
  if (!client) return tl::make_unexpected(client.error().display());
  auto job = client->job_get(m.job_id);
  if (!job) return tl::make_unexpected("vorn_proc job.get failed: " + job.error().display());
  return std::move(*job);
}

// The state that the request of a start, stop or restart job stored, which
// the job's end replaces only while the record still holds it; none for a
// deployment, whose end judges a deletion's mark itself.
std::optional<VmState> state_of_request(const JobMonitor& m) {
  if (m.deploy) return std::nullopt;
  if (m.operation == "start_vm") return VmState::Starting;
  if (m.operation == "stop_vm") return VmState::Stopping;
  return VmState::Restarting;
}

// Stores a failed end in one write (the lines, log status "failed", state
// error, no job), so that no client reads a passing state with a failed log;
// nothing when the record has moved on to another job.
lifecycle_detail::VmWrite store_failure(const JobMonitor& m, const std::vector<std::string>& lines) {
  auto written = lifecycle_detail::write_job_end(*m.store, m.vm_sid, m.job_id, [&](Vm& vm) {
    for (const auto& line : lines) append_log_line(vm.logs, line);
    vm.log_status = "failed";
    // A deletion's mark stays: it says what is to happen once the VM is gone.
    // So does the state of a request made after the job's.
    const auto expected = state_of_request(m);
    if (vm.state != VmState::Deleted && (!expected || vm.state == *expected)) vm.state = VmState::Error;
    vm.job_id.reset();
    vm.updated_at = now_secs();
  });
  const std::string who = m.operation + " monitor";
  if (written.stale) {
    lifecycle_detail::warn_job_superseded(who, m.vm_sid, m.job_id, *written.record);
  } else if (!written.record) {
    vlog::error(kRpcLogTarget, "{}: vm_get failed for {}: {}", who, m.vm_sid, written.record.error().display());
  } else if (written.save_error) {
    vlog::error(kRpcLogTarget, "{}: failed to save VM {}: {}", who, m.vm_sid, *written.save_error);
  } else {
    lifecycle_detail::note_log_lines(m.vm_sid, lines, written.record->logs.size());
  }
  return written;
}

void give_up(const JobMonitor& m, std::uint32_t failures) {
  vlog::error(kRpcLogTarget, "{} monitor: giving up on job {} for VM {} after {} failures", m.operation, m.job_id,
              m.vm_sid, failures);
  (void)store_failure(m, {fmt::format("ERROR: Cannot read vorn_proc job {} status after {} attempts \u2014 marking as "
                                      "error",
                                      m.job_id, failures)});
}

void failure_path(const JobMonitor& m, const vorn_proc_sdk::JobGetOutput& job) {
  auto& store = *m.store;
  const std::string error = job.error && !job.error->empty() ? *job.error : std::string("unknown");
  vlog::error(kRpcLogTarget, "{} monitor: job {} failed for VM {}: {}", m.operation, m.job_id, m.vm_sid, error);
  std::vector<std::string> lines = {"ERROR: " + error};
  if (auto logged = vorn_proc_job_logs(*m.socket_path, m.job_id, kFailedJobLogLines)) {
    for (const auto& line : stderr_excerpt(*logged)) lines.push_back("  > " + line);
  }
  const auto written = store_failure(m, lines);
  if (!m.deploy || written.stale) return;
  // A tool killed after the hypervisor started leaves the VM running: its
  // slices go back only once it is gone, or they would carry two guests.
  const std::string who = m.operation + " monitor";
  const auto removal = lifecycle_detail::remove_then_release(store, *m.driver, who, m.vm_sid);
  if (written.record && written.record->state == VmState::Deleted) {
    if (removal.gone()) {
      lifecycle_detail::drop_deleted_record(store, m.vm_sid, who);
    } else {
      vlog::warn(kRpcLogTarget, "{}: VM {} stays marked deleted while its hypervisor VM may run", who, m.vm_sid);
    }
  }
}

// Whether the record names another job than this monitor's (or none): the
// operation that followed owns it now, and this job's end is not its to
// store. A record that cannot be read is left to the end paths.
bool superseded(const JobMonitor& m) {
  auto vm = get_vm_internal(*m.store, m.vm_sid);
  if (!vm || vm->job_id == std::to_string(m.job_id)) return false;
  lifecycle_detail::warn_job_superseded(m.operation + " monitor", m.vm_sid, m.job_id, *vm);
  return true;
}

// A deployment whose record a deletion marked while its job ran: the VM the
// job made is wanted by nobody now, so it is stopped and removed.
constexpr std::string_view kDeletedWhileJobRan = "while its job ran";

// What the resolution of a VM the job created outside this daemon found.
struct Resolved {
  std::optional<std::string> hid;
  std::optional<std::string> address;
  VmState state;
  // Why the VM could not be found; the record then cannot say it runs.
  std::optional<std::string> unresolved;
};

// Looks for the VM a job made this many times, a poll interval apart,
// before the monitor records that it cannot tell.
constexpr int kResolveAttempts = 3;

// A deployment creates the VM outside this daemon: its id is learned here.
Resolved resolve_created_vm(const JobMonitor& m) {
  auto& store = *m.store;
  const std::string& sid = m.vm_sid;
  Resolved out{std::nullopt, std::nullopt, m.target_state, std::nullopt};
  vm_log(store, sid, "Resolving hypervisor container...");
  auto found = m.driver->resolve_external_vm(sid);
  // A look-up killed or refused once may answer the next time.
  for (int attempt = 1; !found && attempt < kResolveAttempts; ++attempt) {
    vlog::warn(kRpcLogTarget, "{} monitor: could not resolve VM {} from drel (try {}/{}): {}", m.operation, sid,
               attempt, kResolveAttempts, found.error().text());
    std::this_thread::sleep_for(m.poll_interval);
    found = m.driver->resolve_external_vm(sid);
  }
  if (found && !found->named(sid)) {
    // The tool also answers for a VM whose id merely begins with the name:
    // another VM, which this record must never name.
    const std::string which = found->name ? "named " + *found->name : std::string("which reports no name");
    found = tl::make_unexpected(
        DriverError::not_found(fmt::format("no VM named {} (the VM found is {}, {})", sid, found->id, which)));
  }
  if (!found) {
    const std::string& e = found.error().text();
    vlog::warn(kRpcLogTarget, "{} monitor: could not resolve VM {} from drel: {}", m.operation, sid, e);
    vm_log(store, sid, "Could not find VM in hypervisor: " + e);
    out.unresolved = e;
    return out;
  }
  vlog::info(kRpcLogTarget, "{} monitor: resolved VM {} -> container={} status={} ovalnet_ip={}", m.operation, sid,
             found->id, found->status,
             found->ovalnet_ip ? fmt::format("Some(\"{}\")", *found->ovalnet_ip) : std::string("None"));
  vm_log(store, sid, fmt::format("Container {} (status: {})", found->id, found->status));
  out.hid = found->id;
  out.address = found->ovalnet_ip;
  if (found->status == "running") {
    out.state = VmState::Running;
  } else if (found->status == "stopped" || found->status == "created") {
    out.state = VmState::Stopped;
    vm_log(store, sid, fmt::format("VM is {} (not running)", found->status));
  } else if (found->status == "failed") {
    out.state = VmState::Error;
    vm_log(store, sid, "VM failed to start in hypervisor");
  }
  return out;
}

void success_path(const JobMonitor& m) {
  const std::string& sid = m.vm_sid;
  const std::string who = m.operation + " monitor";
  vlog::info(kRpcLogTarget, "{}: job {} succeeded for VM {}", who, m.job_id, sid);
  auto vm = get_vm_internal(*m.store, sid);
  if (!vm) {
    vlog::error(kRpcLogTarget, "{}: vm_get failed for {}: {}", who, sid, vm.error().display());
    if (m.deploy && lifecycle_detail::record_gone(vm.error())) {
      lifecycle_detail::remove_for_gone_record(*m.store, *m.driver, who, sid, std::nullopt, kDeletedWhileJobRan);
    }
    return;
  }
  if (m.deploy && vm->state == VmState::Deleted) {
    lifecycle_detail::remove_for_gone_record(*m.store, *m.driver, who, sid, vm->hypervisor_id, kDeletedWhileJobRan);
    return;
  }
  const Resolved learned =
      vm->hypervisor_id ? Resolved{std::nullopt, std::nullopt, m.target_state, std::nullopt} : resolve_created_vm(m);
  if (learned.unresolved) {
    // Never running without the id that names its VM: the record says that
    // the node cannot tell, and the slices stay with it until a deletion
    // finds the VM by its name.
    const auto written =
        store_failure(m, {"ERROR: Cannot tell whether the VM of this deployment runs: " + *learned.unresolved +
                          ". Its slices stay bound; delete this VM to remove it."});
    if (written.record && written.record->state == VmState::Deleted) {
      lifecycle_detail::remove_for_gone_record(*m.store, *m.driver, who, sid, std::nullopt, kDeletedWhileJobRan);
    }
    return;
  }
  const std::optional<std::string> hid = learned.hid ? learned.hid : vm->hypervisor_id;
  lifecycle_detail::after_vm_up(
      {.store = *m.store,
       .driver = *m.driver,
       .guest = m.guest,
       .teller = lifecycle_detail::Teller::Monitor,
       .who = who,
       .sid = sid,
       .hid = hid,
       .write = {.state = learned.state,
                 .clear_job = true,
                 .job_id = m.job_id,
                 .expect = state_of_request(m),
                 .hid = learned.hid,
                 .read_failure = "failed to save VM " + sid,
                 .save_failure = "failed to save VM " + sid,
                 .gone_when = m.deploy ? std::optional<std::string>(kDeletedWhileJobRan) : std::nullopt},
       .address = {.known = vm->ovalnet_ip, .learned = learned.address, .ask = true, .log = true},
       .setup = {.host_name = vm->name ? *vm->name : sid, .keys = &vm->ssh_keys},
       .done = {.line = m.operation + " completed successfully"}});
}

// The last job of a start, stop or restart has ended: whatever it stored
// (an error from a job that found the VM busy, success from a job whose VM
// another process then stopped), the record takes what the VM's state file
// and its process say. A deployment's end paths judge its VM themselves.
void settle_after_job(const JobMonitor& m) {
  if (m.deploy) return;
  lifecycle_detail::settle_vm_record(*m.store, *m.driver, m.vm_sid, m.operation + " monitor");
}

// One poll and, when the job has ended, its end path.
Next poll_once(MonitorRun& run) {
  const JobMonitor& m = run.m;
  auto job = read_job(m);
  if (!job) {
    ++run.failures;
    vlog::warn(kRpcLogTarget, "{} monitor: failed to poll job {} for VM {} ({}/{}): {}", m.operation, m.job_id,
               m.vm_sid, run.failures, kMaxJobPollFailures, job.error());
    vm_log(*m.store, m.vm_sid, fmt::format("Waiting for vorn_proc job {}... (poll failed: {})", m.job_id, job.error()));
    if (run.failures >= kMaxJobPollFailures) {
      give_up(m, run.failures);
      run.end = JobEnd::Failed;
      return Next::Done;
    }
    return Next::Poll;
  }
  run.failures = 0;
  const JobPhase phase = parse_job_phase(job->phase);
  switch (phase) {
    case JobPhase::Succeeded:
      if (!superseded(m)) {
        success_path(m);
        settle_after_job(m);
        run.end = JobEnd::Succeeded;
      }
      return Next::Done;
    case JobPhase::Failed:
    case JobPhase::Cancelled:
      if (!superseded(m)) {
        failure_path(m, *job);
        settle_after_job(m);
        run.end = JobEnd::Failed;
      }
      return Next::Done;
    default: break;
  }
  vlog::debug(kRpcLogTarget, "{} monitor: job {} for VM {} \u2014 phase: {}", m.operation, m.job_id, m.vm_sid,
              job_phase_name(phase));
  return Next::Poll;
}

// The monitor on a runtime: a timer on the io_context between polls, each
// poll on the blocking pool.
class TimedMonitor : public std::enable_shared_from_this<TimedMonitor> {
 public:
  TimedMonitor(vorn_common::Runtime& runtime, MonitorRun run)
      : runtime_(runtime), timer_(runtime.io()), run_(std::move(run)) {}

  void arm() {
    timer_.expires_after(run_.m.poll_interval);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->runtime_.run_blocking([self] { return poll_once(self->run_); },
                                  [self](Next next) {
                                    if (next == Next::Poll) self->arm();
                                  });
    });
  }

 private:
  vorn_common::Runtime& runtime_;
  asio::steady_timer timer_;
  MonitorRun run_;
  BackgroundTaskTicket ticket_;
};

}  // namespace

void spawn_job_monitor(JobMonitor monitor) {
  if (!monitor.deploy) {
    // A power job is followed in its VM's queue, so that no other power job
    // of the VM is submitted before it has ended.
    const std::string vm = monitor.vm_sid;
    const std::string kind = monitor.operation;
    spawn_vm_task(vm, kind, [monitor = std::move(monitor)] { (void)follow_job(monitor); });
    return;
  }
  MonitorRun run{std::move(monitor), 0, JobEnd::NotStored};
  if (auto* runtime = vorn_common::Runtime::current()) {
    std::make_shared<TimedMonitor>(*runtime, std::move(run))->arm();
    return;
  }
  std::thread([run = std::move(run), ticket = BackgroundTaskTicket()]() mutable {
    do {
      std::this_thread::sleep_for(run.m.poll_interval);
    } while (poll_once(run) == Next::Poll);
  }).detach();
}

JobEnd follow_job(const JobMonitor& monitor) {
  MonitorRun run{monitor, 0, JobEnd::NotStored};
  do {
    std::this_thread::sleep_for(run.m.poll_interval);
  } while (poll_once(run) == Next::Poll);
  return run.end;
}

JobPhase parse_job_phase(const std::optional<std::string>& text) noexcept {
  if (!text) return JobPhase::Unknown;
  const std::string& t = *text;
  if (t == "pending") return JobPhase::Pending;
  if (t == "waiting") return JobPhase::Waiting;
  if (t == "running") return JobPhase::Running;
  if (t == "retrying") return JobPhase::Retrying;
  if (t == "succeeded") return JobPhase::Succeeded;
  if (t == "failed") return JobPhase::Failed;
  if (t == "cancelled") return JobPhase::Cancelled;
  return JobPhase::Unknown;
}

std::string_view job_phase_name(JobPhase phase) noexcept {
  switch (phase) {
    case JobPhase::Pending: return "Pending";
    case JobPhase::Waiting: return "Waiting";
    case JobPhase::Running: return "Running";
    case JobPhase::Retrying: return "Retrying";
    case JobPhase::Succeeded: return "Succeeded";
    case JobPhase::Failed: return "Failed";
    case JobPhase::Cancelled: return "Cancelled";
    case JobPhase::Unknown: break;
  }
  return "Unknown";
}

std::string strip_escape_sequences(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_sequence = false;
  for (char c : line) {
    if (in_sequence) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_sequence = false;
      continue;
    }
    if (c == '\x1b') {
      in_sequence = true;
      continue;
    }
    out += c;
  }
  return out;
}

std::vector<std::string> stderr_excerpt(const std::vector<vorn_proc_sdk::JobLogLine>& lines) {
  std::vector<const std::string*> kept;
  for (const auto& l : lines) {
    if (l.stream && *l.stream == "stderr" && l.line && !vorn_common::utf8::trim_white_space(*l.line).empty()) {
      kept.push_back(&*l.line);
    }
  }
  const std::size_t from = kept.size() > kExcerptLines ? kept.size() - kExcerptLines : 0;
  std::vector<std::string> out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    out.emplace_back(vorn_common::utf8::trim_white_space(strip_escape_sequences(*kept[i])));
  }
  return out;
}

}  // namespace vorn_compute_server::cloud
