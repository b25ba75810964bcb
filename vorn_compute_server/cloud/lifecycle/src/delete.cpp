#include "vorn_compute_server/cloud/lifecycle/delete.hpp"

#include "records.hpp"
#include "removal.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/wait_deferral.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/driver_calls.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {

namespace vlog = vorn_common::log;
using lifecycle_detail::state_title;

namespace {

// Stops a VM that may run before its deletion; a failed stop does not hold
// the deletion up. The stop's wait for the guest is given up (the run ends,
// giving back its place and its thread) and the deletion runs again once
// the guest has gone or its time is up (kavrik/vm/manager.hpp).
void stop_before_delete(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view sid, VmState state,
                        const std::optional<std::string>& hid) {
  const std::string_view title = state_title(state);
  switch (state) {
    case VmState::Starting:
    case VmState::Running:
    case VmState::Stopping:
    case VmState::Restarting:
      if (!hid) {
        vlog::info(kRpcLogTarget, "delete_vm: VM {} is {} with no hypervisor, proceeding", sid, title);
        break;
      }
      vlog::info(kRpcLogTarget, "delete_vm: VM {} is {}, stopping before delete", sid, title);
      vm_log(store, sid, fmt::format("Stopping VM before deletion (state: {})...", title));
      if (auto stopped = driver.stop_vm(*hid)) {
        vlog::info(kRpcLogTarget, "delete_vm: VM {} stopped successfully", sid);
        vm_log(store, sid, "VM stopped, proceeding with deletion");
      } else if (!request_abandoned() && !wait_deferred()) {
        const std::string& e = stopped.error().text();
        vlog::warn(kRpcLogTarget, "delete_vm: stop failed for VM {}: {} \u2014 proceeding anyway", sid, e);
        vm_log(store, sid, fmt::format("Stop returned error: {} \u2014 proceeding with deletion", e));
      }
      break;
    case VmState::Stopped:
    case VmState::Error: vlog::info(kRpcLogTarget, "delete_vm: VM {} already stopped/error, proceeding", sid); break;
    case VmState::Provisioning:
    case VmState::Deleted:
      if (hid) {
        vlog::info(kRpcLogTarget, "delete_vm: VM {} is {}, attempting stop before delete", sid, title);
        (void)driver.stop_vm(*hid);
      }
      break;
  }
}

// Sets free every slice bound to the VM whose key (as slices name it) is
// `vm_key`, each only while it is still bound to it.
void free_slices(wexo::CloudDomain& store, std::string_view sid, const std::string& vm_key) {
  const auto bound = lifecycle_detail::slices_bound_to(store, vm_key);
  vlog::info(kRpcLogTarget, "delete_vm: VM {} \u2014 releasing {} slice(s)", sid, bound.size());
  for (const auto& slice_sid : bound) {
    std::string error;
    switch (lifecycle_detail::free_slice_if_bound(store, slice_sid, vm_key, false, &error)) {
      case lifecycle_detail::SliceRelease::Freed:
        vlog::debug(kRpcLogTarget, "delete_vm: slice {} freed", slice_sid);
        break;
      case lifecycle_detail::SliceRelease::Failed:
        vlog::error(kRpcLogTarget, "delete_vm: failed to free slice {}: {}", slice_sid, error);
        break;
      case lifecycle_detail::SliceRelease::NotBound: break;
    }
  }
}

// A run that gave its wait for the VM up, to run again once the VM is free
// (its answer goes nowhere).
tl::unexpected<ServiceError> deferred(std::string_view sid) {
  return tl::make_unexpected(ServiceError::internal(fmt::format("VM {} waits for its VM to be free", sid)));
}

// A run whose waits for the VM were given up. The record stays marked
// deleted either way, so when the daemon stops the caller, who may still be
// there, learns that the next start-up completes the deletion.
tl::unexpected<ServiceError> abandoned(std::string_view sid) {
  const std::string why =
      server_stopping() ? "the daemon is stopping; the deletion completes at its next start" : "its caller went away";
  vlog::info(kRpcLogTarget, "delete_vm: VM {} was not deleted: {}", sid, why);
  return tl::make_unexpected(ServiceError::internal(fmt::format("VM {} was not deleted: {}", sid, why)));
}

// A deletion of a VM whose record start-up has still to settle follows that
// settling: it waits for it holding no thread (its ticket taken, so that it
// counts toward its VM's bound) and then runs on the record as settled. A
// settling that waits for another process holding the VM is answered at
// once instead, as is a request that cannot wait that way.
tl::unexpected<ServiceError> behind_settling(const std::string& vm_key, std::string_view sid, bool counted) {
  auto* deferral = vorn_common::WaitDeferral::current();
  if (deferral != nullptr && counted && !request_abandoned() && !lifecycle_detail::settling_held(vm_key)) {
    deferral->defer_until(
        [vm_key] { return !lifecycle_detail::being_settled(vm_key) || lifecycle_detail::settling_held(vm_key); });
    return deferred(sid);
  }
  if (server_stopping()) {
    return tl::make_unexpected(
        ServiceError::internal(fmt::format("VM {} was not deleted: the daemon is stopping", sid)));
  }
  return tl::make_unexpected(ServiceError::invalid_input("VM is being settled"));
}

// What a deletion found when it marked the record.
struct Marked {
  std::optional<ServiceError> error;  // not marked: nothing is freed
  bool creating = false;              // a creation runs, which the record now waits for
  std::optional<std::string> hid;     // as stored when marked
};

// Marks the record deleted (state deleted) under its record lock before
// anything is freed: power requests decide under that lock, so no start
// binds slices to the VM from now on, and one that bound them before is
// undone by the release that follows. A creation of the VM that may still
// make its VM (its in-process task, or its job, which the record names while
// provisioning) keeps the record and the slices: that creation, when it
// ends, removes what it made, frees the slices and drops the record (its end
// also takes the record lock). Any other job the record names is superseded:
// the record names none from now on, so that job's end stores nothing.
Marked mark_deleted(wexo::CloudDomain& store, const std::string& vm_key) {
  auto lock = lock_vm_record(vm_key);
  auto vm = get_vm_internal(store, vm_key);
  if (!vm) return {ServiceError::not_found(vm.error().display()), false, std::nullopt};
  Marked out;
  out.hid = vm->hypervisor_id;
  const bool job_runs = vm->job_id && (vm->state == VmState::Provisioning || vm->state == VmState::Deleted);
  out.creating = !vm->hypervisor_id && (job_runs || lifecycle_detail::creation_in_flight(vm_key));
  if (!out.creating) vm->job_id.reset();
  (void)lifecycle_detail::change_state(*vm, VmState::Deleted, {.kind = lifecycle_detail::StateRule::Kind::Deletion});
  if (auto saved = wexo::db_set_vm(store, *vm); !saved) {
    vlog::warn(kRpcLogTarget, "delete_vm: failed to mark VM {} deleted: {}", vm_key, saved.error().display());
    out.error = ServiceError::internal(saved.error().display());
  }
  return out;
}

// The answer when the hypervisor VM of a record could not be removed, or
// not be looked for: the record and the slices stay, so that a later
// deletion can try again.
tl::unexpected<ServiceError> kept_after_failed_removal(wexo::CloudDomain& store, std::string_view sid,
                                                       const std::string& hid, const std::string& cause) {
  std::string why;
  if (hid.empty()) {
    vlog::warn(kRpcLogTarget,
               "delete_vm: VM {} \u2014 the VM its deployment made cannot be looked up, its slices stay "
               "bound",
               sid);
    why = fmt::format("the VM its deployment made cannot be looked up: {}", cause);
  } else {
    vlog::warn(kRpcLogTarget, "delete_vm: hypervisor delete for {} returned: {}", hid, cause);
    vlog::warn(kRpcLogTarget, "delete_vm: VM {} \u2014 hypervisor VM {} was not removed, its slices stay bound", sid,
               hid);
    why = fmt::format("hypervisor VM {} could not be removed: {}", hid, cause);
  }
  vm_log_error(store, sid, fmt::format("Deletion failed: {}. The VM and its slices are kept; delete it again.", why));
  return tl::make_unexpected(ServiceError::internal(fmt::format("VM {} was not deleted: {}", sid, why)));
}

}  // namespace

tl::expected<bool, ServiceError> delete_vm(ComputeServiceHandler& handler, std::string_view sid,
                                           std::string_view secret) {
  auto& store = *handler.store;
  auto vm = get_vm_authorized(store, sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  const std::string vm_key = wexo::sid_display(vm->sid);
  // Without a hypervisor id, the VM its deployment made under the VM's id is
  // looked for, unless that deployment is known to have made nothing.
  const auto asks_driver = [&](const std::optional<std::string>& hid) {
    return hid || !lifecycle_detail::made_nothing(vm_key);
  };
  std::optional<DriverCallLimit::Ticket> ticket;
  if (asks_driver(vm->hypervisor_id)) {
    // Keyed by the hypervisor VM, or by the record while its VM is known by
    // name only: either way a VM's waiting requests are its own. Taken
    // before the record is marked, so that a refusal changes nothing.
    auto taken = handler.driver_calls.try_take(vm->hypervisor_id ? *vm->hypervisor_id : vm_key, sid);
    if (!taken) return tl::make_unexpected(taken.error());
    ticket = std::move(*taken);
  }
  // Start-up's settling of the record comes first, in the VM's queue.
  if (lifecycle_detail::being_settled(vm_key)) return behind_settling(vm_key, sid, ticket.has_value());
  const Marked marked = mark_deleted(store, vm_key);
  if (marked.error) return tl::make_unexpected(*marked.error);
  if (marked.creating) {
    vlog::info(kRpcLogTarget,
               "delete_vm: VM {} is still being created; marked deleted, it goes with the VM its creation makes", sid);
    vm_log(store, vm_key, "Deletion requested: the VM goes once its creation has ended");
    return true;
  }
  const std::optional<std::string> hid = marked.hid;

  stop_before_delete(store, *handler.driver, sid, vm->state, hid);
  if (wait_deferred()) return deferred(sid);
  vlog::info(kRpcLogTarget, "delete_vm: sid={} state={} freeing all slices", sid, state_title(vm->state));
  if (hid) {
    // The record is all that names its hypervisor VM: it goes only with it.
    vlog::info(kRpcLogTarget, "delete_vm: removing hypervisor VM {}", *hid);
    const auto removal = lifecycle_detail::remove_hypervisor_vm(*handler.driver, *hid);
    if (!removal.gone()) {
      // A caller that went away gave up its waits for the VM: nothing was
      // done, and nobody is left to tell.
      if (request_abandoned()) return abandoned(sid);
      if (wait_deferred()) return deferred(sid);
      return kept_after_failed_removal(store, sid, *hid, removal.cause);
    }
  } else if (asks_driver(hid)) {
    // Likewise the record goes only once no VM that its deployment made is
    // left: removed, or not there.
    const auto removal = lifecycle_detail::remove_deployed_vm(*handler.driver, "delete_vm", vm_key);
    if (!removal.gone()) {
      if (request_abandoned()) return abandoned(sid);
      if (wait_deferred()) return deferred(sid);
      return kept_after_failed_removal(store, sid, removal.hid, removal.cause);
    }
  }
  free_slices(store, sid, vm_key);
  {
    auto lock = lock_vm_record(vm_key);
    if (auto gone = wexo::db_delete_vm(store, sid); !gone) {
      return tl::make_unexpected(ServiceError::internal(gone.error().display()));
    }
  }
  lifecycle_detail::forget_made_nothing(vm_key);
  vlog::info(kRpcLogTarget, "delete_vm: VM {} deleted, all slices freed", sid);
  return true;
}

}  // namespace vorn_compute_server::cloud
