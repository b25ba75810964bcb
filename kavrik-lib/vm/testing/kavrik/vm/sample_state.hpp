// For tests: a small, complete runtime state of a created VM (one vCPU,
// 512 MB, kernel "/k", root file system "/r", image "alpine", a fixed
// creation time) that a test changes where it matters.
#pragma once

#include "kavrik/vm/state.hpp"

#include <optional>
#include <string>
#include <utility>

namespace kavrik::testing {

[[nodiscard]] inline RuntimeState sample_state(std::string id, std::string name) {
  RuntimeState s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.image_ref = "alpine";
  s.vm_config.id = s.id;
  s.vm_config.name = s.name;
  s.vm_config.vcpu = 1;
  s.vm_config.memory_mb = 512;
  s.vm_config.kernel = {"/k", "console=hvc0", std::nullopt};
  s.vm_config.rootfs.source = "/r";
  s.created_at = UtcTime{1735787045, 0};
  return s;
}

}  // namespace kavrik::testing
