#include "vorn_compute_server/cloud/lifecycle/delete.hpp"

#include "records.hpp"
#include "removal.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {

namespace vlog = vorn_common::log;
using lifecycle_detail::mark_free;
using lifecycle_detail::state_title;

namespace {

// Stops a VM that may run before its deletion; a failed stop does not hold
// the deletion up.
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
      } else if (!request_abandoned()) {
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

// Sets free every slice bound to the VM whose key (as slices name it) is `vm_key`.
void free_slices(wexo::CloudDomain& store, std::string_view sid, const std::string& vm_key) {
  std::vector<Slice> bound;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (slice && slice->vm_sid == vm_key) bound.push_back(std::move(*slice));
  }
  vlog::info(kRpcLogTarget, "delete_vm: VM {} \u2014 releasing {} slice(s)", sid, bound.size());
  for (auto& slice : bound) {
    mark_free(slice);
    const std::string slice_sid = wexo::sid_display(slice.sid);
    if (auto saved = wexo::db_set_slice(store, slice)) {
      vlog::debug(kRpcLogTarget, "delete_vm: slice {} freed", slice_sid);
    } else {
      vlog::error(kRpcLogTarget, "delete_vm: failed to free slice {}: {}", slice_sid, saved.error().display());
    }
  }
}

tl::unexpected<ServiceError> abandoned(std::string_view sid) {
  vlog::info(kRpcLogTarget, "delete_vm: VM {} was not deleted: its caller went away", sid);
  return tl::make_unexpected(ServiceError::internal(fmt::format("VM {} was not deleted: its caller went away", sid)));
}

// The answer when the hypervisor VM of a record could not be removed: the
// record and the slices stay, so that a later deletion can try again.
tl::unexpected<ServiceError> kept_after_failed_removal(wexo::CloudDomain& store, std::string_view sid,
                                                       const std::string& hid, const std::string& cause) {
  vlog::warn(kRpcLogTarget, "delete_vm: hypervisor delete for {} returned: {}", hid, cause);
  vlog::warn(kRpcLogTarget, "delete_vm: VM {} \u2014 hypervisor VM {} was not removed, its slices stay bound", sid,
             hid);
  const std::string why = fmt::format("hypervisor VM {} could not be removed: {}", hid, cause);
  vm_log_error(store, sid, fmt::format("Deletion failed: {}. The VM and its slices are kept; delete it again.", why));
  return tl::make_unexpected(ServiceError::internal(fmt::format("VM {} was not deleted: {}", sid, why)));
}

}  // namespace

tl::expected<bool, ServiceError> delete_vm(ComputeServiceHandler& handler, std::string_view sid,
                                           std::string_view secret) {
  auto& store = *handler.store;
  auto vm = get_vm_authorized(store, sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  const std::optional<std::string> hid = vm->hypervisor_id;
  // Only a VM with a hypervisor id waits for the driver here.
  std::optional<DriverCallLimit::Ticket> ticket;
  if (hid) {
    auto taken = handler.driver_calls.try_take(*hid, sid);
    if (!taken) return tl::make_unexpected(taken.error());
    ticket = std::move(*taken);
  }

  stop_before_delete(store, *handler.driver, sid, vm->state, hid);
  vlog::info(kRpcLogTarget, "delete_vm: sid={} state={} freeing all slices", sid, state_title(vm->state));
  const std::string vm_key = wexo::sid_display(vm->sid);
  if (hid) {
    // The record is all that names its hypervisor VM: it goes only with it.
    vlog::info(kRpcLogTarget, "delete_vm: removing hypervisor VM {}", *hid);
    const auto removal = lifecycle_detail::remove_hypervisor_vm(*handler.driver, *hid);
    if (!removal.gone()) {
      // A caller that went away gave up its waits for the VM: nothing was
      // done, and nobody is left to tell.
      if (request_abandoned()) return abandoned(sid);
      return kept_after_failed_removal(store, sid, *hid, removal.cause);
    }
    free_slices(store, sid, vm_key);
  } else {
    // Without a hypervisor id there is at most a VM that its deployment made
    // under the VM's id (a creation still running removes its own when it
    // finds the record gone), so the answer need not wait for the look-up.
    vlog::info(kRpcLogTarget,
               "delete_vm: VM {} has no hypervisor id, a VM its deployment made is removed in the background", sid);
    spawn_vm_task(vm_key, "", [store = handler.store, driver = handler.driver, vm_key] {
      (void)lifecycle_detail::remove_then_release(*store, *driver, "delete_vm", vm_key);
    });
  }
  {
    auto lock = lock_vm_record(sid);
    if (auto gone = wexo::db_delete_vm(store, sid); !gone) {
      return tl::make_unexpected(ServiceError::internal(gone.error().display()));
    }
  }
  vlog::info(kRpcLogTarget, "delete_vm: VM {} deleted, all slices freed", sid);
  return true;
}

}  // namespace vorn_compute_server::cloud
