/*
 * Answers statistics requests for the node and for a single VM with JSON text, each in a blocking
 * and an asynchronous form. A request passes its checks first, then the sampler collects the
 * figures, and a converter turns them into text or into an internal error. Both VM forms share one
 * helper that authorizes the caller and finds the process id, so they refuse the same callers. The
 * asynchronous forms report through `done`: directly when a check fails, otherwise from the
 * sampler's callback.
 */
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

std::uint32_t running_vms(const wexo::CloudDomain& store) {
  std::uint32_t running = 0;
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = wexo::db_get_vm(store, sid);
    // A record that cannot be read, for instance one removed since the listing, is skipped and
    // does not fail the count.
    if (vm && vm->state == VmState::Running) ++running;
  }
  return running;
}

tl::expected<std::string, ServiceError> node_text(const NodeStats& stats) {
  auto text = node_stats_to_json(stats);
  if (!text) return tl::make_unexpected(ServiceError::internal(text.error()));
  return std::move(*text);
}

tl::expected<std::string, ServiceError> vm_text(const VmStats& stats) {
  auto text = vm_stats_to_json(stats);
  if (!text) return tl::make_unexpected(ServiceError::internal(text.error()));
  return std::move(*text);
}

// The process to sample for a VM the caller may see: its hypervisor's, when
// it runs and the driver knows it.
tl::expected<std::optional<std::uint32_t>, ServiceError> vm_process(ComputeServiceHandler& handler,
                                                                    std::string_view vm_sid, std::string_view secret) {
  // Access comes before the sampler check, so a caller with a wrong secret gets the not-found
  // answer whether or not a sampler exists.
  auto vm = get_vm_authorized(*handler.store, vm_sid, secret);
  if (!vm) return tl::make_unexpected(vm.error());
  if (!handler.stats_sampler) return no_sampler();
  std::optional<std::uint32_t> pid;
  if (vm->state == VmState::Running && vm->hypervisor_id && handler.driver) {
    // The ticket lives until the end of this block: it covers the driver lookup and is gone before
    // sampling starts. A refused ticket fails the request.
    const auto ticket = handler.driver_calls.try_take(*vm->hypervisor_id, vm_sid);
    if (!ticket) return tl::make_unexpected(ticket.error());
    // A failed lookup is no error here; `pid` stays empty and the sample is taken without a
    // process.
    if (auto found = handler.driver->vm_pid(*vm->hypervisor_id)) pid = *found;
  }
  return pid;
}

}  // namespace

tl::expected<std::string, ServiceError> node_stats(ComputeServiceHandler& handler) {
  if (!handler.stats_sampler) return no_sampler();
  return node_text(node_stats_blocking(handler.stats_sampler, running_vms(*handler.store)));
}

tl::expected<std::string, ServiceError> vm_stats(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                 std::string_view secret) {
  auto pid = vm_process(handler, vm_sid, secret);
  if (!pid) return tl::make_unexpected(pid.error());
  return vm_text(vm_stats_blocking(handler.stats_sampler, std::string(vm_sid), *pid));
}

void node_stats_async(std::shared_ptr<ComputeServiceHandler> handler, vorn_common::Runtime& runtime, StatsDone done) {
  if (!handler->stats_sampler) return done(no_sampler());
  const std::uint32_t running = running_vms(*handler->store);
  // Taken before `handler` is moved into the callback, which leaves the local pointer empty. The
  // callback's copy keeps the handler alive until the sample arrives.
  auto& sampler = *handler->stats_sampler;
  sampler.async_collect_node_stats(
      runtime, running,
      [handler = std::move(handler), done = std::move(done)](NodeStats stats) { done(node_text(stats)); });
}

void vm_stats_async(std::shared_ptr<ComputeServiceHandler> handler, vorn_common::Runtime& runtime,
                    std::string_view vm_sid, std::string_view secret, StatsDone done) {
  auto pid = vm_process(*handler, vm_sid, secret);
  if (!pid) return done(tl::make_unexpected(pid.error()));
  auto& sampler = *handler->stats_sampler;
  // The id is passed as an owned string, because the caller's view may be gone by the time the
  // sample is taken.
  sampler.async_collect_vm_stats(
      runtime, std::string(vm_sid), *pid,
      [handler = std::move(handler), done = std::move(done)](VmStats stats) { done(vm_text(stats)); });
}

}  // namespace vorn_compute_server::cloud
