// The end paths of a followed job (job_end.hpp).
#include "job_end.hpp"

#include "post_start.hpp"
#include "power_detail.hpp"
#include "records.hpp"
#include "removal.hpp"
#include "settle.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/log_lines.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

constexpr std::int64_t kFailedJobLogLines = 50;

// The state that the request of a start, stop or restart job stored, which
// the job's end replaces only while the record still holds it; none for a
// deployment, whose end judges a deletion's mark itself. A monitor given
// `request_state` takes that.
std::optional<VmState> state_of_request(const JobMonitor& m) {
  if (m.deploy) return std::nullopt;
  if (m.request_state) return m.request_state;
  return power_detail::operation_named(m.operation).intermediate;
}

// The rule of the states a job's end stores: over its own request's state
// only (or one of a later request of its own kind, which it answers); a
// deployment's end over anything but a deletion's mark.
StateRule state_rule(const JobMonitor& m) {
  if (m.deploy) return {};
  return {.request = m.request, .expect = state_of_request(m), .answers_same_kind = true};
}

// Stores a failed end in one write (the lines, log status "failed", state
// error, no job), so that no client reads a passing state with a failed log;
// nothing when the record has moved on to another job.
VmWrite store_failure(const JobMonitor& m, const std::vector<std::string>& lines) {
  auto written = write_job_end(*m.store, m.vm_sid, m.job_id, [&](Vm& vm) {
    for (const auto& line : lines) append_log_line(vm.logs, line);
    vm.log_status = "failed";
    // A deletion's mark stays: it says what is to happen once the VM is gone.
    // So does the state of a request made after the job's.
    (void)change_state(vm, VmState::Error, state_rule(m));
    vm.job_id.reset();
    vm.updated_at = now_secs();
  });
  const std::string who = m.operation + " monitor";
  if (written.stale) {
    warn_job_superseded(who, m.vm_sid, m.job_id, *written.record);
  } else if (!written.record) {
    vlog::error(kRpcLogTarget, "{}: vm_get failed for {}: {}", who, m.vm_sid, written.record.error().display());
  } else if (written.save_error) {
    vlog::error(kRpcLogTarget, "{}: failed to save VM {}: {}", who, m.vm_sid, *written.save_error);
  } else {
    note_log_lines(m.vm_sid, lines, written.record->logs.size());
  }
  return written;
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

}  // namespace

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
  const auto removal = remove_then_release(store, *m.driver, who, m.vm_sid);
  if (written.record && written.record->state == VmState::Deleted) {
    if (removal.gone()) {
      drop_deleted_record(store, m.vm_sid, who);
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
  warn_job_superseded(m.operation + " monitor", m.vm_sid, m.job_id, *vm);
  return true;
}

void success_path(const JobMonitor& m) {
  const std::string& sid = m.vm_sid;
  const std::string who = m.operation + " monitor";
  vlog::info(kRpcLogTarget, "{}: job {} succeeded for VM {}", who, m.job_id, sid);
  auto vm = get_vm_internal(*m.store, sid);
  if (!vm) {
    vlog::error(kRpcLogTarget, "{}: vm_get failed for {}: {}", who, sid, vm.error().display());
    if (m.deploy && record_gone(vm.error())) {
      remove_for_gone_record(*m.store, *m.driver, who, sid, std::nullopt, kDeletedWhileJobRan);
    }
    return;
  }
  if (m.deploy && vm->state == VmState::Deleted) {
    remove_for_gone_record(*m.store, *m.driver, who, sid, vm->hypervisor_id, kDeletedWhileJobRan);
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
      remove_for_gone_record(*m.store, *m.driver, who, sid, std::nullopt, kDeletedWhileJobRan);
    }
    return;
  }
  const std::optional<std::string> hid = learned.hid ? learned.hid : vm->hypervisor_id;
  after_vm_up({.store = *m.store,
               .driver = *m.driver,
               .guest = m.guest,
               .teller = Teller::Monitor,
               .who = who,
               .sid = sid,
               .hid = hid,
               .write = {.state = learned.state,
                         .clear_job = true,
                         .job_id = m.job_id,
                         .expect = state_of_request(m),
                         .request = m.deploy ? std::nullopt : std::optional<std::uint64_t>(m.request),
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
  settle_vm_record(*m.store, *m.driver, m.vm_sid, m.operation + " monitor", m.request);
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
