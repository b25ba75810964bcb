#include "vorn_compute_server/cloud/service/stats_methods.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {

namespace {

tl::unexpected<ServiceError> no_sampler() {
  return tl::make_unexpected(ServiceError::internal("Statistics sampler not initialized"));
}

}  // namespace

tl::expected<std::string, ServiceError> node_stats(ComputeServiceHandler& handler) {
  if (!handler.stats_sampler) return no_sampler();
  const auto& store = *handler.store;
  std::uint32_t running = 0;
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = wexo::db_get_vm(store, sid);
    if (vm && vm->state == VmState::Running) ++running;
  }
  auto stats = node_stats_blocking(handler.stats_sampler, running);
  auto text = node_stats_to_json(stats);
  if (!text) return tl::make_unexpected(ServiceError::internal(text.error()));
  return std::move(*text);
}

tl::expected<std::string, ServiceError> vm_stats(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                 std::string_view secret) {
  auto vm = get_vm_authorized(*handler.store, vm_sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  if (!handler.stats_sampler) return no_sampler();
  std::optional<std::uint32_t> pid;
  if (vm->state == VmState::Running && vm->hypervisor_id && handler.driver) {
    if (auto found = handler.driver->vm_pid(*vm->hypervisor_id)) pid = *found;
  }
  auto stats = vm_stats_blocking(handler.stats_sampler, std::string(vm_sid), pid);
  auto text = vm_stats_to_json(stats);
  if (!text) return tl::make_unexpected(ServiceError::internal(text.error()));
  return std::move(*text);
}

}  // namespace vorn_compute_server::cloud
