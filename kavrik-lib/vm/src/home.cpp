/*
 * Derives the manager's settings and data paths from one home directory and opens a VmManager on
 * them. Opening does not call create_home_directories, so making the directories is a separate
 * step.
 */
#include "kavrik/vm/home.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/user_home.hpp>

namespace kavrik {

ManagerSettings home_settings(const std::filesystem::path& home) {
  ManagerSettings settings;
  settings.data_dir = home;
  auto peers = vorn_common::split_peer_list(vorn_common::kBuiltinOvalnetPeers);
  // The min only lets the list shrink: five peers become two, while a plain resize(2) would pad a
  // single peer with an empty entry.
  peers.resize(std::min<std::size_t>(peers.size(), 2));
  settings.default_ovalnet_peers = std::move(peers);
  return settings;
}

tl::expected<void, std::error_code> create_home_directories(const std::filesystem::path& home) {
  const DataPaths paths = DataPaths::from_base(home);
  for (const auto* dir : {&paths.base, &paths.images, &paths.vms, &paths.cache, &paths.logs, &paths.kernels}) {
    // The first failure ends the loop, and directories made before it stay.
    if (auto r = vorn_common::make_directories(*dir, 0777); !r) return r;
  }
  return {};
}

tl::expected<VmManager, Error> open_home(const std::filesystem::path& home) {
  return VmManager::open(home_settings(home), DataPaths::from_base(home));
}

}  // namespace kavrik
