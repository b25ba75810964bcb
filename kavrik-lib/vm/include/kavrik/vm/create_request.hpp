// The argument of VM creation: what the new VM is made from and how it is
// sized and connected. Every member may be absent or empty; the reader of
// each member decides what that means (the VM id serves as name when
// `name` is absent; `rootfs_path` wins over `image_ref`; `storage`
// "virtiofs" picks the shared-directory backend, any other text the block
// backend). Never stored: what the VM keeps ends up in its `VmConfig` and
// `RuntimeState`.
//
// A plain value owned by the caller; thread-compatible.
#pragma once

#include "kavrik/vm/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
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
  friend bool operator==(const CreateVmRequest&, const CreateVmRequest&) = default;
};

}  // namespace kavrik
