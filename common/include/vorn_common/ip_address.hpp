// IP addresses in text form, and the check of an address that a guest claims
// for itself before the node stores or uses it.
//
// `canonical_ip_address`: the usual text form (as inet_ntop writes it) of an
// IPv6 or IPv4 address written in text form (inet_pton's rules, applied to
// the whole text: a NUL, white space or anything after the address fails);
// none for any other text. Two texts name one address exactly when their
// canonical forms are equal.
//
// `is_usable_peer_address`: true for an address another host can reach the
// guest at, judged by one table of IPv6 ranges (ip_address.cpp). IPv4:
// neither this network (0.0.0.0/8), loopback (127.0.0.0/8), multicast
// (224.0.0.0/4), link-local (169.254.0.0/16) nor the broadcast
// 255.255.255.255. IPv6: in none of the special-purpose ranges that no host
// may hold (loopback ::1, unspecified ::, IPv4-compatible ::/96, IPv4-mapped
// ::ffff:0:0/96, discard-only 100::/64, the IETF protocol block 2001::/23
// apart from its globally reachable assignments, benchmarking 2001:2::/48,
// ORCHID 2001:10::/28 and 2001:20::/28, documentation 2001:db8::/32 and
// 3fff::/20, link-local fe80::/10, site-local fec0::/10, multicast
// ff00::/8); and a form that carries an IPv4 address (IPv4-translated
// ::ffff:0:0:0/96, NAT64 64:ff9b::/96 and the local-use 64:ff9b:1::/48 in
// each layout that fits, 6to4 2002::/16, Teredo 2001::/32 with its server
// and its client) is usable only when every IPv4 address it carries is (so
// 64:ff9b:1::7f00:1 and 2002:7f00:1::1 are loopback). Anything else a guest
// could name would turn a ping or an SSH probe of the node onto itself or
// onto a neighbour, or name no host at all.
//
// `embedded_ipv4_addresses`: the IPv4 addresses (canonical texts) that an
// IPv6 address carries by the form of its range, as the usable-address rule
// reads them, so that a caller can judge them against addresses of its own;
// empty for an address of no such form and for text that is no address.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common {

[[nodiscard]] std::optional<std::string> canonical_ip_address(std::string_view text);

[[nodiscard]] bool is_usable_peer_address(std::string_view text);

[[nodiscard]] std::vector<std::string> embedded_ipv4_addresses(std::string_view text);

}  // namespace vorn_common
