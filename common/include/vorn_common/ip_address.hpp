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
// IPv4 broadcast 255.255.255.255), link-local (fe80::/10, 169.254.0.0/16)
// nor IPv4-mapped (::ffff:0:0/96, which would name an IPv4 host through the
// back door). Anything else a guest could name would turn a ping or an SSH
// probe of the node onto itself or onto a neighbour.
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
