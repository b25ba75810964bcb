// One start of one VM (`VmManager::start`, manager.hpp), as the steps it
// takes: the storage and, beside it, the network; then the mount shares,
// the hypervisor's launch and the overlay-address probe. Each step works on
// the run's state copy (saved at each save point) and on the configuration
// the hypervisor is launched with, derived from the stored one (which keeps
// what creation made); the storage's step works on neither.
//
// Not thread-safe: one run belongs to one caller, under the manager's use.
#pragma once

#include "kavrik/network/backend.hpp"
#include "kavrik/storage/backend.hpp"
#include "kavrik/vm/manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrik::start_detail {

struct StartRun {
  VmManager& manager;
  const StartOptions& options;
  CommandRunner& runner;
  RuntimeState state;
  VmConfig launch;
  std::filesystem::path vm_dir;

  // What the root file system's backend is asked to make.
  [[nodiscard]] StorageSetupContext storage_request() const;
  // Records the root file system the backend made: the launched root source
  // becomes the share's socket or the block device.
  void use_storage(const StorageState& storage);
  // The VM's network under the allocation lock: an address, the backend's
  // devices and forwards, and the guest's kernel parameters for them.
  [[nodiscard]] tl::expected<void, Error> setup_network();
  // One virtiofs share per mount; a mount that cannot be shared is skipped
  // with a WARN.
  [[nodiscard]] tl::expected<void, Error> prepare_mounts();
  // Launches the hypervisor and records it as running.
  [[nodiscard]] tl::expected<void, Error> launch_hypervisor();

  // What the start set up on the host is released: a hypervisor it started
  // (also one whose launch failed after the start), the storage, the mount
  // shares and the network.
  void release_host_side();
  // Releases the host side and records the VM as failed, with no network and
  // no process; the error to report (the save's, if that fails).
  [[nodiscard]] Error fail(Error error);
  // Releases the host side; the VM keeps its status but no network.
  void abandon();

 private:
  void release_left_network(const HostNetworkOps& ops, const std::string& address) const;
};

// The root file system through its backend (virtiofs or block). Touches
// no run: it may be made beside the network.
[[nodiscard]] tl::expected<StorageState, Error> make_root_storage(const StorageSetupContext& ctx, RootfsType type,
                                                                  CommandRunner& runner, const HostPaths& host);

// The items joined by "," (kernel parameters that carry lists).
[[nodiscard]] std::string join(const std::vector<std::string>& items);

}  // namespace kavrik::start_detail
