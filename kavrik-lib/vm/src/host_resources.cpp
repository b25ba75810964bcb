#include "kavrik/vm/host_resources.hpp"

namespace kavrik {
namespace {

// Until the host network and storage modules are linked in, nothing is
// held on the host that the manager could release.
class LocalHostResources final : public HostResources {
 public:
  tl::expected<void, Error> teardown_network(const RuntimeState&,
                                             const std::unordered_map<std::string, RuntimeState>&) override {
    return {};
  }
  void cleanup_vm_storage(const RuntimeState&) override {}
};

}  // namespace

HostResources& host_resources() {
  static LocalHostResources resources;
  return resources;
}

}  // namespace kavrik
