#include "removal.hpp"

#include "post_start.hpp"
#include "records.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

namespace vorn_compute_server::cloud::lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

RemovalOutcome cannot_tell(std::string hid, const DriverError& error) {
  return {Removal::CannotTell, std::move(hid), error.text(), false};
}

}  // namespace

bool says_not_there(const HypervisorDriver& driver, const DriverError& error) noexcept {
  // The stand-by driver knows no VM: its "no" says nothing of one that runs.
  return error.is_not_found() && !driver.stand_by();
}

RemovalOutcome removal_of(const HypervisorDriver& driver, std::string hid,
                          const tl::expected<void, DriverError>& answer) {
  if (answer) return {Removal::Removed, std::move(hid), {}, false};
  if (says_not_there(driver, answer.error())) return {Removal::NotThere, std::move(hid), {}, false};
  return cannot_tell(std::move(hid), answer.error());
}

RemovalOutcome remove_hypervisor_vm(const HypervisorDriver& driver, const std::string& hid) {
  return removal_of(driver, hid, driver.delete_vm(hid));
}

tl::expected<std::optional<ExternalVm>, DriverError> find_vm_named(const HypervisorDriver& driver,
                                                                   const std::string& sid) {
  // Asked first in process: only the driver's own lookup tells "no such VM"
  // apart from a failure to look.
  if (auto status = driver.vm_status(sid); !status) {
    if (says_not_there(driver, status.error())) return std::nullopt;
    return tl::make_unexpected(std::move(status.error()));
  }
  auto found = driver.resolve_external_vm(sid);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  const bool named = found->name ? *found->name == sid : found->id.rfind(sid, 0) != 0;
  if (!named) return std::nullopt;
  return std::move(*found);
}

bool made_by_this_node(const ExternalVm& vm, std::optional<std::uint64_t> record_made_at) noexcept {
  if (vm.made_by) return *vm.made_by == kNodeVmMark;
  return record_made_at && vm.created_at && *vm.created_at >= 0 &&
         static_cast<std::uint64_t>(*vm.created_at) >= *record_made_at;
}

RemovalOutcome remove_deployed_vm(const HypervisorDriver& driver, std::string_view who, const std::string& sid,
                                  std::optional<std::uint64_t> record_made_at) {
  auto found = find_vm_named(driver, sid);
  if (!found) {
    vlog::warn(kRpcLogTarget, "{}: could not look up the hypervisor VM of VM {}: {}", who, sid, found.error().text());
    return cannot_tell({}, found.error());
  }
  if (!*found) return {Removal::NotThere, {}, {}, false};
  const ExternalVm& vm = **found;
  if (!made_by_this_node(vm, record_made_at)) {
    vlog::warn(kRpcLogTarget, "{}: the name of VM {} is held by VM {}, which this node did not make; it is left alone",
               who, sid, vm.id);
    return {Removal::NotThere, vm.id, {}, true};
  }
  vlog::info(kRpcLogTarget, "{}: removing hypervisor VM {} left by the failed deployment of VM {}", who, vm.id, sid);
  auto outcome = remove_hypervisor_vm(driver, vm.id);
  if (!outcome.gone()) {
    vlog::warn(kRpcLogTarget, "{}: failed to remove hypervisor VM {} of VM {}: {}", who, vm.id, sid, outcome.cause);
  }
  return outcome;
}

RemovalOutcome remove_then_release(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view who,
                                   const std::string& sid, const std::optional<std::string>& hid) {
  RemovalOutcome outcome;
  if (hid) {
    outcome = remove_hypervisor_vm(driver, *hid);
    if (!outcome.gone()) {
      vlog::warn(kRpcLogTarget, "{}: hypervisor delete for {} returned: {}", who, *hid, outcome.cause);
    }
  } else {
    std::optional<std::uint64_t> made_at;
    if (auto vm = get_vm_internal(store, sid)) made_at = vm->created_at;
    outcome = remove_deployed_vm(driver, who, sid, made_at);
  }
  if (outcome.foreign && wexo::db_get_vm(store, sid)) {
    vm_log_error(
        store, sid,
        fmt::format("The name {} is held by VM {}, which this node did not make; it is left alone", sid, outcome.hid));
  }
  if (!outcome.gone()) {
    vlog::warn(kRpcLogTarget, "{}: the slices of VM {} stay bound while its hypervisor VM may run", who, sid);
    return outcome;
  }
  release_slices(store, sid, wexo::db_list_slice(store), who);
  return outcome;
}

void drop_deleted_record(wexo::CloudDomain& store, const std::string& sid, std::string_view who) {
  auto lock = lock_vm_record(sid);
  auto vm = get_vm_internal(store, sid);
  if (!vm || vm->state != VmState::Deleted) return;
  if (auto dropped = wexo::db_delete_vm(store, sid); !dropped) {
    vlog::warn(kRpcLogTarget, "{}: failed to delete VM {}: {}", who, sid, dropped.error().display());
    return;
  }
  forget_made_nothing(sid);
  vlog::info(kRpcLogTarget, "{}: VM {} deleted, its hypervisor VM is gone", who, sid);
}

void remove_for_gone_record(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view who,
                            const std::string& sid, const std::optional<std::string>& hid, std::string_view when) {
  vlog::warn(kRpcLogTarget, "{}: VM {} was deleted {}, removing its hypervisor VM", who, sid, when);
  const auto outcome = remove_then_release(store, driver, who, sid, hid);
  if (outcome.gone()) {
    drop_deleted_record(store, sid, who);
    return;
  }
  // The mark stays, with what names the VM, for a deletion that tries again.
  (void)write_vm_if(
      store, sid, [](const Vm& vm) { return vm.state == VmState::Deleted; },
      [&](Vm& vm) {
        if (hid) vm.hypervisor_id = hid;
        vm.job_id.reset();
        vm.updated_at = now_secs();
      });
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
