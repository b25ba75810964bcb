// What the VM manager releases on the host when a VM stops, is removed or is
// found dead: its network (TAP device, port-forward rules) and what the
// storage of its root file system holds (virtiofsd, overlay and quota
// mounts). The manager calls these through this interface so that tests can
// record the calls; `host_resources()` is the host's own implementation.
//
// `teardown_network` is called only for a VM whose network mode is not none;
// `all_states` is the manager's map (a TAP device that another VM's id also
// names is left alone). `cleanup_vm_storage` never fails.
//
// Implementations are thread-safe.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/vm/state.hpp"

#include <tl/expected.hpp>

#include <string>
#include <unordered_map>

namespace kavrik {

class HostResources {
 public:
  virtual ~HostResources() = default;
  [[nodiscard]] virtual tl::expected<void, Error> teardown_network(
      const RuntimeState& state, const std::unordered_map<std::string, RuntimeState>& all_states) = 0;
  virtual void cleanup_vm_storage(const RuntimeState& state) = 0;
};

// The host's network teardown and storage clean-up.
[[nodiscard]] HostResources& host_resources();

}  // namespace kavrik
