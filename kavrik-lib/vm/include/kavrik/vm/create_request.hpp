// The argument of VM creation: what the new VM is made from and how it is
// sized and connected. Every member may be absent or empty; the reader of
// each member decides what that means (the VM id serves as name when
// `name` is absent; `rootfs_path` wins over `image_ref`; `storage`
// "virtiofs" picks the shared-directory backend, any other text the block
// backend). Never stored: what the VM keeps ends up in its `VmConfig` and
// `RuntimeState`.
//
// The size helpers turn a caller's sizes into the request's widths: a size
// that does not fit is refused with `ConfigError`, never narrowed or wrapped.
//
// A plain value owned by the caller; thread-compatible.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/vm/config.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

struct RegistryCredentials {
  std::string username;
  std::string password;
  friend bool operator==(const RegistryCredentials&, const RegistryCredentials&) = default;
};

struct CreateVmRequest {
  std::optional<std::uint64_t> block_disk_size_bytes;
  std::optional<std::uint64_t> writable_quota_bytes;
  std::vector<PortForward> port_forwards;
  std::vector<std::string> env;
  std::vector<std::string> cmd;
  std::vector<MountConfig> mounts;
  std::vector<std::string> ovalnet_peers;
  std::optional<std::string> name;
  std::optional<std::string> image_ref;
  std::optional<std::string> rootfs_path;
  std::optional<std::string> storage;
  std::optional<std::string> kernel;
  std::optional<RegistryCredentials> credentials;
  std::optional<std::uint32_t> vcpu;
  std::optional<std::uint32_t> memory_mb;
  std::optional<NetworkMode> network;
  // Who makes the VM, as the caller marks its own VMs; kept in the state.
  std::optional<std::string> made_by;
  friend bool operator==(const CreateVmRequest&, const CreateVmRequest&) = default;
};

// Whether the VM can keep every text of the request that it records: ConfigError
// "<member> is not valid UTF-8" for the first member (name, image_ref when no
// rootfs_path is given, kernel, env, cmd, ovalnet_peers, mounts,
// port_forwards, made_by) holding a text that is not valid UTF-8.
[[nodiscard]] tl::expected<void, Error> check_create_request(const CreateVmRequest& request);

// The id of a new VM: the first 12 lower-case hex digits of a random
// version-4 UUID (its first six bytes, all random).
[[nodiscard]] std::string new_vm_id();

// MiB as the configuration's 32-bit `memory_mb`; ConfigError "memory size
// <n> MB does not fit in 32 bits" when larger.
[[nodiscard]] tl::expected<std::uint32_t, Error> memory_mb_to_config(std::uint64_t memory_mb);
// GiB as bytes (absent for 0); ConfigError "disk size <n> GB is too large"
// when the bytes do not fit in 64 bits.
[[nodiscard]] tl::expected<std::optional<std::uint64_t>, Error> disk_gb_to_bytes(std::uint64_t disk_gb);
// MiB as bytes; ConfigError "<what> <n> MB is too large" on overflow.
[[nodiscard]] tl::expected<std::uint64_t, Error> mib_to_bytes(std::uint64_t mib, std::string_view what);

}  // namespace kavrik
