#include "vorn_common/ip_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
      {"2001:db9::1", "2001:db9::1", true},
      {"200:1:2::3", "200:1:2::3", true},
      {"10.0.0.5", "10.0.0.5", true},
      {"::1", "::1", false},                                            // loopback
      {"0:0:0:0:0:0:0:1", "::1", false},                                // loopback, written out
      {"127.0.0.1", "127.0.0.1", false},                                // loopback
      {"127.8.9.10", "127.8.9.10", false},                              // loopback
      {"::", "::", false},                                              // unspecified
      {"0.0.0.0", "0.0.0.0", false},                                    // unspecified
      {"ff02::1", "ff02::1", false},                                    // multicast
      {"224.0.0.1", "224.0.0.1", false},                                // multicast
      {"255.255.255.255", "255.255.255.255", false},                    // broadcast
      {"fe80::1", "fe80::1", false},                                    // link-local
      {"febf::1", "febf::1", false},                                    // link-local, not written "fe80"
      {"169.254.1.1", "169.254.1.1", false},                            // link-local
      {"::ffff:10.0.0.5", "::ffff:10.0.0.5", false},                    // IPv4-mapped
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", false},                  // IPv4-mapped loopback
      {"::127.0.0.1", "::127.0.0.1", false},                            // IPv4-compatible loopback
      {"::10.0.0.5", "::10.0.0.5", false},                              // IPv4-compatible, deprecated
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1", false},                    // NAT64 of loopback
      {"64:ff9b::a9fe:101", "64:ff9b::a9fe:101", false},                // NAT64 of link-local
      {"64:ff9b::a00:5", "64:ff9b::a00:5", true},                       // NAT64 of 10.0.0.5
      {"2002:7f00:1::1", "2002:7f00:1::1", false},                      // 6to4 of loopback
      {"2002:e000:1::1", "2002:e000:1::1", false},                      // 6to4 of multicast
      {"2002:a00:5::1", "2002:a00:5::1", true},                         // 6to4 of 10.0.0.5
      {"2001:0:7f00:1::1", "2001:0:7f00:1::1", false},                  // Teredo, loopback server
      {"2001:0:a00:5::80ff:fffe", "2001:0:a00:5::80ff:fffe", false},    // Teredo, loopback client
      {"2001:0:a00:5::f5ff:fffa", "2001:0:a00:5::f5ff:fffa", true},     // Teredo, 10.0.0.5 both
      {"fec0::1", "fec0::1", false},                                    // site-local
      {"feff::1", "feff::1", false},                                    // site-local, not written "fec0"
      {"::ffff:0:7f00:1", "::ffff:0:7f00:1", false},                    // IPv4-translated loopback
      {"::ffff:0:a9fe:101", "::ffff:0:a9fe:101", false},                // IPv4-translated link-local
      {"::ffff:0:a00:5", "::ffff:0:a00:5", true},                       // IPv4-translated 10.0.0.5
      {"64:ff9b:1::7f00:1", "64:ff9b:1::7f00:1", false},                // local-use NAT64 of loopback
      {"64:ff9b:1:0:7f:0:100:0", "64:ff9b:1:0:7f:0:100:0", false},      // ... in its /64 layout
      {"64:ff9b:1::a00:5", "64:ff9b:1::a00:5", true},                   // local-use NAT64 of 10.0.0.5
      {"100::1", "100::1", false},                                      // discard-only
      {"100::ffff:ffff:ffff:ffff", "100::ffff:ffff:ffff:ffff", false},  // discard-only, its last
      {"2001:db8:aa::fe", "2001:db8:aa::fe", false},                    // documentation
      {"2001:db8::1", "2001:db8::1", false},                            // documentation
      {"3fff::1", "3fff::1", false},                                    // documentation
      {"3fff:fff:ffff::1", "3fff:fff:ffff::1", false},                  // documentation, its last /36
      {"3fff:1000::1", "3fff:1000::1", true},                           // just past it
      {"2001:2::1", "2001:2::1", false},                                // benchmarking
      {"2001:10::1", "2001:10::1", false},                              // ORCHID
      {"2001:20::1", "2001:20::1", false},                              // ORCHIDv2
      {"2001:2f:ffff::1", "2001:2f:ffff::1", false},                    // ORCHIDv2, its last
      {"2001:5::1", "2001:5::1", false},                                // IETF protocol block, unassigned
      {"2001:1ff::1", "2001:1ff::1", false},                            // IETF protocol block, its last
      {"2001:1::4", "2001:1::4", false},                                // IETF protocol block, unassigned
      {"2001:200::1", "2001:200::1", true},                             // just past it
      {"2001:1::1", "2001:1::1", true},                                 // port control protocol anycast
      {"2001:1::2", "2001:1::2", true},                                 // TURN anycast
      {"2001:1::3", "2001:1::3", true},                                 // DNS-SD registration anycast
      {"2001:3::1", "2001:3::1", true},                                 // AMT
      {"2001:4:112::1", "2001:4:112::1", true},                         // AS112-v6
      {"2001:30::1", "2001:30::1", true},                               // DRIP entity tags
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

// The IPv4 addresses that an IPv6 form carries, as the rule above reads them.
TEST(IpAddress, EmbeddedIpv4Addresses) {
  struct Case {
    std::string address;
    std::vector<std::string> carried;
  };
  const Case cases[] = {
      {"2002:a14:1e28::1", {"10.20.30.40"}},                                               // 6to4
      {"64:ff9b::a14:1e28", {"10.20.30.40"}},                                              // NAT64
      {"::ffff:0:a14:1e28", {"10.20.30.40"}},                                              // IPv4-translated
      {"::ffff:10.20.30.40", {"10.20.30.40"}},                                             // IPv4-mapped
      {"::10.20.30.40", {"10.20.30.40"}},                                                  // IPv4-compatible
      {"2001:0:a14:1e28::f5ff:fffa", {"10.20.30.40", "10.0.0.5"}},                         // Teredo: server, client
      {"64:ff9b:1::a14:1e28", {"10.20.30.40"}},                                            // local use, /96 only
      {"64:ff9b:1:0:a:1400:1e28:0", {"30.40.0.0"}},                                        // no other layout fits
      {"64:ff9b:1:0:a:141e:2800:0", {"40.0.0.0", "10.20.30.40"}},                          // /96 and /64
      {"64:ff9b:1:a14:1e:2800::", {"0.0.0.0", "30.40.0.0", "20.30.40.0", "10.20.30.40"}},  // every layout
      {"fd00::a14:1e28", {}},
      {"2001:db8::a14:1e28", {}},
      {"10.20.30.40", {}},
      {"not an address", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(embedded_ipv4_addresses(c.address), c.carried) << c.address;
}

}  // namespace
}  // namespace vorn_common
