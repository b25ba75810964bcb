// The host side of a VM start for tests and benchmarks, played by the
// stand-ins: what the guest's root is given from the host (the guest init
// and overlay stand-ins, busybox) and the module tree of the guest kernel.
//
//   HostPaths host = write_standin_host(scratch, scratch / "user");
//
// Writes beneath `dir`: "cwd/bin/kavrik-init", "cwd/bin/ovalnet" and
// "cwd/bin/busybox" (copies of the stand-ins and of /bin/busybox), and
// "modules/<release>/kernel/net/vmw_vsock/vsock.ko". Returns the host paths
// that lead there (working directory "<dir>/cwd", modules "<dir>/modules",
// the release, `home` as the user's home); the search path and the virtiofsd
// fall-backs are left to the caller. Throws std::filesystem::filesystem_error
// when a file cannot be written.
#pragma once

#include "kavrik/utils/host_paths.hpp"

#include <filesystem>
#include <string>

namespace kavrik::testsupport {

[[nodiscard]] HostPaths write_standin_host(const std::filesystem::path& dir, const std::filesystem::path& home,
                                           const std::string& release = "6.1.0-fixture");

}  // namespace kavrik::testsupport
