// Where the VM-manager library looks on the host: the running kernel's
// configuration, the boot images, the kernel headers, the module tree and the
// program search path. The defaults are the host's own; tests point them at
// fixture trees, and a daemon may choose another kernel configuration than
// the running one (for example to offer virtiofs storage on a host whose own
// kernel lacks it).
//
// A plain value; thread-compatible.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrik {

struct HostPaths {
  // The running kernel's compressed configuration.
  std::filesystem::path proc_config = "/proc/config.gz";
  // Holds "vmlinuz-<release>", "vmlinux-<release>", "vmlinuz", "vmlinux".
  std::filesystem::path boot_dir = "/boot";
  // Holds "linux-headers-<release>/scripts/extract-vmlinux".
  std::filesystem::path usr_src_dir = "/usr/src";
  // Holds "<release>/kernel/..." for the guest's kernel modules.
  std::filesystem::path modules_dir = "/lib/modules";
  // The kernel release; absent: the output of `uname -r`.
  std::optional<std::string> kernel_release;
  // The program search path; absent: the process's PATH.
  std::optional<std::string> search_path;
  // The current user's home (HOME); absent: the process's HOME.
  std::optional<std::string> home;
  // The directory "./" candidates are relative to; absent: the process's.
  std::optional<std::filesystem::path> working_dir;
  // Where virtiofsd is looked for after the search path.
  std::vector<std::filesystem::path> virtiofsd_fallbacks = {"/usr/libexec/virtiofsd", "/usr/lib/virtiofsd",
                                                            "/usr/lib/qemu/virtiofsd", "/usr/local/bin/virtiofsd",
                                                            "/usr/bin/virtiofsd"};
};

}  // namespace kavrik
