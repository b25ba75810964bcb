// The host side of VM networking: the host bridge with its address and NAT,
// each VM's TAP device, and port forwards from host ports to guest ports.
//
// Everything is done by running `ip`, `iptables` and `sh` with explicit
// argument lists through a `CommandRunner` (kavrik/utils/command.hpp), so
// tests can record the exact lists; with `TapLinks::Kernel`, a TAP device is
// made, put on its bridge and raised by the kernel's own calls instead (what
// `ip` would do, three processes fewer per VM start). Two failure policies:
// the steps that create and raise a TAP device or the bridge stop the caller
// ("ip <args joined by spaces> failed: <stderr>", or for a kernel call
// "<step> <device>: <error>"); every other command is best effort (a DEBUG
// line, and the operation succeeds).
//
// `LocalNetwork` holds only its runner and its `TapLinks`;
// `local_network_ops` hands one instance out through the three interfaces.
// Fixed values: the bridge address 192.168.200.1/24, the NAT subnet
// 192.168.200.0/24.
//
// A port-forward protocol other than "tcp" or "udp" is refused: no command
// runs for it (WARN, target kavrik_lib::network::local::nat), so no outside
// text reaches iptables where it could read it as an option.
//
// Blocking: each operation runs its commands one after another on the
// calling thread. No state in the process; concurrent calls do not interfere
// here, but two `ensure_nat_rules` at the same moment may both add a rule.
#pragma once

#include "kavrik/utils/command.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

inline constexpr std::string_view kBridgeAddress = "192.168.200.1/24";
inline constexpr std::string_view kBridgeSubnet = "192.168.200.0/24";

struct PortForwardRule {
  std::string ip_address;  // the guest's IPv4 address, no prefix length
  std::string protocol;    // "tcp" or "udp"
  std::uint16_t host_port = 0;
  std::uint16_t guest_port = 0;
};

// Success, or the failing step's message.
using NetResult = tl::expected<void, std::string>;

class BridgeOps {
 public:
  virtual ~BridgeOps() = default;
  // Probes the bridge; only when it is missing: creates and raises it, adds
  // the address, switches forwarding on and ensures the NAT rules. A device
  // of that name that the kernel of the caller's network namespace (asked
  // over netlink, never through /sys/class/net, which may show another
  // namespace's devices) says is no bridge is refused ("host network device
  // <name> is not a bridge; it is left alone"), as is one it cannot describe
  // ("cannot tell whether host network device <name> is a bridge: <why>").
  [[nodiscard]] virtual NetResult ensure_bridge(std::string_view bridge) = 0;
  // The interfaces attached to the bridge, in `ip`'s order; empty when `ip`
  // fails (for example for a missing bridge).
  [[nodiscard]] virtual tl::expected<std::vector<std::string>, std::string> list_bridge_members(
      std::string_view bridge) = 0;
};

class TapOps {
 public:
  virtual ~TapOps() = default;
  [[nodiscard]] virtual NetResult create_tap(std::string_view tap) = 0;
  [[nodiscard]] virtual NetResult attach_tap_to_bridge(std::string_view tap, std::string_view bridge) = 0;
  [[nodiscard]] virtual NetResult set_link_up(std::string_view device) = 0;
  // Best effort; always succeeds.
  virtual NetResult delete_tap(std::string_view tap) = 0;
};

class NatOps {
 public:
  virtual ~NatOps() = default;
  // Best effort; always succeeds.
  virtual NetResult add_port_forward(const PortForwardRule& rule) = 0;
  virtual NetResult remove_port_forward(const PortForwardRule& rule) = 0;
};

struct HostNetworkOps {
  std::shared_ptr<BridgeOps> bridge;
  std::shared_ptr<TapOps> tap;
  std::shared_ptr<NatOps> nat;
};

// How a TAP device is made, put on its bridge and raised.
enum class TapLinks {
  Programs,  // `ip` runs through the runner
  Kernel,    // the tun device's and the bridge's own calls
};

class LocalNetwork final : public BridgeOps, public TapOps, public NatOps {
 public:
  explicit LocalNetwork(CommandRunner& runner = system_command_runner(), TapLinks links = TapLinks::Programs)
      : runner_(&runner), links_(links) {}

  NetResult ensure_bridge(std::string_view bridge) override;
  tl::expected<std::vector<std::string>, std::string> list_bridge_members(std::string_view bridge) override;
  NetResult create_tap(std::string_view tap) override;
  NetResult attach_tap_to_bridge(std::string_view tap, std::string_view bridge) override;
  NetResult set_link_up(std::string_view device) override;
  NetResult delete_tap(std::string_view tap) override;
  NetResult add_port_forward(const PortForwardRule& rule) override;
  NetResult remove_port_forward(const PortForwardRule& rule) override;

  // Steps of `ensure_bridge`, exposed for tests: route_localnet, the
  // MASQUERADE rule when its check fails, the two FORWARD rules.
  void ensure_nat_rules(std::string_view bridge);
  void ensure_forward_rule(const std::vector<std::string>& rule);
  // `ip` with the arguments; the error text of a failing run as above.
  [[nodiscard]] NetResult run_ip(const std::vector<std::string>& args);

 private:
  [[nodiscard]] static NetResult create_tap_in_kernel(std::string_view tap);
  [[nodiscard]] static NetResult attach_in_kernel(std::string_view tap, std::string_view bridge);
  [[nodiscard]] static NetResult raise_in_kernel(std::string_view device);

  CommandRunner* runner_;
  TapLinks links_;
};

// One `LocalNetwork` behind all three handles. The runner must outlive it.
[[nodiscard]] HostNetworkOps local_network_ops(CommandRunner& runner = system_command_runner(),
                                               TapLinks links = TapLinks::Programs);

// "tcp" or "udp".
[[nodiscard]] bool is_port_forward_protocol(std::string_view protocol);

// The members in `ip link show master <bridge>` output: lines whose first
// word ends with ':' and that have a second word, which is the member with
// its trailing ':' removed.
[[nodiscard]] std::vector<std::string> parse_bridge_members(std::string_view ip_output);

}  // namespace kavrik
