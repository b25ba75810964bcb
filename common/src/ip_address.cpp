#include "vorn_common/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <initializer_list>

namespace vorn_common {
namespace {

// An address read from `text`: its family and its bytes in network order.
struct Parsed {
  int family = 0;
  unsigned char bytes[sizeof(in6_addr)] = {};
};

std::optional<Parsed> parse(std::string_view text) {
  // inet_pton reads a C string: a NUL would hide whatever follows it.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  Parsed p;
  for (const int family : {AF_INET6, AF_INET}) {
    if (::inet_pton(family, s.c_str(), p.bytes) == 1) {
      p.family = family;
      return p;
    }
  }
  return std::nullopt;
}

bool usable_ipv4(const unsigned char* b) {
  if (b[0] == 0 || b[0] == 127) return false;                          // this network, loopback
  if (b[0] >= 224 && b[0] <= 239) return false;                        // multicast
  if (b[0] == 169 && b[1] == 254) return false;                        // link-local
  return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);  // broadcast
}

bool starts_with(const unsigned char* b, std::initializer_list<unsigned char> prefix) {
  std::size_t i = 0;
  for (const unsigned char c : prefix) {
    if (b[i++] != c) return false;
  }
  return true;
}

bool usable_ipv6(const unsigned char* b) {
  in6_addr a{};
  for (std::size_t i = 0; i < sizeof a.s6_addr; ++i) a.s6_addr[i] = b[i];
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
      IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_SITELOCAL(&a)) {
    return false;
  }
  // ::/96, IPv4-compatible (deprecated): ::127.0.0.1 is loopback by another name.
  if (starts_with(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return false;
  // Forms that carry an IPv4 address inside: judged by that address.
  if (starts_with(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return usable_ipv4(b + 12);  // NAT64
  if (starts_with(b, {0x20, 0x02})) return usable_ipv4(b + 2);                                       // 6to4
  if (starts_with(b, {0x20, 0x01, 0x00, 0x00})) {
    // Teredo: the server's address, and the client's with every bit flipped.
    const unsigned char client[4] = {static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                                     static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])};
    return usable_ipv4(b + 4) && usable_ipv4(client);
  }
  return true;
}

}  // namespace

std::optional<std::string> canonical_ip_address(std::string_view text) {
  const auto p = parse(text);
  if (!p) return std::nullopt;
  char out[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(p->family, p->bytes, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

bool is_usable_peer_address(std::string_view text) {
  const auto p = parse(text);
  if (!p) return false;
  return p->family == AF_INET6 ? usable_ipv6(p->bytes) : usable_ipv4(p->bytes);
}

}  // namespace vorn_common
