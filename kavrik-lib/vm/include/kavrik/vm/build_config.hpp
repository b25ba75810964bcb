// The configuration of a new VM, derived once at creation and stored in its
// "state.json": network mode, guest kernel, root-file-system transport,
// vsock context id, guest command, environment and working directory, the
// guest kernel command line and a fresh MAC address.
//
// Kernel choice: a requested kernel must exist (`KernelNotFound` with its
// path); otherwise the kernels directory is listed (missing or holding no
// non-directory entry: `KernelNotFound` "no kernels found in <dir>. Run
// 'kavrik setup all' or 'kavrik kernel extract-host'"; unreadable: `Io`).
// Outside the overlay network "vmlinux" is taken, else the first entry
// listed. On the overlay network a "vmlinux" whose configuration has IPv6
// and TUN (or cannot be told) wins, then "vmlinux-ovalnet", "vmlinux-host",
// the host kernel extracted to "vmlinux-host", and at last the same rule as
// outside the overlay network. The host is read through
// `ManagerSettings::host` (kernel configuration, boot images, search path).
//
// Storage: a requested "virtiofs" (byte for byte) is virtiofs, any other
// requested text block. Otherwise the default "virtiofs" holds when
// virtiofsd is found and the chosen kernel has virtiofs built in (or, when
// that cannot be told, its file name contains "kavrik"); when it does not,
// a WARN says so and block storage is taken.
//
// The image's working directory goes onto the kernel command line as it is,
// so one containing white space, a control character or a double quote
// (which would split or swallow kernel parameters) is replaced by "/" with a
// WARN.
//
// Writes no file except the host-kernel extraction's "vmlinux-host".
// Blocking; thread-compatible (the MAC bytes come from a per-thread
// generator).
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/oci/cache.hpp"
#include "kavrik/vm/config.hpp"
#include "kavrik/vm/create_request.hpp"
#include "kavrik/vm/manager.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

[[nodiscard]] tl::expected<VmConfig, Error> build_vm_config(const ManagerSettings& settings, const DataPaths& paths,
                                                            const std::string& id, const std::string& name,
                                                            const CreateVmRequest& request,
                                                            const std::string& rootfs_source,
                                                            const std::optional<ImageConfig>& image_config,
                                                            const std::filesystem::path& vm_dir);

[[nodiscard]] inline tl::expected<VmConfig, Error> build_vm_config(const VmManager& manager, const std::string& id,
                                                                   const std::string& name,
                                                                   const CreateVmRequest& request,
                                                                   const std::string& rootfs_source,
                                                                   const std::optional<ImageConfig>& image_config,
                                                                   const std::filesystem::path& vm_dir) {
  return build_vm_config(manager.settings(), manager.paths(), id, name, request, rootfs_source, image_config, vm_dir);
}

// A copy of `peers` when it has an entry, else the two built-in peers.
[[nodiscard]] std::vector<std::string> default_overlay_peers(const std::vector<std::string>& peers);

// The FNV-1a 32-bit hash of the id, mapped into 3 ..= 4,294,967,294.
[[nodiscard]] std::uint32_t vsock_cid(std::string_view id);

// Standard base64 (RFC 4648) with "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// "52:54:00:" and three random bytes in lower-case hex.
[[nodiscard]] std::string random_mac_address();

}  // namespace kavrik
