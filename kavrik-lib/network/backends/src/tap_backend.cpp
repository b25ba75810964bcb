#include "kavrik/network/backend.hpp"

#include "kavrik/utils/rollback.hpp"

#include <vorn_common/log.hpp>

namespace kavrik {
namespace {

namespace vlog = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::network::backends::tap_backend";

std::string guest_address(const std::string& ip) { return ip.substr(0, ip.find('/')); }

std::string protocol_of(const PortForward& f) { return f.protocol.empty() ? std::string("tcp") : f.protocol; }

PortForwardRule rule_of(const PortForward& f, const std::string& address) {
  return {address, protocol_of(f), f.host_port, f.guest_port};
}

// The set-up's error: the failing step's text as the user sees it.
tl::unexpected<Error> failure(std::string_view step, std::string text) {
  return tl::unexpected(Error(Error::Kind::NetworkError, std::move(text)).with_step(std::string(step)));
}

}  // namespace

std::string_view network_mode_name(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Tap: return "tap";
    case NetworkMode::Ovalnet: return "ovalnet";
    case NetworkMode::None: break;
  }
  return "none";
}

std::string tap_device_name(std::string_view vm_id) { return "tap-" + std::string(vm_id.substr(0, 8)); }

tl::expected<NetworkSetupResult, Error> TapBackend::setup(const NetworkSetupContext& ctx) {
  const std::string tap = tap_device_name(ctx.vm_id);
  const std::string bridge = ctx.bridge.value_or(std::string(kDefaultBridge));
  if (auto r = ops_.tap->create_tap(tap); !r) return failure("create TAP device", r.error());
  // From here on the device is ours: a failure removes it again, so that a
  // start that goes on without network leaves no device behind.
  Rollback undo;
  undo.add([&] { (void)ops_.tap->delete_tap(tap); });
  if (auto r = ops_.bridge->ensure_bridge(bridge); !r) return failure("ensure bridge", r.error());
  if (auto r = ops_.tap->attach_tap_to_bridge(tap, bridge); !r) return failure("attach TAP device", r.error());
  if (auto r = ops_.tap->set_link_up(tap); !r) return failure("set link up", r.error());
  if (!ctx.ip_address) return failure("check address", "IP address must be allocated by the manager");
  undo.dismiss();
  const std::string gateway = ctx.gateway.value_or(std::string(kBridgeGateway));
  const std::string address = guest_address(*ctx.ip_address);
  // Best effort: a forward that cannot be installed (the NAT operations
  // refuse a protocol other than tcp or udp with a warning) costs only itself.
  for (const auto& f : ctx.port_forwards) (void)ops_.nat->add_port_forward(rule_of(f, address));
  vlog::event(kTarget, vlog::Level::Info, "TAP networking configured",
              {{"tap", tap}, {"ip", *ctx.ip_address}, {"gateway", gateway}});
  NetworkSetupResult result;
  result.tap_device = tap;
  result.bridge = bridge;
  result.mac_address = ctx.mac_address;
  result.ip_address = ctx.ip_address;
  result.gateway = gateway;
  return result;
}

tl::expected<void, Error> TapBackend::teardown(const NetworkTeardownContext& ctx) {
  if (ctx.ip_address) {
    const std::string address = guest_address(*ctx.ip_address);
    for (const auto& f : ctx.port_forwards) (void)ops_.nat->remove_port_forward(rule_of(f, address));
  }
  if (ctx.delete_tap) (void)ops_.tap->delete_tap(tap_device_name(ctx.vm_id));
  return {};
}

tl::expected<NetworkSetupResult, Error> OvalnetBackend::setup(const NetworkSetupContext& ctx) {
  auto result = TapBackend(ops_).setup(ctx);
  if (!result) return result;
  result->ovalnet_peers = ctx.ovalnet_peers;
  result->ovalnet_enabled = true;
  return result;
}

tl::expected<void, Error> OvalnetBackend::teardown(const NetworkTeardownContext& ctx) {
  return TapBackend(ops_).teardown(ctx);
}

}  // namespace kavrik
