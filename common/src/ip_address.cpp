#include "vorn_common/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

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

// How an IPv6 range carries an IPv4 address inside its addresses.
enum class Carries {
  Nothing,
  Last32,      // the last 32 bits (the /96 forms)
  LocalNat64,  // any layout of a translator prefix inside 64:ff9b:1::/48
  SixToFour,   // bits 16..47
  Teredo,      // the server in bits 32..63, the client inverted in the last 32
};

struct Range {
  std::string_view prefix;
  unsigned length;
  // No host may hold an address of the range: it is reserved for another
  // use, and another host could not reach a guest at it.
  bool refused;
  Carries carries;
};

// The special-purpose IPv6 ranges, after the registry of special-purpose
// addresses, with the older ranges that the registry no longer lists. The
// longest range that holds an address decides; an address in none is a
// host's. Refused are the ranges no host may hold as its own: loopback,
// unspecified, discard-only, documentation, benchmarking, the ORCHID
// identifiers (identifiers for applications, never routed as locators),
// the unassigned rest of the IETF protocol block 2001::/23 (but not its
// assignments that are globally reachable), and the deprecated or scoped
// ranges no peer can reach (IPv4-compatible, IPv4-mapped, link-local,
// site-local, multicast). Unique-local addresses stay a host's: overlays
// hand them out.
constexpr Range kRanges[] = {
    {"::", 128, true, Carries::Nothing},              // unspecified
    {"::1", 128, true, Carries::Nothing},             // loopback
    {"::", 96, true, Carries::Last32},                // IPv4-compatible (deprecated)
    {"::ffff:0:0", 96, true, Carries::Last32},        // IPv4-mapped
    {"::ffff:0:0:0", 96, false, Carries::Last32},     // IPv4-translated
    {"64:ff9b::", 96, false, Carries::Last32},        // IPv4/IPv6 translation, well-known prefix
    {"64:ff9b:1::", 48, false, Carries::LocalNat64},  // IPv4/IPv6 translation, local use
    {"100::", 64, true, Carries::Nothing},            // discard-only
    {"2001::", 23, true, Carries::Nothing},           // IETF protocol assignments
    {"2001::", 32, false, Carries::Teredo},           // Teredo
    {"2001:1::1", 128, false, Carries::Nothing},      // port control protocol anycast
    {"2001:1::2", 128, false, Carries::Nothing},      // TURN anycast
    {"2001:1::3", 128, false, Carries::Nothing},      // DNS-SD service registration anycast
    {"2001:2::", 48, true, Carries::Nothing},         // benchmarking
    {"2001:3::", 32, false, Carries::Nothing},        // AMT
    {"2001:4:112::", 48, false, Carries::Nothing},    // AS112-v6
    {"2001:10::", 28, true, Carries::Nothing},        // ORCHID (deprecated)
    {"2001:20::", 28, true, Carries::Nothing},        // ORCHIDv2
    {"2001:30::", 28, false, Carries::Nothing},       // DRIP entity tags
    {"2001:db8::", 32, true, Carries::Nothing},       // documentation
    {"2002::", 16, false, Carries::SixToFour},        // 6to4
    {"3fff::", 20, true, Carries::Nothing},           // documentation
    {"fe80::", 10, true, Carries::Nothing},           // link-local
    {"fec0::", 10, true, Carries::Nothing},           // site-local (deprecated)
    {"ff00::", 8, true, Carries::Nothing},            // multicast
};

bool in_range(const unsigned char* address, const unsigned char* prefix, unsigned length) {
  for (unsigned bit = 0; bit < length; ++bit) {
    const unsigned mask = 0x80U >> (bit % 8);
    if ((address[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

// The range that decides for `address`, or none.
const Range* range_of(const unsigned char* address) {
  struct Read {
    in6_addr prefix;
    const Range* range;
  };
  static const std::vector<Read> ranges = [] {
    std::vector<Read> out;
    for (const Range& r : kRanges) {
      Read read{};
      read.range = &r;
      // The table's own texts; a typo there leaves its row out, which the
      // table's tests would show.
      if (::inet_pton(AF_INET6, std::string(r.prefix).c_str(), &read.prefix) == 1) out.push_back(read);
    }
    return out;
  }();
  const Range* best = nullptr;
  for (const Read& r : ranges) {
    if ((best == nullptr || r.range->length > best->length) && in_range(address, r.prefix.s6_addr, r.range->length)) {
      best = r.range;
    }
  }
  return best;
}

using Ipv4 = std::array<unsigned char, 4>;

bool zero(const unsigned char* b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The IPv4 addresses an IPv6 address of `carries` may stand for.
std::vector<Ipv4> carried(const unsigned char* b, Carries carries) {
  switch (carries) {
    case Carries::Nothing: return {};
    case Carries::Last32: return {Ipv4{b[12], b[13], b[14], b[15]}};
    case Carries::SixToFour: return {Ipv4{b[2], b[3], b[4], b[5]}};
    case Carries::Teredo:
      return {Ipv4{b[4], b[5], b[6], b[7]},
              Ipv4{static_cast<unsigned char>(~b[12]), static_cast<unsigned char>(~b[13]),
                   static_cast<unsigned char>(~b[14]), static_cast<unsigned char>(~b[15])}};
    case Carries::LocalNat64: break;
  }
  // A translator's prefix inside the local-use range is 48, 56, 64 or 96
  // bits long, and the address does not say which: every layout that fits
  // (bits 64..71 zero, the bits after the IPv4 address zero) is a reading.
  std::vector<Ipv4> out = {Ipv4{b[12], b[13], b[14], b[15]}};
  if (b[8] == 0) {
    if (zero(b, 13, 16)) out.push_back(Ipv4{b[9], b[10], b[11], b[12]});
    if (zero(b, 12, 16)) out.push_back(Ipv4{b[7], b[9], b[10], b[11]});
    if (zero(b, 11, 16)) out.push_back(Ipv4{b[6], b[7], b[9], b[10]});
  }
  return out;
}

bool usable_ipv6(const unsigned char* b) {
  const Range* range = range_of(b);
  if (range == nullptr) return true;
  if (range->refused) return false;
  for (const Ipv4& v4 : carried(b, range->carries)) {
    if (!usable_ipv4(v4.data())) return false;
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

std::vector<std::string> embedded_ipv4_addresses(std::string_view text) {
  const auto p = parse(text);
  if (!p || p->family != AF_INET6) return {};
  const Range* range = range_of(p->bytes);
  if (range == nullptr) return {};
  std::vector<std::string> out;
  for (const Ipv4& v4 : carried(p->bytes, range->carries)) {
    char buffer[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, v4.data(), buffer, sizeof buffer) != nullptr) out.emplace_back(buffer);
  }
  return out;
}

}  // namespace vorn_common
