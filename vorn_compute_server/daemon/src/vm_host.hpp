// What the end-to-end tests and benchmarks of deployments share: a small
// guest image in a local registry, and waiting for a VM's state over the
// daemon's socket.
//
// `push_guest_image` writes a one-layer image (plain tar: "bin", "etc" with a
// host name and a passwd file, "root") as an OCI layout under `work` and
// pushes it to the registry as "<host>/vorn/guest:1"; it returns that
// reference. Throws std::runtime_error when a tool fails.
//
// `write_guest_layout` writes that image as an OCI layout in `dir` with the
// one tag `tag` and returns the layout directory.
//
// `VirtiofsKernelConfig`: a guest kernel configuration with a built-in
// virtiofs, for VM hosts whose own kernel has none. The VM manager reads the
// running kernel's configuration (bound over /proc/config.gz here, in the
// caller's mount namespace, for as long as the object lives; `bound()` says
// whether there was one to stand in for) or, without one, the configuration
// embedded in the guest kernel file (`kernel()`, the fixture kernel's text).
// Throws std::runtime_error when a tool fails.
//
// `wait_for_vm_state` polls `computeservice.get_vm` (every 20 ms, at most
// `limit`) until the VM's state is `want`, or "error" when that is not what
// was wanted; it returns the last VM record (null when get_vm failed) and
// appends every state it saw change to `seen`.
#pragma once

#include "vorn_test_support/json_rpc.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn_compute_server::testing {

// Tells `LocalRegistry` that this process already runs in a private mount
// namespace (run_in_fresh_namespaces), where its CA bundle mount stays.
void mark_private_mount_namespace();

[[nodiscard]] std::string push_guest_image(const kavrik::oci::testsupport::LocalRegistry& registry,
                                           const std::filesystem::path& work);

[[nodiscard]] std::filesystem::path write_guest_layout(const std::filesystem::path& dir, const std::string& tag);

class VirtiofsKernelConfig {
 public:
  explicit VirtiofsKernelConfig(const std::filesystem::path& dir);
  ~VirtiofsKernelConfig();
  VirtiofsKernelConfig(const VirtiofsKernelConfig&) = delete;
  VirtiofsKernelConfig& operator=(const VirtiofsKernelConfig&) = delete;

  [[nodiscard]] const std::string& kernel() const { return kernel_; }
  [[nodiscard]] bool bound() const { return bound_; }

 private:
  std::string kernel_;
  bool bound_ = false;
};

nlohmann::json wait_for_vm_state(vorn_test_support::RpcCalls& rpc, const std::string& sid, const std::string& secret,
                                 const std::string& want, std::vector<std::string>* seen = nullptr,
                                 std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace vorn_compute_server::testing
