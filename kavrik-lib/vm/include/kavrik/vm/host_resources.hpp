// What the VM manager releases on the host when a VM stops, is removed or is
// found dead: its network (TAP device, port-forward rules) and what its
// directory holds (its hypervisor and virtiofsd processes, overlay, quota
// and build mounts, loop devices). The manager calls these through this
// interface so that tests can record the calls; `host_resources()` is the
// host's own implementation.
//
// `teardown_network` is called only for a VM whose network mode is not none;
// `all_states` is the manager's map (a TAP device that another VM's id also
// names is left alone). `release_vm_dir` is kavrik::release_vm_dir
// (release_vm_dir.hpp) on "<vms>/<id>"; it fails (ProcessError naming the
// processes) only when a process of the directory had not ended after its
// SIGKILL and the wait, all else being released all the same.
//
// Implementations are thread-safe.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <unordered_map>

namespace kavrik {

class HostResources {
 public:
  virtual ~HostResources() = default;
  [[nodiscard]] virtual tl::expected<void, Error> teardown_network(
      const RuntimeState& state, const std::unordered_map<std::string, RuntimeState>& all_states) = 0;
  [[nodiscard]] virtual tl::expected<void, Error> release_vm_dir(const std::filesystem::path& vm_dir) = 0;
};

// The host's network teardown and VM-directory release.
[[nodiscard]] HostResources& host_resources();

}  // namespace kavrik
