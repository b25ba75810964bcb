// The pieces of VM start (`VmManager::start`, manager.hpp) that stand on
// their own: reading DNS servers for the guest and reading the guest's
// overlay address out of the two probe commands' output.
//
// DNS: the first source file that names at least one usable "nameserver"
// gives the list (loopback, 0.0.0.0 and :: skipped, duplicates dropped, the
// written form kept, also for host names); unreadable files are skipped.
//
// Probe output: an address is taken only when it is a valid IPv6 address
// that another host can reach the guest at (not loopback, unspecified,
// multicast, link-local, IPv4-mapped nor in a special-purpose range no host
// may hold: vorn_common::is_usable_peer_address), and is returned in its
// standard compressed form, so that guest output can never put anything
// else into the VM's state; the first such line wins.
//
// Pure functions but `read_dns_servers` (files); thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

[[nodiscard]] std::vector<std::string> parse_dns_servers(std::string_view resolv_conf);
[[nodiscard]] std::vector<std::string> read_dns_servers(const std::vector<std::filesystem::path>& sources);

// From "ip -6 -o addr show dev ovalnet scope global".
[[nodiscard]] std::optional<std::string> parse_ip_addr_probe(std::string_view output);
// From "cat /proc/net/if_inet6".
[[nodiscard]] std::optional<std::string> parse_if_inet6_probe(std::string_view output);

}  // namespace kavrik
