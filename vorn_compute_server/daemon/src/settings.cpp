#include "vorn_compute_server/daemon/settings.hpp"

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <limits>

namespace vorn_compute_server::daemon {

// Placeholder addresses from the documentation ranges: an operator sets the
// real bootstrap peers of the overlay network with DREL_OVALNET_PEERS.
const std::string_view kBuiltinOvalnetPeers =
    "tcp://198.51.100.11:9651,tcp://198.51.100.12:9651,tcp://198.51.100.13:9651,"
    "tcp://198.51.100.14:9651,tcp://198.51.100.15:9651,tcp://203.0.113.21:9651,"
    "tcp://203.0.113.22:9651,tcp://203.0.113.23:9651,tcp://203.0.113.24:9651,"
    "tcp://203.0.113.25:9651";

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

tl::expected<std::uint64_t, std::string> env_u64(const EnvLookup& env, const std::string& name,
                                                 std::uint64_t default_value) {
  auto raw = env_text(env, name);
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
  if (s.heartbeat_interval_secs == 0) {
    return tl::make_unexpected(std::string("VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be greater than 0"));
  }
  return s;
}

std::string home_dir(const EnvLookup& env) { return env_text(env, "HOME").value_or("/root"); }

std::optional<std::string> parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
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

std::vector<std::string> split_peer_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

PeerList ovalnet_peers(const EnvLookup& env) {
  auto v = env_text(env, "DREL_OVALNET_PEERS");
  if (v && !v->empty()) return {split_peer_list(*v), false};
  return {split_peer_list(kBuiltinOvalnetPeers), true};
}

namespace {

class SystemUsers final : public UserDatabase {
 public:
  std::optional<std::string> home_of_user(const std::string& name) const override {
    return lookup([&](passwd* pw, char* buf, std::size_t len, passwd** res) {
      return ::getpwnam_r(name.c_str(), pw, buf, len, res);
    });
  }
  std::optional<std::string> home_of_current_user() const override {
    const uid_t uid = ::getuid();
    return lookup([&](passwd* pw, char* buf, std::size_t len, passwd** res) {
      return ::getpwuid_r(uid, pw, buf, len, res);
    });
  }

 private:
  template <class F>
  static std::optional<std::string> lookup(F&& query) {
    std::vector<char> buf(4096);
    for (;;) {
      passwd pw{};
      passwd* res = nullptr;
      int rc = query(&pw, buf.data(), buf.size(), &res);
      if (rc == ERANGE && buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (rc != 0 || !res || !res->pw_dir || !*res->pw_dir) return std::nullopt;
      return std::string(res->pw_dir);
    }
  }
};

std::string join(const std::string& base, const char* leaf) { return (std::filesystem::path(base) / leaf).string(); }

}  // namespace

const UserDatabase& system_user_database() {
  static const SystemUsers users;
  return users;
}

std::string user_home_dir(const UserDatabase& users, const std::string& name) {
  if (auto home = users.home_of_user(name)) return *home;
  return join("/home", name.c_str());
}

std::string vm_manager_home(const EnvLookup& env, const UserDatabase& users) {
  if (auto v = env_text(env, "KAVRIK_HOME")) return *v;
  for (const char* var : {"SUDO_USER", "DOAS_USER"}) {
    if (auto user = env_text(env, var)) return join(user_home_dir(users, *user), ".kavrik");
  }
  // Any non-empty HOME, UTF-8 or not: it is only a path here.
  if (auto home = env("HOME"); home && !home->empty()) return join(*home, ".kavrik");
  if (auto home = users.home_of_current_user()) return join(*home, ".kavrik");
  return "/root/.kavrik";
}

std::string proc_socket_path(const EnvLookup& env) {
  if (auto v = env_text(env, "VORN_PROC_SOCKET")) return *v;
  return env_text(env, "HOME").value_or("/root") + "/vorn/var/sockets/vorn_proc_server.sock";
}

}  // namespace vorn_compute_server::daemon
