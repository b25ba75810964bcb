#include "vorn_common/ip_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn_common {
namespace {

// Addresses a guest might claim for itself.
TEST(IpAddress, ClaimedAddresses) {
  struct Case {
    std::string claim;
    std::optional<std::string> canonical;
    bool usable;
  };
  const Case cases[] = {
      {"fd00:1::5", "fd00:1::5", true},
      {"FD00:0:0:0:0:0:0:7", "fd00::7", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"10.0.0.5", "10.0.0.5", true},
      {"::1", "::1", false},                                          // loopback
      {"0:0:0:0:0:0:0:1", "::1", false},                              // loopback, written out
      {"127.0.0.1", "127.0.0.1", false},                              // loopback
      {"127.8.9.10", "127.8.9.10", false},                            // loopback
      {"::", "::", false},                                            // unspecified
      {"0.0.0.0", "0.0.0.0", false},                                  // unspecified
      {"ff02::1", "ff02::1", false},                                  // multicast
      {"224.0.0.1", "224.0.0.1", false},                              // multicast
      {"255.255.255.255", "255.255.255.255", false},                  // broadcast
      {"fe80::1", "fe80::1", false},                                  // link-local
      {"febf::1", "febf::1", false},                                  // link-local, not written "fe80"
      {"169.254.1.1", "169.254.1.1", false},                          // link-local
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5", false},                  // IPv4-mapped
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},                // IPv4-mapped loopback
      {"::127.0.0.1", "::127.0.0.1", false},                          // IPv4-compatible loopback
      {"::10.0.0.5", "::10.0.0.5", false},                            // IPv4-compatible, deprecated
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1", false},                  // NAT64 of loopback
      {"64:ff9b::a9fe:101", "64:ff9b::a9fe:101", false},              // NAT64 of link-local
      {"64:ff9b::a00:5", "64:ff9b::a00:5", true},                     // NAT64 of 10.0.0.5
      {"2002:7f00:1::1", "2002:7f00:1::1", false},                    // 6to4 of loopback
      {"2002:e000:1::1", "2002:e000:1::1", false},                    // 6to4 of multicast
      {"2002:a00:5::1", "2002:a00:5::1", true},                       // 6to4 of 10.0.0.5
      {"2001:0:7f00:1::1", "2001:0:7f00:1::1", false},                // Teredo, loopback server
      {"2001:0:a00:5::80ff:fffe", "2001:0:a00:5::80ff:fffe", false},  // Teredo, loopback client
      {"2001:0:a00:5::f5ff:fffa", "2001:0:a00:5::f5ff:fffa", true},   // Teredo, 10.0.0.5 both
      {"fec0::1", "fec0::1", false},                                  // site-local
      {"feff::1", "feff::1", false},                                  // site-local, not written "fec0"
      {"fd00::1 ", std::nullopt, false},
      {"fd00::1/64", std::nullopt, false},
      {"fd00::1;reboot", std::nullopt, false},
      {std::string("fd00::1\0::2", 11), std::nullopt, false},
      {"host.example", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_ip_address(c.claim), c.canonical) << c.claim;
    EXPECT_EQ(is_usable_peer_address(c.claim), c.usable) << c.claim;
  }
}

}  // namespace
}  // namespace vorn_common
