/*
 * Keeps the log of a VM inside its stored record and turns records into deployment logs for
 * callers. The write paths take the record lock, read the record, change it and save it whole, and
 * note the new lines in the service log only once the save has succeeded. Writers return nothing,
 * so a failed read or save ends in an error line of the service log and not at the caller. The
 * readers build their answer from the same record, where a set log_status outranks the VM state.
 */
#include "vorn_compute_server/cloud/service/vm_log.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/log_lines.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"

#include <vorn_common/log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace vorn_compute_server::cloud {

namespace vlog = vorn_common::log;

namespace {

// Appends the lines in one write of the record, `log_status` set when given.
void append_lines(wexo::CloudDomain& store, std::string_view sid, std::vector<std::string> lines,
                  std::optional<std::string> status) {
  // Held from the read to the save: the whole record is written back, so a change saved by another
  // thread in between would be overwritten.
  auto lock = lock_vm_record(sid);
  auto vm = get_vm_internal(store, sid);
  if (!vm) {
    vlog::error(kRpcLogTarget, "vm_log: vm_get failed for {}: {}", sid, vm.error().display());
    return;
  }
  // Moving the strings out leaves the size of the vector as it was, so the count taken from it
  // below still holds.
  for (auto& line : lines) append_log_line(vm->logs, std::move(line));
  if (status) vm->log_status = std::move(*status);
  vm->updated_at = now_secs();
  if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
    vlog::error(kRpcLogTarget, "vm_log: vm_set failed for {}: {}", sid, saved.error().display());
    return;
  }
  // The log keeps its newest lines: those appended are its last ones.
  const std::size_t added = std::min(lines.size(), vm->logs.size());
  // Three lines appended to a log that now holds 10 give i = 7 to 9, noted with the totals 8, 9
  // and 10.
  for (std::size_t i = vm->logs.size() - added; i < vm->logs.size(); ++i) {
    note_vm_log_line(sid, vm->logs[i], i + 1, false);
  }
}

}  // namespace

void vm_log(wexo::CloudDomain& store, std::string_view sid, std::string line, std::optional<std::string> status) {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  append_lines(store, sid, std::move(lines), std::move(status));
}

// Saves the record once for the whole batch and leaves log_status alone. An empty batch still
// moves updated_at.
void vm_log(wexo::CloudDomain& store, std::string_view sid, std::vector<std::string> lines) {
  append_lines(store, sid, std::move(lines), std::nullopt);
}

void vm_log_start(wexo::CloudDomain& store, std::string_view sid, std::string line) {
  auto lock = lock_vm_record(sid);
  auto vm = get_vm_internal(store, sid);
  if (!vm) {
    vlog::error(kRpcLogTarget, "vm_log_start: vm_get failed for {}: {}", sid, vm.error().display());
    return;
  }
  append_log_section(vm->logs, std::move(line));
  // From here deployment_status_text reports "running" whatever the VM state, until a later write
  // changes log_status.
  vm->log_status = "running";
  vm->updated_at = now_secs();
  if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
    vlog::error(kRpcLogTarget, "vm_log_start: vm_set failed for {}: {}", sid, saved.error().display());
    return;
  }
  // Notes the opening line alone; a separator put before it is counted in the total but gets no
  // entry of its own.
  note_vm_log_line(sid, vm->logs.back(), vm->logs.size(), true);
}

void vm_log_error(wexo::CloudDomain& store, std::string_view sid, std::string_view message) {
  std::string line = "ERROR: ";
  line += message;
  vm_log(store, sid, std::move(line), std::string("failed"));
}

std::string lost_vm_message(std::string_view hid) {
  return fmt::format("Hypervisor VM {} no longer exists. Delete this VM and deploy a new one.", hid);
}

void settle_lost_vm(wexo::CloudDomain& store, std::string_view sid, const std::string& hid, std::string_view who) {
  {
    // This lock ends with the block, because vm_log_error below takes the lock of the same record
    // itself.
    auto lock = lock_vm_record(sid);
    auto vm = get_vm_internal(store, sid);
    // The record may have changed since the caller looked: it must still name this hypervisor VM
    // and be Running or Stopped. A second call finds Error and returns, so the message is not
    // appended twice.
    if (!vm || vm->hypervisor_id != hid || (vm->state != VmState::Running && vm->state != VmState::Stopped)) return;
    vm->state = VmState::Error;
    vm->updated_at = now_secs();
    if (!wexo::db_set_vm(store, *vm)) return;
  }
  vorn_common::log::warn(kRpcLogTarget, "{}: hypervisor VM {} of VM {} no longer exists; its record now says error",
                         who, hid, sid);
  vm_log_error(store, sid, lost_vm_message(hid));
}

void note_vm_log_line(std::string_view sid, std::string_view line, std::size_t total, bool opens_section) {
  const std::string entry = vm_log_entry(std::string(line));
  if (opens_section) {
    vlog::info(kRpcLogTarget, "vm_log_start: [{}] {} (total: {} lines)", sid, entry, total);
  } else {
    vlog::debug(kRpcLogTarget, "vm_log: [{}] {} (total: {} lines)", sid, entry, total);
  }
}

// An explicit log_status wins over the state: a VM in Error whose log_status is "completed" reads
// "completed". Without one, states in transition read "running", and those that break out of the
// switch read "completed".
std::string deployment_status_text(const Vm& vm) {
  if (vm.log_status) return *vm.log_status;
  switch (vm.state) {
    case VmState::Provisioning:
    case VmState::Starting:
    case VmState::Stopping:
    case VmState::Restarting: return "running";
    case VmState::Error: return "failed";
    case VmState::Stopped:
    case VmState::Running:
    case VmState::Deleted: break;
  }
  return "completed";
}

namespace {

// Takes the record by value so that its lines can be moved out. The start time is the creation
// time of the VM, not that of its latest log section.
DeploymentLog deployment_log_of(Vm vm) {
  DeploymentLog log;
  log.deployment_id = wexo::sid_display(vm.sid);
  log.status = deployment_status_text(vm);
  log.lines = std::move(vm.logs);
  log.started_at = vm.created_at;
  log.updated_at = vm.updated_at;
  return log;
}

}  // namespace

tl::expected<DeploymentLog, ServiceError> get_deployment_logs(ComputeServiceHandler& handler,
                                                              std::string_view deployment_id) {
  auto vm = get_vm_internal(*handler.store, deployment_id);
  // Each read failure becomes "not found", a malformed sid included; the text of the store follows
  // the prefix.
  if (!vm) return tl::make_unexpected(ServiceError::not_found("VM not found: " + vm.error().display()));
  return deployment_log_of(std::move(*vm));
}

std::vector<DeploymentLog> list_deployments(ComputeServiceHandler& handler) {
  const auto& store = *handler.store;
  auto sids = with_caller_context(std::string(kInternalCallerContext), [&] { return wexo::db_list_vm(store); });
  std::vector<DeploymentLog> out;
  for (const auto& sid : sids) {
    auto vm = wexo::db_get_vm(store, sid);
    // A record that can't be read after the listing is left out and does not fail the whole call.
    if (!vm || vm->logs.empty()) continue;
    out.push_back(deployment_log_of(std::move(*vm)));
  }
  // Newest change first; records with equal times keep the order of the listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const DeploymentLog& a, const DeploymentLog& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace vorn_compute_server::cloud
