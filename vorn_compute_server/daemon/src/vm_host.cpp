/*
 * Prepares guest fixtures by writing files and running host tools such as tar, gzip and mount, and
 * polls the daemon until a VM reaches a state. An image goes from a directory tree to one tar
 * layer, then to an OCI layout, and push_guest_image hands that layout to the registry. The kernel
 * fixture gzips one configuration and offers the same bytes by bind mount and inside a kernel
 * text.
 */
#include "vm_host.hpp"

#include <vorn_common/process.hpp>

#include <cstdlib>
#include <thread>

namespace vorn_compute_server::testing {

namespace fs = std::filesystem;
namespace ts = kavrik::oci::testsupport;

void mark_private_mount_namespace() { ::setenv("VORN_PRIVATE_MOUNT_NAMESPACE", "1", 1); }

fs::path write_guest_layout(const fs::path& work, const std::string& tag) {
  const fs::path tree = work / "guest-tree";
  for (const char* d : {"bin", "etc", "root", "tmp"}) fs::create_directories(tree / d);
  ts::write_file(tree / "etc" / "hostname", "guest\n");
  ts::write_file(tree / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  const fs::path layer = work / "guest-layer.tar";
  // Owner and group 0 make the entries root's whoever runs the tests, and "-C tree ." keeps the
  // paths relative to the guest's root.
  ts::run_checked({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", tree.string(), "-cf", layer.string(), "."},
                  work / "tar.log");
  ts::OciLayout layout(work / "guest-layout");
  const auto image = layout.image("amd64", {ts::read_file(layer)});
  layout.tags({{tag, image.digest, "application/vnd.oci.image.manifest.v1+json", image.size}});
  return layout.dir();
}

VirtiofsKernelConfig::VirtiofsKernelConfig(const fs::path& dir) {
  const fs::path plain = dir / "kernel.config";
  ts::write_file(plain, "CONFIG_IPV6=y\nCONFIG_TUN=y\nCONFIG_FUSE_FS=y\nCONFIG_VIRTIO_FS=y\nCONFIG_VIRTIO_BLK=y\n");
  ts::run_checked({"gzip", "-n", "-k", plain.string()}, dir / "gzip.log");
  const fs::path gz = dir / "kernel.config.gz";
  // Linux kernels embed their gzipped configuration between these two markers, so a reader that
  // scans a kernel file for them finds this one.
  kernel_ = "fixture kernel: the stand-in boots nothing\nIKCFG_ST" + ts::read_file(gz) + "IKCFG_ED";
  if (fs::exists("/proc/config.gz")) {
    ts::run_checked({"mount", "--bind", gz.string(), "/proc/config.gz"}, dir / "mount.log");
    // Set after the mount has succeeded, so the destructor does not unmount a file this object
    // never covered.
    bound_ = true;
  }
}

VirtiofsKernelConfig::~VirtiofsKernelConfig() {
  if (bound_) (void)vorn_common::process::run(vorn_common::process::Command({"umount", "/proc/config.gz"}));
}

std::string push_guest_image(const ts::LocalRegistry& registry, const fs::path& work) {
  registry.push(write_guest_layout(work, "1"), "1", "vorn/guest:1");
  return registry.host() + "/vorn/guest:1";
}

nlohmann::json wait_for_vm_state(vorn_test_support::RpcCalls& rpc, const std::string& sid, const std::string& secret,
                                 const std::string& want, std::vector<std::string>* seen,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  nlohmann::json vm;
  for (;;) {
    nlohmann::json reply = rpc.call("computeservice.get_vm", {{"sid", sid}, {"secret", secret}});
    vm = reply.contains("result") ? reply["result"] : nlohmann::json();
    const std::string state = vm.is_object() ? vm.value("state", "") : "";
    // Repeats are collapsed: polls reading starting, starting, running append two entries. A state
    // shorter than the polling interval can be missed.
    if (seen && !state.empty() && (seen->empty() || seen->back() != state)) seen->push_back(state);
    if (state == want || (state == "error" && want != "error") || !vm.is_object()) return vm;
    // Checked after a poll, so even a zero limit makes one call. On timeout the record returned is
    // in some other state, which the caller has to check.
    if (std::chrono::steady_clock::now() >= deadline) return vm;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vorn_compute_server::testing
