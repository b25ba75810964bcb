/*
 * Undoes a VM's host networking from its saved state by picking the backend for its mode and
 * handing it the id, forwards, address and whether the TAP device may be deleted.
 */
#include "kavrik/network/teardown.hpp"

#include "kavrik/network/backend.hpp"

#include <vorn_common/log.hpp>

#include <memory>

namespace kavrik {

tl::expected<void, Error> teardown_network(const RuntimeState& state, const RuntimeStateMap* all_states,
                                           const HostNetworkOps* ops) {
  const NetworkMode mode = state.vm_config.network.mode;
  if (mode == NetworkMode::None) return {};
  const HostNetworkOps host = ops != nullptr ? *ops : local_network_ops();
  std::unique_ptr<NetworkBackend> backend;
  if (mode == NetworkMode::Tap) {
    backend = std::make_unique<TapBackend>(host);
  } else {
    backend = std::make_unique<OvalnetBackend>(host);
  }
  NetworkTeardownContext ctx;
  ctx.vm_id = state.id;
  ctx.port_forwards = state.vm_config.network.port_forwards;
  // With no saved address the backend gets none and leaves the forward rules alone.
  if (state.network_state) ctx.ip_address = state.network_state->ip_address;
  if (all_states != nullptr) {
    if (auto other = find_tap_name_clash(*all_states, state)) {
      // Device names keep eight characters of the id, so abcdefgh-owner and abcdefgh-other share
      // tap-abcdefgh; deleting it would cut off the other VM.
      ctx.delete_tap = false;
      vorn_common::log::event("kavrik_lib::network::backends::tap_backend", vorn_common::log::Level::Warn,
                              "TAP device belongs to another VM, leaving it",
                              {{"tap", tap_device_name(state.id)}, {"vm_id", *other}});
    }
  }
  if (auto r = backend->teardown(ctx); !r) return tl::make_unexpected(std::move(r.error()));
  return {};
}

}  // namespace kavrik
