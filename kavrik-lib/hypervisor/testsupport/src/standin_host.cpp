#include "kavrik/hypervisor/testsupport/standin_host.hpp"

#include <fstream>

namespace kavrik::testsupport {

HostPaths write_standin_host(const std::filesystem::path& dir, const std::filesystem::path& home,
                             const std::string& release) {
  namespace fs = std::filesystem;
  const fs::path bin = dir / "cwd/bin";
  fs::create_directories(bin);
  // copy_file throws when its target exists, so `dir` must not hold an earlier tree.
  fs::copy_file(KAVRIK_INIT_STANDIN, bin / "kavrik-init");
  fs::copy_file(OVALNET_STANDIN, bin / "ovalnet");
  fs::copy_file("/bin/busybox", bin / "busybox");
  const fs::path vsock = dir / "modules" / release / "kernel/net/vmw_vsock";
  fs::create_directories(vsock);
  std::ofstream(vsock / "vsock.ko") << "vsock module";
  HostPaths host;
  host.working_dir = dir / "cwd";
  host.home = home.string();
  host.modules_dir = dir / "modules";
  host.kernel_release = release;
  return host;
}

}  // namespace kavrik::testsupport
