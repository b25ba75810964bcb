/*
 * Turns the driver's answers to look-ups and removals into a `RemovalOutcome`, and lets that
 * outcome decide what may be let go. The fullest path is `remove_for_gone_record`: it checks the
 * record, has `remove_then_release` deal with the hypervisor VM and then its slices, and drops the
 * record last. Slices and record go only after an outcome whose `gone()` holds; otherwise both
 * stay for a later attempt. The driver is called without a record lock being taken here, so the
 * later steps read the record again under its lock before they change it.
 */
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

RemovalOutcome removal_of(const HypervisorDriver& driver, std::string hid,
                          const tl::expected<void, DriverError>& answer) {
  if (answer) return {Removal::Removed, std::move(hid), {}, false};
  // A removal that fails because there is no such VM counts as success: the error's text is
  // dropped and `gone()` holds, so the caller goes on to free the slices.
  if (driver.says_not_there(answer.error())) return {Removal::NotThere, std::move(hid), {}, false};
  return cannot_tell(std::move(hid), answer.error());
}

RemovalOutcome remove_hypervisor_vm(const HypervisorDriver& driver, const std::string& hid) {
  // `hid` is copied into the by-value parameter, so `delete_vm` still sees it whichever argument
  // is evaluated first.
  return removal_of(driver, hid, driver.delete_vm(hid));
}

bool made_by_this_node(const ExternalVm& vm) noexcept { return vm.made_by == kNodeVmMark; }

namespace {

// The node's own VM of the name `sid`: its id, or the outcome that settles
// the matter without one (none there or another's: NotThere; the look-up
// cannot tell: CannotTell).
struct OwnVm {
  // Empty whenever `settled` is set; callers test `settled` before they use it.
  std::string hid;
  std::optional<RemovalOutcome> settled;
};

OwnVm find_own_vm(const HypervisorDriver& driver, std::string_view who, const std::string& sid) {
  auto found = driver.vm_named(sid);
  if (!found) {
    vlog::warn(kRpcLogTarget, "{}: could not look up the hypervisor VM of VM {}: {}", who, sid, found.error().text());
    return {{}, cannot_tell({}, found.error())};
  }
  // The answer has two layers: an error means that the look-up failed, while an empty value means
  // that it worked and found no VM.
  if (!*found) return {{}, RemovalOutcome{Removal::NotThere, {}, {}, false}};
  const ExternalVm& vm = **found;
  if (!made_by_this_node(vm)) {
    vlog::warn(kRpcLogTarget, "{}: the name of VM {} is held by VM {}, which this node did not make; it is left alone",
               who, sid, vm.id);
    // `foreign` goes with NotThere, so `gone()` holds although a VM of that name exists. Here
    // `hid` names the other's VM for messages only and must not be passed to a removal.
    return {{}, RemovalOutcome{Removal::NotThere, vm.id, {}, true}};
  }
  return {vm.id, std::nullopt};
}

}  // namespace

RemovalOutcome remove_deployed_vm(const HypervisorDriver& driver, std::string_view who, const std::string& sid) {
  OwnVm own = find_own_vm(driver, who, sid);
  if (own.settled) return std::move(*own.settled);
  vlog::info(kRpcLogTarget, "{}: removing hypervisor VM {} left by the failed deployment of VM {}", who, own.hid, sid);
  auto outcome = remove_hypervisor_vm(driver, own.hid);
  if (!outcome.gone()) {
    vlog::warn(kRpcLogTarget, "{}: failed to remove hypervisor VM {} of VM {}: {}", who, own.hid, sid, outcome.cause);
  }
  return outcome;
}

RemovalOutcome keep_vm_of_gone_record(const HypervisorDriver& driver, std::string_view who, const std::string& sid,
                                      const std::optional<std::string>& hid) {
  std::string kept;
  if (hid) {
    // Named by the node's own creation.
    if (auto status = driver.vm_status(*hid); !status) {
      if (driver.says_not_there(status.error())) return {Removal::NotThere, *hid, {}, false};
      vlog::warn(kRpcLogTarget, "{}: could not look up the hypervisor VM of VM {}: {}", who, sid,
                 status.error().text());
      return cannot_tell(*hid, status.error());
    }
    kept = *hid;
  } else {
    OwnVm own = find_own_vm(driver, who, sid);
    if (own.settled) return std::move(*own.settled);
    kept = std::move(own.hid);
  }
  vlog::error(kRpcLogTarget,
              "{}: hypervisor VM {} was made by this node for VM {}, whose record is gone; it is left running and the "
              "slices of VM {} stay bound. Restore the record of VM {}, or remove the VM with `kavrik delete {}`",
              who, kept, sid, sid, sid, kept);
  // Kept does not satisfy `gone()`, which is what makes `remove_then_release` return before it
  // frees the slices.
  return {Removal::Kept, std::move(kept), {}, false};
}

RemovalOutcome remove_then_release(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view who,
                                   const std::string& sid, const std::optional<std::string>& hid) {
  RemovalOutcome outcome;
  // Read once, before the driver is asked: it picks the branch below and later tells whether there
  // is a record whose log can take a line.
  const bool lost = record_gone(store, sid);
  if (lost) {
    outcome = keep_vm_of_gone_record(driver, who, sid, hid);
  } else if (hid) {
    outcome = remove_hypervisor_vm(driver, *hid);
    if (!outcome.gone()) {
      vlog::warn(kRpcLogTarget, "{}: hypervisor delete for {} returned: {}", who, *hid, outcome.cause);
    }
  } else {
    outcome = remove_deployed_vm(driver, who, sid);
  }
  if (outcome.foreign && !lost) {
    vm_log_error(
        store, sid,
        fmt::format("The name {} is held by VM {}, which this node did not make; it is left alone", sid, outcome.hid));
  }
  if (!outcome.gone()) {
    // The ERROR line of a kept VM says so already.
    if (outcome.removal != Removal::Kept) {
      vlog::warn(kRpcLogTarget, "{}: the slices of VM {} stay bound while its hypervisor VM may run", who, sid);
    }
    return outcome;
  }
  // Reached for Removed and NotThere, a foreign VM included. The slices are listed only now, after
  // the driver calls, not from a listing that they could have outdated.
  release_slices(store, sid, wexo::db_list_slice(store), who);
  return outcome;
}

void drop_deleted_record(wexo::CloudDomain& store, const std::string& sid, std::string_view who) {
  // Held from the read to the delete, so that the state checked is still the state of the record
  // that is dropped.
  auto lock = lock_vm_record(sid);
  auto vm = get_vm_internal(store, sid);
  if (!vm || vm->state != VmState::Deleted) return;
  if (auto dropped = wexo::db_delete_vm(store, sid); !dropped) {
    vlog::warn(kRpcLogTarget, "{}: failed to delete VM {}: {}", who, sid, dropped.error().display());
    return;
  }
  // Only after the drop succeeded: when it fails the record stays, and so does what is known of
  // it.
  forget_made_nothing(sid);
  vlog::info(kRpcLogTarget, "{}: VM {} deleted, its hypervisor VM is gone", who, sid);
}

void remove_for_gone_record(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view who,
                            const std::string& sid, const std::optional<std::string>& hid, std::string_view when) {
  std::optional<std::string> unreadable;
  // False has two meanings here, so `unreadable` must be looked at before the record is taken to
  // exist.
  if (record_gone(store, sid, &unreadable)) {
    (void)remove_then_release(store, driver, who, sid, hid);
    return;
  }
  if (unreadable) {
    vlog::warn(kRpcLogTarget,
               "{}: the record of VM {} cannot be read, its hypervisor VM and slices are left as they are: {}", who,
               sid, *unreadable);
    return;
  }
  vlog::warn(kRpcLogTarget, "{}: VM {} was deleted {}, removing its hypervisor VM", who, sid, when);
  // The record is checked again inside; if it vanished since the check above, the outcome can be
  // Kept, and the write below then finds no record to change.
  const auto outcome = remove_then_release(store, driver, who, sid, hid);
  if (outcome.gone()) {
    drop_deleted_record(store, sid, who);
    return;
  }
  // The mark stays, with what names the VM, for a deletion that tries again.
  (void)write_vm_if(
      store, sid, [](const Vm& vm) { return vm.state == VmState::Deleted; },
      [&](Vm& vm) {
        // Without a known id, the one already in the record is left as it is.
        if (hid) vm.hypervisor_id = hid;
        vm.job_id.reset();
        vm.updated_at = now_secs();
      });
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
