// The guest's overlay address, read out of the two probe commands' output.
#include "kavrik/vm/start.hpp"

#include <vorn_common/ip_address.hpp>
#include <vorn_common/text.hpp>

#include <arpa/inet.h>

#include <cstdint>

namespace kavrik {
namespace {

using vorn_common::text::split_lines;
using vorn_common::text::split_words;
using vorn_common::text::trim_ascii;

// The compressed text of an address the guest may be reached at, or
// nothing: the guest names it, and it becomes the VM's recorded address.
std::optional<std::string> usable_ipv6(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::nullopt;
  std::string out(text);
  if (!vorn_common::is_usable_peer_address(out)) return std::nullopt;
  return out;
}

// Four hexadecimal digits as one 16-bit group; a group with any other
// character counts as 0. `ascii` turns false on a byte of 0x80 or above.
unsigned hex_group(std::string_view digits, bool& ascii) {
  unsigned value = 0;
  bool hex = true;
  for (const char c : digits) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) ascii = false;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) hex = false;
    value = value * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
  }
  return hex ? value : 0;
}

}  // namespace

std::optional<std::string> parse_ip_addr_probe(std::string_view output) {
  for (const auto line : split_lines(output)) {
    const auto at = line.find("inet6 ");
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + 6);
    rest = trim_ascii(rest.substr(0, rest.find('/')));
    const std::string candidate(rest);
    in6_addr address{};
    if (::inet_pton(AF_INET6, candidate.c_str(), &address) != 1) continue;
    if (auto usable = usable_ipv6(address)) return usable;
  }
  return std::nullopt;
}

std::optional<std::string> parse_if_inet6_probe(std::string_view output) {
  for (const auto line : split_lines(output)) {
    const auto fields = split_words(line);
    if (fields.size() < 6 || fields[5] != "ovalnet" || fields[0].size() != 32) continue;
    in6_addr address{};
    bool ascii = true;
    for (int group = 0; group < 8; ++group) {
      const unsigned value = hex_group(fields[0].substr(static_cast<std::size_t>(group) * 4, 4), ascii);
      address.s6_addr[group * 2] = static_cast<std::uint8_t>(value >> 8);
      address.s6_addr[group * 2 + 1] = static_cast<std::uint8_t>(value & 0xff);
    }
    if (!ascii) continue;
    if (auto usable = usable_ipv6(address)) return usable;
  }
  return std::nullopt;
}

}  // namespace kavrik
