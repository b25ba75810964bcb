#include "vorn_compute_server/cloud/lifecycle/attach.hpp"

#include "records.hpp"
#include "removal.hpp"

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace vorn_compute_server::cloud {
namespace {

tl::unexpected<ServiceError> not_own(std::string_view hid) {
  return tl::make_unexpected(ServiceError::invalid_input(fmt::format("hypervisor VM {} is not this VM's own", hid)));
}

// Whether a record other than `key` names hypervisor VM `hid`. A record that
// cannot be read names nothing that could be checked.
bool named_by_another(const wexo::CloudDomain& store, const std::string& key, std::string_view hid) {
  for (const auto& other : wexo::db_list_vm(store)) {
    if (other == key) continue;
    auto vm = get_vm_internal(store, other);
    if (vm && vm->hypervisor_id == hid && wexo::sid_display(vm->sid) != key) return true;
  }
  return false;
}

}  // namespace

tl::expected<Vm, ServiceError> attach_hypervisor(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                 std::string_view hypervisor_id, std::string_view secret) {
  auto& store = *handler.store;
  auto vm = get_vm_authorized(store, vm_sid, secret);
  if (!vm) return vm;
  const std::string key = wexo::sid_display(vm->sid);
  // Refused at once as the record stands; decided again under its lock.
  if (auto refused = lifecycle_detail::refusal_while_created_or_deleted(*vm, key, false)) {
    return tl::make_unexpected(std::move(*refused));
  }
  if (hypervisor_id.empty()) return tl::make_unexpected(ServiceError::invalid_input("hypervisor_id is required"));
  const std::string hid(hypervisor_id);

  // The driver may take a while: asked before the record lock is taken. What
  // it says of the VM (its id, its name, its maker) never changes while the
  // VM exists.
  auto found = handler.driver->vm_by_id(hid);
  if (!found) {
    return tl::make_unexpected(ServiceError::internal(
        fmt::format("cannot tell whether hypervisor VM {} is this VM's own: {}", hid, found.error().text())));
  }
  if (!*found || (*found)->id != hid || (*found)->name != key || !lifecycle_detail::made_by_this_node(**found)) {
    return not_own(hid);
  }

  auto lock = lock_vm_record(key);
  auto current = get_vm_internal(store, key);
  if (!current) return tl::make_unexpected(ServiceError::not_found(current.error().display()));
  if (!vm_visible_to_secret(*current, secret)) {
    return tl::make_unexpected(ServiceError::not_found("VM not found or secret does not match"));
  }
  if (auto refused = lifecycle_detail::refusal_while_created_or_deleted(*current, key, true)) {
    return tl::make_unexpected(std::move(*refused));
  }
  if (named_by_another(store, key, hid)) return not_own(hid);
  current->hypervisor_id = hid;
  current->updated_at = now_secs();
  if (auto saved = wexo::db_set_vm(store, *current); !saved) {
    return tl::make_unexpected(ServiceError::internal(saved.error().display()));
  }
  return std::move(*current);
}

}  // namespace vorn_compute_server::cloud
