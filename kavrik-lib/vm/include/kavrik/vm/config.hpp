// A VM's persistent configuration (`kavrik::VmConfig`) and its companion
// records, kept as the `vm_config` member of each VM's "state.json".
//
// Reading (state.cpp runs it on every "state.json") follows the rules shared
// by the library's stored records (vorn_common/json_record.hpp): members in
// any order, unknown members skipped, a repeated member an error, required
// members checked in declaration order, the array form by declaration order,
// enumerations as their text or a one-member object with a null value, null
// only for optional texts and sizes. The reader checks kinds and ranges only:
// empty texts, a `vcpu` of 0 or a malformed MAC address are taken as they are.
//
// Writing emits members in declaration order, leaves out absent optionals and
// empty lists (except `init.cmd`), never writes null, and always writes the
// defaulted `vsock_cid`, `read_only`, `protocol` and `mode`.
//
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kavrik {

struct KernelConfig {
  std::string path;
  std::string cmdline;
  std::optional<std::string> initrd_path;
  friend bool operator==(const KernelConfig&, const KernelConfig&) = default;
};

enum class RootfsType { VirtioBlock, Virtiofs };

struct RootfsConfig {
  std::string source;
  RootfsType type = RootfsType::VirtioBlock;
  bool read_only = false;
  std::optional<std::uint64_t> block_disk_size_bytes;
  std::optional<std::uint64_t> writable_quota_bytes;
  friend bool operator==(const RootfsConfig&, const RootfsConfig&) = default;
};

enum class NetworkMode { Tap, Ovalnet, None };

struct PortForward {
  std::uint16_t host_port = 0;
  std::uint16_t guest_port = 0;
  std::string protocol = "tcp";
  friend bool operator==(const PortForward&, const PortForward&) = default;
};

struct NetworkConfig {
  NetworkMode mode = NetworkMode::Ovalnet;
  std::optional<std::string> tap_device;
  std::optional<std::string> mac_address;
  std::optional<std::string> ip_address;
  std::optional<std::string> gateway;
  std::vector<PortForward> port_forwards;
  std::vector<std::string> ovalnet_peers;
  std::optional<std::string> ovalnet_key;
  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

struct InitConfig {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::optional<std::string> working_dir;
  friend bool operator==(const InitConfig&, const InitConfig&) = default;
};

struct MountConfig {
  std::string source;
  std::string target;
  std::optional<std::string> type;
  bool read_only = false;
  std::optional<std::string> tag;
  friend bool operator==(const MountConfig&, const MountConfig&) = default;
};

struct VmConfig {
  std::string id;
  std::string name;
  std::uint32_t vcpu = 0;
  std::uint32_t memory_mb = 0;
  KernelConfig kernel;
  RootfsConfig rootfs;
  NetworkConfig network;
  InitConfig init;
  std::vector<MountConfig> mounts;
  std::optional<std::string> log_path;
  std::uint32_t vsock_cid = 0;
  std::optional<std::string> state_dir;
  friend bool operator==(const VmConfig&, const VmConfig&) = default;
};

// "tap", "ovalnet" or "none", compared byte for byte; any other text fails
// with "unknown network mode: <text>".
[[nodiscard]] tl::expected<NetworkMode, std::string> parse_network_mode(std::string_view text);

}  // namespace kavrik
