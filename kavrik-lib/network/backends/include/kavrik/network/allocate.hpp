// Guest addresses on the host bridge's subnet 192.168.200.0/24.
//
// No table is kept: the addresses in use are those of the other VMs whose
// status is created or running, or whose start is under way (`launching`:
// such a VM may run whatever its status says), read from their runtime
// states (the saved network state's address, else the configured one). `allocate_guest_ip`
// gives the VM its previous address when no such VM holds it, else the
// lowest free one from .2 to .254, as "192.168.200.<n>/24". Errors
// (`NetworkError`): "bridge subnet exhausted: no free IPv4 addresses
// available"; and, first, "TAP device <name> is in use by VM <other id>,
// whose id begins with the same 8 characters" when such a VM would share this VM's TAP device name (two such VMs would
// take over each other's device).
//
// The caller holds the ".network-allocation" lock and has just reloaded the
// states (Part of the VM start). Pure functions; thread-safe.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace kavrik {

using RuntimeStateMap = std::unordered_map<std::string, RuntimeState>;

[[nodiscard]] std::optional<std::uint16_t> parse_bridge_host_number(const RuntimeState& state);

[[nodiscard]] tl::expected<std::string, Error> allocate_guest_ip(const RuntimeStateMap& states,
                                                                 const RuntimeState& current);

// The id of a VM holding an address (see above) other than `current` whose TAP device
// name equals `current`'s, if any.
[[nodiscard]] std::optional<std::string> find_tap_name_clash(const RuntimeStateMap& states,
                                                             const RuntimeState& current);

}  // namespace kavrik
