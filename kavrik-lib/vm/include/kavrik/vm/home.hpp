// Opening the VM manager of a VM-manager home the one way the daemon and the
// command-line tool both do, so that the two agree on every setting.
//
// `home_settings` is the settings record of a home: data directory = the
// home, default network "ovalnet", default storage "virtiofs", bridge
// "kavrik0", the first two built-in overlay peers, 1 vCPU and 512 MB by
// default, everything optional absent and the host's own places. Nothing is
// read from a file.
//
// `create_home_directories` makes the home and its "images", "vms", "cache",
// "logs" and "kernels" with their missing parents (mode 0777 before the
// umask), in that order; the first failure is returned (directories made
// before it stay).
//
// `open_home` is `VmManager::open` over those settings and paths (it creates
// "vms" and "images", loads every VM's state and opens the image cache, whose
// unreadable "index.json" fails it).
//
// Blocking file-system work; thread-safe.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/vm/manager.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <system_error>

namespace kavrik {

[[nodiscard]] ManagerSettings home_settings(const std::filesystem::path& home);

[[nodiscard]] tl::expected<void, std::error_code> create_home_directories(const std::filesystem::path& home);

[[nodiscard]] tl::expected<VmManager, Error> open_home(const std::filesystem::path& home);

}  // namespace kavrik
