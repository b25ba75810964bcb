#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include "records.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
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
using lifecycle_detail::mark_free;
using lifecycle_detail::write_vm;

constexpr std::int64_t kFailedJobLogLines = 50;
constexpr std::size_t kExcerptLines = 3;

enum class Next { Poll, Done };

// What one monitor carries from poll to poll. Only one piece of work touches
// it at a time: the hand-overs between timer and pool order the accesses.
struct MonitorRun {
  JobMonitor m;
  std::uint32_t failures = 0;
};

tl::expected<vorn_proc_sdk::JobGetOutput, std::string> read_job(const JobMonitor& m) {
  auto client = connect_vorn_proc(*m.socket_path);
  if (!client) return tl::make_unexpected(client.error().display());
  auto job = client->job_get(m.job_id);
  if (!job) return tl::make_unexpected("vorn_proc job.get failed: " + job.error().display());
  return std::move(*job);
}

void give_up(const JobMonitor& m, std::uint32_t failures) {
  vlog::error(kRpcLogTarget, "{} monitor: giving up on job {} for VM {} after {} failures", m.operation, m.job_id,
              m.vm_sid, failures);
  vm_log(*m.store, m.vm_sid,
         fmt::format("ERROR: Cannot read vorn_proc job {} status after {} attempts \u2014 marking as error", m.job_id,
                     failures),
         std::string("failed"));
  (void)write_vm(*m.store, m.vm_sid, [](Vm& vm) {
    vm.state = VmState::Error;
    vm.job_id.reset();
    vm.updated_at = now_secs();
  });
}

void roll_back_slices(const JobMonitor& m) {
  auto& store = *m.store;
  std::vector<std::string> bound;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (slice && slice->vm_sid == m.vm_sid) bound.push_back(wexo::sid_display(slice->sid));
  }
  for (const auto& id : bound) {
    auto slice = wexo::db_get_slice(store, id);
    // Read again right before the release: a slice that another deployment
    // took meanwhile is not ours to free.
    if (!slice || slice->vm_sid != m.vm_sid) continue;
    mark_free(*slice);
    (void)wexo::db_set_slice(store, *slice);
    vlog::info(kRpcLogTarget, "{} monitor: slice {} rolled back to Free", m.operation, id);
  }
}

void failure_path(const JobMonitor& m, const vorn_proc_sdk::JobGetOutput& job) {
  auto& store = *m.store;
  const std::string error = job.error && !job.error->empty() ? *job.error : std::string("unknown");
  vlog::error(kRpcLogTarget, "{} monitor: job {} failed for VM {}: {}", m.operation, m.job_id, m.vm_sid, error);
  vm_log(store, m.vm_sid, "ERROR: " + error, std::string("failed"));
  if (auto lines = vorn_proc_job_logs(*m.socket_path, m.job_id, kFailedJobLogLines)) {
    for (const auto& line : stderr_excerpt(*lines)) vm_log(store, m.vm_sid, "  > " + line);
  }
  (void)write_vm(store, m.vm_sid, [](Vm& vm) {
    vm.state = VmState::Error;
    vm.job_id.reset();
    vm.updated_at = now_secs();
  });
  if (m.deploy) roll_back_slices(m);
}

// A deployment whose record was deleted while its job ran: the VM the job
// made belongs to nobody now, so it is stopped and removed.
void remove_unowned_vm(const JobMonitor& m, std::optional<std::string> hid) {
  if (!hid) {
    auto found = m.driver->resolve_external_vm(m.vm_sid);
    if (!found) return;
    hid = found->id;
  }
  vlog::warn(kRpcLogTarget, "{} monitor: VM {} was deleted while its job ran, removing hypervisor VM {}", m.operation,
             m.vm_sid, *hid);
  (void)m.driver->stop_vm(*hid);
  if (auto removed = m.driver->delete_vm(*hid); !removed) {
    vlog::warn(kRpcLogTarget, "{} monitor: hypervisor delete for {} returned: {}", m.operation, *hid,
               removed.error().text());
  }
}

void log_keys(const JobMonitor& m, const GuestOutcome& outcome, std::size_t key_count) {
  const std::size_t sent = key_count - outcome.refused;
  if (outcome.kind == GuestOutcome::Kind::Done) {
    vm_log(*m.store, m.vm_sid, fmt::format("Injected {} SSH key(s) into /root/.ssh/authorized_keys", outcome.injected));
  } else if (sent > 0) {
    vm_log(*m.store, m.vm_sid, fmt::format("Failed to inject {} SSH key(s): {}", sent, outcome.detail));
  }
  if (outcome.refused > 0) {
    vm_log(*m.store, m.vm_sid, fmt::format("Refused {} SSH key(s) that are not single lines", outcome.refused));
  }
}

void success_path(const JobMonitor& m) {
  auto& store = *m.store;
  const std::string& sid = m.vm_sid;
  const std::string& op = m.operation;
  vlog::info(kRpcLogTarget, "{} monitor: job {} succeeded for VM {}", op, m.job_id, sid);
  auto vm = get_vm_internal(store, sid);
  if (!vm) {
    vlog::error(kRpcLogTarget, "{} monitor: vm_get failed for {}: {}", op, sid, vm.error().display());
    if (m.deploy && lifecycle_detail::is_not_found(vm.error())) {
      remove_unowned_vm(m, std::nullopt);
    }
    return;
  }

  VmState state = m.target_state;
  std::optional<std::string> hid = vm->hypervisor_id;
  std::optional<std::string> address = vm->ovalnet_ip;
  std::optional<std::string> learned_hid;
  std::optional<std::string> learned_address;
  if (!hid) {
    // A deployment creates the VM outside this daemon: its id is learned here.
    vm_log(store, sid, "Resolving hypervisor container...");
    auto found = m.driver->resolve_external_vm(sid);
    if (!found) {
      const std::string& e = found.error().text();
      vlog::warn(kRpcLogTarget, "{} monitor: could not resolve VM {} from drel: {}", op, sid, e);
      vm_log(store, sid, "Could not find VM in hypervisor: " + e);
    } else {
      vlog::info(kRpcLogTarget, "{} monitor: resolved VM {} -> container={} status={} ovalnet_ip={}", op, sid,
                 found->id, found->status,
                 found->ovalnet_ip ? fmt::format("Some(\"{}\")", *found->ovalnet_ip) : std::string("None"));
      vm_log(store, sid, fmt::format("Container {} (status: {})", found->id, found->status));
      hid = learned_hid = found->id;
      if (found->ovalnet_ip) address = learned_address = found->ovalnet_ip;
      if (found->status == "running") {
        state = VmState::Running;
      } else if (found->status == "stopped" || found->status == "created") {
        state = VmState::Stopped;
        vm_log(store, sid, fmt::format("VM is {} (not running)", found->status));
      } else if (found->status == "failed") {
        state = VmState::Error;
        vm_log(store, sid, "VM failed to start in hypervisor");
      }
    }
  }
  if (!address) {
    vm_log(store, sid, "Detecting Ovalnet IP...");
    std::optional<std::string> found;
    if (hid) {
      if (auto answer = m.driver->get_ovalnet_ip(*hid); answer && *answer) found = **answer;
    }
    if (found) {
      vlog::info(kRpcLogTarget, "{} monitor: ovalnet_ip={}", op, *found);
      address = learned_address = found;
    } else {
      vm_log(store, sid, "Ovalnet IP not available yet \u2014 may take a moment after boot");
    }
  }

  auto written = write_vm(store, sid, [&](Vm& v) {
    v.state = state;
    v.job_id.reset();
    if (learned_hid) v.hypervisor_id = learned_hid;
    if (learned_address) v.ovalnet_ip = learned_address;
    v.updated_at = now_secs();
  });
  if (!written.record) {
    vlog::error(kRpcLogTarget, "{} monitor: failed to save VM {}: {}", op, sid, written.record.error().display());
    // Deleted meanwhile: nothing is left to prepare or to report into.
    if (written.gone()) {
      if (m.deploy) remove_unowned_vm(m, hid);
      return;
    }
  } else if (written.save_error) {
    vlog::error(kRpcLogTarget, "{} monitor: failed to save VM {}: {}", op, sid, *written.save_error);
  }

  if (address) vm_log(store, sid, "Ovalnet IP: " + *address);
  if (state == VmState::Running && hid) {
    const std::string name = vm->name ? *vm->name : sid;
    vm_log(store, sid, lifecycle_detail::hostname_log_line(set_vm_hostname(*hid, name, m.guest), name));
  }
  if (state == VmState::Running) {
    const auto& keys = vm->ssh_keys;
    if (!keys.empty()) {
      vm_log(store, sid, fmt::format("Injecting {} SSH key(s)...", keys.size()));
      if (hid) {
        log_keys(m, inject_ssh_keys(*hid, keys, m.guest), keys.size());
      } else {
        vm_log(store, sid, "Cannot inject SSH keys \u2014 no hypervisor container");
      }
    } else {
      vm_log(store, sid, "No SSH keys configured \u2014 add keys in Settings to enable SSH access");
    }
    vm_log(store, sid, "Running health check...");
    // The guest probe goes through the VM-manager tool, which knows the VM
    // by its hypervisor id, or by the VM id it was created under.
    const std::string result = run_health_check(address, hid ? *hid : sid, m.guest);
    vlog::info(kRpcLogTarget, "{} monitor: health check for VM {}: {}", op, sid, result);
    vm_log(store, sid, "Health: " + result);
  }
  vm_log(store, sid, op + " completed successfully", std::string("completed"));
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
      return Next::Done;
    }
    return Next::Poll;
  }
  run.failures = 0;
  const JobPhase phase = parse_job_phase(job->phase);
  switch (phase) {
    case JobPhase::Succeeded: success_path(m); return Next::Done;
    case JobPhase::Failed:
    case JobPhase::Cancelled: failure_path(m, *job); return Next::Done;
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
  MonitorRun run{std::move(monitor), 0};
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
