/*
 * Chooses a guest's address by working out afresh, on each call, which host numbers other VMs
 * hold, and refuses first if the TAP device name is taken. The clash search and the address scan
 * share one rule for which VMs count, and both skip the VM being started by its id. Addresses are
 * compared as bare host numbers, so the prefix length plays no part, and the text form is built
 * again only for the result.
 */
#include "kavrik/network/allocate.hpp"

#include "kavrik/network/backend.hpp"

#include <set>
#include <string_view>

namespace kavrik {
namespace {

// The trailing dot is part of the match: without it "192.168.2005.1" would pass as a subnet
// address.
constexpr std::string_view kSubnetPrefix = "192.168.200.";

// A start records its mark before it takes an address, and the address
// before the backend puts it on the host: while the mark stands the VM may
// run on that address, whatever its status still says.
bool holds_address(const RuntimeState& state) {
  return state.status == VmStatus::Created || state.status == VmStatus::Running || state.launching;
}

}  // namespace

std::optional<std::uint16_t> parse_bridge_host_number(const RuntimeState& state) {
  std::optional<std::string> known;
  if (state.network_state && state.network_state->ip_address) {
    known = state.network_state->ip_address;
  } else {
    known = state.vm_config.network.ip_address;
  }
  if (!known) return std::nullopt;
  std::string_view text = *known;
  text = text.substr(0, text.find('/'));
  if (text.substr(0, kSubnetPrefix.size()) != kSubnetPrefix) return std::nullopt;
  text.remove_prefix(kSubnetPrefix.size());
  text = text.substr(0, text.find('.'));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps `value` at or below 655359, so a long run of digits cannot
    // wrap around.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> find_tap_name_clash(const RuntimeStateMap& states, const RuntimeState& current) {
  const std::string tap = tap_device_name(current.id);
  for (const auto& [id, other] : states) {
    if (other.id == current.id || !holds_address(other)) continue;
    if (tap_device_name(other.id) == tap) return other.id;
  }
  return std::nullopt;
}

tl::expected<std::string, Error> allocate_guest_ip(const RuntimeStateMap& states, const RuntimeState& current) {
  if (auto other = find_tap_name_clash(states, current)) {
    return tl::unexpected(Error(Error::Kind::NetworkError, "TAP device " + tap_device_name(current.id) +
                                                               " is in use by VM " + *other +
                                                               ", whose id begins with the same 8 characters"));
  }
  std::set<std::uint16_t> taken;
  for (const auto& [id, state] : states) {
    if (state.id == current.id || !holds_address(state)) continue;
    if (auto n = parse_bridge_host_number(state)) taken.insert(*n);
  }
  // .1 is the bridge's own address, the guests' default gateway.
  taken.insert(1);
  std::optional<std::uint16_t> chosen;
  // For a VM with no saved address this is the configured one, so a configured address is honoured
  // while free and otherwise replaced without an error.
  if (auto own = parse_bridge_host_number(current); own && !taken.count(*own)) chosen = own;
  for (std::uint16_t n = 2; !chosen && n <= 254; ++n) {
    if (!taken.count(n)) chosen = n;
  }
  if (!chosen) {
    return tl::unexpected(
        Error(Error::Kind::NetworkError, "bridge subnet exhausted: no free IPv4 addresses available"));
  }
  return std::string(kSubnetPrefix) + std::to_string(*chosen) + "/24";
}

}  // namespace kavrik
