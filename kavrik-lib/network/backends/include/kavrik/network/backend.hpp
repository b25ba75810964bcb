// Network backends: what gives one VM its host network before the
// hypervisor starts and takes it away when the VM stops.
//
// `TapBackend` (mode tap): a TAP device "tap-" + the first 8 characters of
// the VM id, on the host bridge (`kavrik0` unless the context names one),
// NAT through the host and the VM's port forwards. `OvalnetBackend` (mode
// ovalnet): the same, and the result also carries the overlay peers and
// `ovalnet_enabled` = true. Both do their host work through `HostNetworkOps`.
//
// Setup errors are `NetworkError`s naming the failing step, with that step's
// text or "IP address must be allocated by the manager". A setup that fails after its TAP device was created
// deletes the device again, so a failed start leaves no device behind. Port
// forwards are best effort and never fail setup: one whose protocol is
// neither tcp nor udp (an empty protocol means "tcp") is skipped with a
// warning of the NAT operations, and the others are installed. Teardown
// removes the forwards (only when the context has the guest's address) and
// the TAP device, and never fails.
//
// Blocking: each operation runs its host commands one after another on the
// calling thread. A backend object holds only its ops and is used for one
// setup or one teardown; no locks (the caller holds ".network-allocation"
// around allocation and setup).
#pragma once

#include "kavrik/network/host_ops.hpp"
#include "kavrik/error.hpp"
#include "kavrik/vm/config.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

inline constexpr std::string_view kDefaultBridge = "kavrik0";
inline constexpr std::string_view kBridgeGateway = "192.168.200.1";

struct NetworkSetupContext {
  std::string vm_id;
  std::string mode;
  std::filesystem::path dir;
  std::vector<PortForward> port_forwards;
  std::vector<std::string> ovalnet_peers;
  std::optional<std::string> mac_address;
  std::optional<std::string> ip_address;  // with "/24"
  std::optional<std::string> gateway;
  std::optional<std::string> bridge;
};

struct NetworkTeardownContext {
  std::string vm_id;
  std::vector<PortForward> port_forwards;
  std::optional<std::string> ip_address;
  // False when the TAP device's name belongs to another live VM whose id
  // shares the first 8 characters: its device must stay.
  bool delete_tap = true;
};

// What a backend set up is the VM's network state as the runtime state
// records it; the overlay address and health are found later and stay empty.
using NetworkSetupResult = NetworkState;

class NetworkBackend {
 public:
  virtual ~NetworkBackend() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual tl::expected<NetworkSetupResult, Error> setup(const NetworkSetupContext& ctx) = 0;
  virtual tl::expected<void, Error> teardown(const NetworkTeardownContext& ctx) = 0;
};

class TapBackend final : public NetworkBackend {
 public:
  explicit TapBackend(HostNetworkOps ops) : ops_(std::move(ops)) {}
  [[nodiscard]] std::string_view name() const override { return "tap"; }
  tl::expected<NetworkSetupResult, Error> setup(const NetworkSetupContext& ctx) override;
  tl::expected<void, Error> teardown(const NetworkTeardownContext& ctx) override;

 private:
  HostNetworkOps ops_;
};

class OvalnetBackend final : public NetworkBackend {
 public:
  explicit OvalnetBackend(HostNetworkOps ops) : ops_(std::move(ops)) {}
  [[nodiscard]] std::string_view name() const override { return "ovalnet"; }
  tl::expected<NetworkSetupResult, Error> setup(const NetworkSetupContext& ctx) override;
  tl::expected<void, Error> teardown(const NetworkTeardownContext& ctx) override;

 private:
  HostNetworkOps ops_;
};

// "tap", "ovalnet" or "none".
[[nodiscard]] std::string_view network_mode_name(NetworkMode mode);

// "tap-" followed by the first 8 characters of the id (the whole id when shorter).
[[nodiscard]] std::string tap_device_name(std::string_view vm_id);

}  // namespace kavrik
