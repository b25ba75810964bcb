// The daemon's settings, read from the environment (after the `.env` files).
//
// Numbers: an optional "+" and one or more ASCII decimal digits (leading
// zeros allowed) within the type's range; nothing else (no blanks, no "-",
// no unit). `env_u64` reports anything else as
// "<NAME> must be a valid u64, got '<value>'"; `env_u32` silently falls back
// to its default. Both give the default for an absent, non-UTF-8 or empty value.
//
// Paths are plain text concatenations, never normalised.
//
// Thread-safety: pure functions of their arguments (the environment is read
// through the `EnvLookup` given); the system user database is read with the
// re-entrant getpw*_r calls.
#pragma once

#include "vorn_compute_server/daemon/env.hpp"

#include <vorn_common/user_home.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::daemon {

[[nodiscard]] std::optional<std::uint64_t> parse_u64_text(std::string_view text);

[[nodiscard]] tl::expected<std::uint64_t, std::string> env_u64(const EnvLookup& env, const std::string& name,
                                                               std::uint64_t default_value);
[[nodiscard]] std::uint32_t env_u32(const EnvLookup& env, const std::string& name, std::uint32_t default_value);

// ---- start-up settings -------------------------------------------------

struct DaemonSettings {
  std::uint64_t heartbeat_interval_secs = 60;
  std::uint64_t heartbeat_initial_delay_secs = 10;
  // EXPLORER_ADDRESSES, only when it counts as set and is not empty.
  std::optional<std::string> explorer_addresses;
  std::string ovalnet_ip;   // OVALNET_IP or ""
  std::string socket_name;  // VORN_COMPUTE_SERVER_SOCKET_NAME or "vorn_compute_server.sock"
};

// Reads the interval, the delay (each checked at once), EXPLORER_ADDRESSES,
// OVALNET_IP and the socket name, then refuses an interval of 0 with
// "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be greater than 0".
[[nodiscard]] tl::expected<DaemonSettings, std::string> read_daemon_settings(const EnvLookup& env);

// HOME when it counts as set (also when empty), else "/root".
[[nodiscard]] std::string home_dir(const EnvLookup& env);

struct DaemonPaths {
  std::string socket_path;  // <home>/vorn/var/sockets/<socket name>
  std::string data_dir;     // <home>/vorn/var/compute/data
  std::string store_root;   // <data dir>/root/cloud
  // The parent of the socket path by components (trailing "/" ignored);
  // nullopt for a path without a parent.
  std::optional<std::string> socket_dir;
};

[[nodiscard]] DaemonPaths daemon_paths(const std::string& home, const std::string& socket_name);
[[nodiscard]] std::optional<std::string> parent_dir(std::string_view path);

// VORN_COMPUTE_ADVERTISE_ADDRESS when it counts as set and is not empty, else the socket path.
[[nodiscard]] std::string advertise_address(const EnvLookup& env, const std::string& socket_path);

// ---- handler settings --------------------------------------------------

// The built-in overlay peers and the user-home helpers live in
// vorn_common/user_home.hpp, shared with the VM-manager library.
using vorn_common::kBuiltinOvalnetPeers;
using vorn_common::split_peer_list;
using vorn_common::system_user_database;
using vorn_common::user_home_dir;
using vorn_common::UserDatabase;
using vorn_common::vm_manager_home;

struct PeerList {
  std::vector<std::string> peers;
  bool builtin = false;  // DREL_OVALNET_PEERS was absent, not UTF-8 or empty
};
[[nodiscard]] PeerList ovalnet_peers(const EnvLookup& env);

// VORN_PROC_SOCKET as given; else (HOME or "/root") + "/vorn/var/sockets/vorn_proc_server.sock".
[[nodiscard]] std::string proc_socket_path(const EnvLookup& env);

}  // namespace vorn_compute_server::daemon
