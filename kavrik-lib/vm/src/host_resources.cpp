#include "kavrik/vm/host_resources.hpp"

#include "kavrik/network/teardown.hpp"
#include "kavrik/vm/release_vm_dir.hpp"

namespace kavrik {
namespace {

class LocalHostResources final : public HostResources {
 public:
  tl::expected<void, Error> teardown_network(const RuntimeState& state,
                                             const std::unordered_map<std::string, RuntimeState>& all_states) override {
    return kavrik::teardown_network(state, &all_states);
  }
  void release_vm_dir(const std::filesystem::path& vm_dir) override { kavrik::release_vm_dir(vm_dir); }
};

}  // namespace

HostResources& host_resources() {
  static LocalHostResources resources;
  return resources;
}

}  // namespace kavrik
