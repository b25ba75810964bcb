#include "vorn_compute_server/cloud/lifecycle/delete.hpp"

#include "records.hpp"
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
      } else {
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

// Whether the hypervisor VM is gone: removed, or not there to begin with.
bool hypervisor_vm_gone(const std::string& id, const tl::expected<void, DriverError>& removed) {
  if (removed || removed.error().is_not_found()) return true;
  vlog::warn(kRpcLogTarget, "delete_vm: hypervisor delete for {} returned: {}", id, removed.error().text());
  return false;
}

// Sets the VM's slices free once its hypervisor VM is gone. Until then they
// may still carry a running guest, so a failed removal keeps them bound.
void free_slices_after(wexo::CloudDomain& store, std::string_view sid, const std::string& vm_key,
                       const std::string& hypervisor_vm, bool gone) {
  if (!gone) {
    vlog::warn(kRpcLogTarget, "delete_vm: VM {} \u2014 hypervisor VM {} was not removed, its slices stay bound", sid,
               hypervisor_vm);
    return;
  }
  free_slices(store, sid, vm_key);
}

// Removes the hypervisor VM (the one with the record's hypervisor id, else
// one left under the VM's id), then frees the VM's slices.
void remove_hypervisor_vm(const ComputeServiceHandler& handler, std::string_view sid, const std::string& vm_key,
                          const std::optional<std::string>& hid) {
  const std::string hypervisor_vm = hid ? *hid : std::string(sid);
  vlog::info(kRpcLogTarget, "delete_vm: removing hypervisor VM {}", hypervisor_vm);
  auto& store = *handler.store;
  if (hid) {
    const bool gone = hypervisor_vm_gone(hypervisor_vm, handler.driver->delete_vm(hypervisor_vm));
    free_slices_after(store, sid, vm_key, hypervisor_vm, gone);
  } else if (auto removed = handler.driver->try_delete_vm(hypervisor_vm)) {
    free_slices_after(store, sid, vm_key, hypervisor_vm, hypervisor_vm_gone(hypervisor_vm, *removed));
  } else {
    // Without a hypervisor id there is at most a VM left over from a failed
    // creation under the VM's id (a creation still running cleans up after
    // itself), so the request need not wait behind other VM operations.
    vlog::info(kRpcLogTarget, "delete_vm: VM manager busy, hypervisor VM {} is removed in the background",
               hypervisor_vm);
    spawn_background_task(
        [store = handler.store, driver = handler.driver, hypervisor_vm, sid = std::string(sid), vm_key] {
          const bool gone = hypervisor_vm_gone(hypervisor_vm, driver->delete_vm(hypervisor_vm));
          free_slices_after(*store, sid, vm_key, hypervisor_vm, gone);
        });
  }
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
    ticket = handler.driver_calls.try_take();
    if (!ticket) return tl::make_unexpected(node_busy());
  }

  stop_before_delete(store, *handler.driver, sid, vm->state, hid);
  vlog::info(kRpcLogTarget, "delete_vm: sid={} state={} freeing all slices", sid, state_title(vm->state));
  remove_hypervisor_vm(handler, sid, wexo::sid_display(vm->sid), hid);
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
