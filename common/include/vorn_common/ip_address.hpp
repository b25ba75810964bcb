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
// guest at: IPv6 or IPv4, and neither loopback (::1, 127.0.0.0/8),
// unspecified (::, 0.0.0.0/8), multicast (ff00::/8, 224.0.0.0/4, and the
// IPv4 broadcast 255.255.255.255), link-local (fe80::/10, 169.254.0.0/16),
// site-local (fec0::/10), IPv4-mapped (::ffff:0:0/96) nor IPv4-compatible
// (::/96), both of which would name an IPv4 host through the back door. An
// IPv6 form that carries an IPv4 address (NAT64 64:ff9b::/96, 6to4
// 2002::/16, Teredo 2001::/32 with its server and its client address) is
// usable only when what it carries is (so 64:ff9b::7f00:1 and
// 2002:7f00:1::1 are loopback). Anything else a guest could name would turn
// a ping or an SSH probe of the node onto itself or onto a neighbour.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn_common {

[[nodiscard]] std::optional<std::string> canonical_ip_address(std::string_view text);

[[nodiscard]] bool is_usable_peer_address(std::string_view text);

}  // namespace vorn_common
