/*
 * Turns environment variables into the daemon's settings and paths. Lookups go through the
 * EnvLookup passed in, so a caller can supply a table instead of the process environment. A
 * malformed heartbeat value stops read_daemon_settings with a message, whereas env_u32 quietly
 * uses its default. The socket name from the settings and the result of home_dir are what
 * daemon_paths builds on.
 */
#include "vorn_compute_server/daemon/settings.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <limits>

namespace vorn_compute_server::daemon {

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiplication because unsigned arithmetic would wrap. For
    // 18446744073709551616 the last digit gives (max - 6) / 10 = 1844674407370955160, below the
    // 1844674407370955161 gathered so far, so it is refused; ending in 5 it passes.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

tl::expected<std::uint64_t, std::string> env_u64(const EnvLookup& env, const std::string& name,
                                                 std::uint64_t default_value) {
  auto raw = env_text(env, name);
  // Empty counts as unset here; other malformed text is an error.
  if (!raw || raw->empty()) return default_value;
  if (auto v = parse_u64_text(*raw)) return *v;
  return tl::make_unexpected(fmt::format("{} must be a valid u64, got '{}'", name, *raw));
}

std::uint32_t env_u32(const EnvLookup& env, const std::string& name, std::uint32_t default_value) {
  auto raw = env_text(env, name);
  if (!raw) return default_value;
  auto v = parse_u64_text(*raw);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return default_value;
  return static_cast<std::uint32_t>(*v);
}

tl::expected<DaemonSettings, std::string> read_daemon_settings(const EnvLookup& env) {
  DaemonSettings s;
  auto interval = env_u64(env, "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", 60);
  if (!interval) return tl::make_unexpected(interval.error());
  auto delay = env_u64(env, "VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS", 10);
  if (!delay) return tl::make_unexpected(delay.error());
  s.heartbeat_interval_secs = *interval;
  s.heartbeat_initial_delay_secs = *delay;
  if (auto explorers = env_text(env, "EXPLORER_ADDRESSES"); explorers && !explorers->empty()) {
    s.explorer_addresses = std::move(explorers);
  }
  s.ovalnet_ip = env_text(env, "OVALNET_IP").value_or("");
  s.socket_name = env_text(env, "VORN_COMPUTE_SERVER_SOCKET_NAME").value_or("vorn_compute_server.sock");
  // Checked last, so a malformed delay is reported ahead of a zero interval.
  if (s.heartbeat_interval_secs == 0) {
    return tl::make_unexpected(std::string("VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be greater than 0"));
  }
  return s;
}

std::string home_dir(const EnvLookup& env) { return env_text(env, "HOME").value_or("/root"); }

// Works on the text alone, without touching the file system: "/a/b/" gives "/a", while "/" and a
// bare "a" have no parent.
std::optional<std::string> parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // The only slash was the leading one, as in "/a", so the parent is the root.
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

DaemonPaths daemon_paths(const std::string& home, const std::string& socket_name) {
  DaemonPaths p;
  p.socket_path = home + "/vorn/var/sockets/" + socket_name;
  p.data_dir = home + "/vorn/var/compute/data";
  p.store_root = p.data_dir + "/root/cloud";
  p.socket_dir = parent_dir(p.socket_path);
  return p;
}

std::string advertise_address(const EnvLookup& env, const std::string& socket_path) {
  auto v = env_text(env, "VORN_COMPUTE_ADVERTISE_ADDRESS");
  return v && !v->empty() ? *v : socket_path;
}

PeerList ovalnet_peers(const EnvLookup& env) {
  auto v = env_text(env, "DREL_OVALNET_PEERS");
  // A value of "," is not empty, so it gives an empty list marked as not built in, with no
  // fallback.
  if (v && !v->empty()) return {split_peer_list(*v), false};
  return {split_peer_list(kBuiltinOvalnetPeers), true};
}

std::string proc_socket_path(const EnvLookup& env) {
  // An override set to "" is returned as it is, unlike an empty advertise address.
  if (auto v = env_text(env, "VORN_PROC_SOCKET")) return *v;
  return env_text(env, "HOME").value_or("/root") + "/vorn/var/sockets/vorn_proc_server.sock";
}

}  // namespace vorn_compute_server::daemon
