// The pieces of VM start (`VmManager::start`, manager.hpp) that stand on
// their own: reading DNS servers for the guest, reading the guest's overlay
// address out of the two probe commands' output, and releasing the virtiofs
// shares of a VM's extra mounts.
//
// DNS: the first source file that names at least one usable "nameserver"
// gives the list (loopback, 0.0.0.0 and :: skipped, duplicates dropped, the
// written form kept, also for host names); unreadable files are skipped.
//
// Probe output: an address is taken only when it is a valid IPv6 address
// that is not link-local (fe80::/10 written as "fe80..."), and is returned in
// its standard compressed form, so that guest output can never put anything
// else into the VM's state.
//
// Mount shares: each extra mount i of a VM is an overlay on
// "<vm_dir>/mount-<i>/storage/overlay/merged" served by its own virtiofsd on
// "<vm_dir>/mount-<i>/storage/virtiofsd.sock". They are recorded nowhere, so
// `release_mount_shares` finds them by those paths: every virtiofsd whose
// command line serves one of those sockets is killed, then each overlay is
// unmounted lazily (WARN "Failed to unmount mount share during cleanup" with
// `path` and `error` when a mounted one cannot be). Start calls it before it
// prepares the mounts and on its failure paths; stop, removal and the
// liveness pass call it with the storage clean-up. Never fails.
//
// Blocking (files, /proc, system calls); thread-safe.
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

void release_mount_shares(const std::filesystem::path& vm_dir);

}  // namespace kavrik
