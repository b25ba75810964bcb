/*
 * Implements the HostResources interface by forwarding to the free functions for network teardown
 * and VM directory release, behind one shared instance.
 */
#include "kavrik/vm/host_resources.hpp"

#include "kavrik/network/teardown.hpp"
#include "kavrik/vm/release_vm_dir.hpp"

namespace kavrik {
namespace {

class LocalHostResources final : public HostResources {
 public:
  tl::expected<void, Error> teardown_network(const RuntimeState& state,
                                             const std::unordered_map<std::string, RuntimeState>& all_states) override {
    // The kavrik:: prefix is needed: unqualified, the name would find this member, which hides the
    // free function.
    return kavrik::teardown_network(state, &all_states);
  }
  tl::expected<void, Error> release_vm_dir(const std::filesystem::path& vm_dir) override {
    const auto lingering = kavrik::release_vm_dir(vm_dir);
    if (lingering.empty()) return {};
    std::string pids;
    for (const auto pid : lingering) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    // Survivors become an error naming them, for example "12, 40", so callers don't take the VM's
    // processes as ended.
    return tl::make_unexpected(
        Error(Error::Kind::ProcessError, "processes of " + vm_dir.string() + " have not ended after SIGKILL: " + pids));
  }
};

}  // namespace

HostResources& host_resources() {
  // Built on the first call and shared by every caller for the rest of the process.
  static LocalHostResources resources;
  return resources;
}

}  // namespace kavrik
