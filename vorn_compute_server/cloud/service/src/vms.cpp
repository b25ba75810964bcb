/*
 * Reads VMs for a caller's secret, either one by its sid or all those visible to that secret.
 */
#include "vorn_compute_server/cloud/service/vms.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"

#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {

tl::expected<Vm, ServiceError> get_vm(ComputeServiceHandler& handler, std::string_view sid, std::string_view secret) {
  return get_vm_authorized(*handler.store, sid, secret);
}

std::vector<Vm> list_vms(ComputeServiceHandler& handler, std::string_view secret) {
  const auto& store = *handler.store;
  // An empty secret lists under the internal context instead, but the filter below still gets the
  // empty secret, so the wider context does not widen the result.
  std::string context = secret.empty() ? std::string(kInternalCallerContext) : std::string(secret);
  return with_caller_context(std::move(context), [&] {
    std::vector<Vm> out;
    for (const auto& sid : wexo::db_list_vm(store)) {
      auto vm = wexo::db_get_vm(store, sid);
      if (vm && vm_visible_to_secret(*vm, secret)) out.push_back(std::move(*vm));
    }
    return out;
  });
}

}  // namespace vorn_compute_server::cloud
