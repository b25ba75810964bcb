#include "kavrik/vm/host_resources.hpp"

#include "kavrik/network/teardown.hpp"
#include "kavrik/storage/cleanup.hpp"
#include "kavrik/vm/start.hpp"

namespace kavrik {
namespace {

class LocalHostResources final : public HostResources {
 public:
  tl::expected<void, Error> teardown_network(const RuntimeState& state,
                                             const std::unordered_map<std::string, RuntimeState>& all_states) override {
    return kavrik::teardown_network(state, &all_states);
  }
  void cleanup_vm_storage(const RuntimeState& state) override {
    kavrik::cleanup_vm_storage(state);
    // The shares of the extra mounts are recorded nowhere; they live beneath
    // the VM directory, which creation names in `state_dir`.
    if (state.vm_config.state_dir) release_mount_shares(*state.vm_config.state_dir);
  }
};

}  // namespace

HostResources& host_resources() {
  static LocalHostResources resources;
  return resources;
}

}  // namespace kavrik
