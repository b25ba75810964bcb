// DNS servers for the guest, read from the host's resolver files.
#include "kavrik/vm/start.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/text.hpp>
#include <vorn_common/utf8.hpp>

#include <arpa/inet.h>

#include <algorithm>

namespace kavrik {
namespace {

using vorn_common::text::split_lines;
using vorn_common::text::split_words;
using vorn_common::text::trim_ascii;

// True for loopback and unspecified addresses, which inside a guest would point at the guest
// itself or at no server. Text that parses as neither family, such as fe80::1%eth0, returns false
// and is therefore kept.
bool is_skipped_nameserver(const std::string& candidate) {
  in_addr v4{};
  if (::inet_pton(AF_INET, candidate.c_str(), &v4) == 1) {
    const auto host = ntohl(v4.s_addr);
    return (host >> 24) == 127 || host == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, candidate.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

std::vector<std::string> parse_dns_servers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  for (const auto raw : split_lines(resolv_conf)) {
    const auto line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto words = split_words(line);
    if (words.size() < 2 || words[0] != "nameserver") continue;
    std::string candidate(words[1]);
    if (is_skipped_nameserver(candidate)) continue;
    // Duplicates are compared as text, so two spellings of one IPv6 address both stay; file order
    // is kept.
    if (std::find(servers.begin(), servers.end(), candidate) != servers.end()) continue;
    servers.push_back(std::move(candidate));
  }
  return servers;
}

// Sources are tried in order and never merged: one that is unreadable, not UTF-8 or lists only
// skipped addresses gives way to the next.
std::vector<std::string> read_dns_servers(const std::vector<std::filesystem::path>& sources) {
  for (const auto& source : sources) {
    const auto text = vorn_common::read_file(source);
    if (!text || !vorn_common::utf8::is_valid(*text)) continue;
    auto servers = parse_dns_servers(*text);
    if (!servers.empty()) return servers;
  }
  return {};
}

}  // namespace kavrik
