// What the end-to-end tests of a VM host under crashes share: the daemon
// started on the stand-ins in fresh namespaces with a local registry
// (`on_vm_host`, `start_daemon`), a host set up to make a step linger or to
// give VMs a block-image root (`StormHost`), a guest kernel that says it can
// boot from virtiofs (`VirtiofsKernelConfig`, from vm_host.hpp), and what
// the host holds for a VM home, seen from outside (`host_holdings`:
// processes, mounts, loop devices, TAP devices, VM directories).
//
// Needs root where it mounts or makes devices (on_vm_host runs the body in
// fresh namespaces); not thread-safe unless said otherwise.
#pragma once

#include "daemon_e2e.hpp"
#include "vm_host.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/procfs.hpp>
#include <vorn_test_support/root_test.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn_compute_server::testing::host {

namespace ts = kavrik::oci::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using vorn_compute_server::testing::VirtiofsKernelConfig;  // vm_host.hpp

// How a `StormHost` is set up for a daemon or a job: knobs of the stand-ins,
// no virtiofsd on the search path (a block-image root), and the host program
// that lingers (see `StormHost`).
struct HostSetup {
  std::map<std::string, std::string> knobs;
  bool block_root = false;
  std::string slow_program;
};

inline constexpr const char* kSecret = "s3cret";

inline json deploy_params(const std::string& name, const std::string& image) {
  return {{"name", name}, {"slice_count", 1}, {"secret", kSecret}, {"image", image}, {"ssh_keys", json::array()}};
}
inline json vm_params(const std::string& sid) { return {{"sid", sid}, {"secret", kSecret}}; }

// Small slices, so that the host's memory gives a slice to every deployment.
inline std::map<std::string, std::string> slice_knobs() {
  return {{"VORN_COMPUTE_SLICE_SIZE_GB", "1"}, {"VORN_COMPUTE_RESERVED_MEMORY_GB", "0"}};
}

inline DaemonProcess start_daemon(const fs::path& home, DaemonOptions options) {
  auto d = DaemonProcess::start(home, std::move(options));
  if (!d) throw std::runtime_error(d.error());
  if (!d->wait_for_socket()) throw std::runtime_error("daemon did not serve: " + d->stdout_text() + d->stderr_text());
  return std::move(*d);
}

// The node's bridge outlives every VM by design; it goes with the test's
// network namespace, but the left-behind check runs before that.
struct BridgeGone {
  ~BridgeGone() { (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", "kavrik0"})); }
};

inline void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Runs `body(scratch, registry)` as a root test on a VM host with a local
// registry.
inline void on_vm_host(std::string_view prefix, const std::function<void(const fs::path&, ts::LocalRegistry&)>& body) {
  vorn_test_support::run_root_test(prefix, [&](const fs::path& scratch) {
    BridgeGone bridge_gone;
    mark_private_mount_namespace();
    fs::create_directories(scratch / "registry");
    ts::LocalRegistry registry(scratch / "registry");
    body(scratch, registry);
  });
}
// ---- what the host holds for a VM home ----------------------------------------

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ProcessInfo {
  pid_t pid = 0;
  std::vector<std::string> argv;
};

// The processes with a command line (not those that ended meanwhile).
inline std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> out;
  for (const std::int32_t pid : vorn_common::procfs::list_pids()) {
    auto argv = vorn_common::procfs::read_command_line("/proc", pid);
    if (argv && !argv->empty()) out.push_back({static_cast<pid_t>(pid), std::move(*argv)});
  }
  return out;
}

// Mount points of this mount namespace (octal escapes of mountinfo undone).
inline std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  std::istringstream in(read_all("/proc/self/mountinfo"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    out.push_back(plain);
  }
  return out;
}

// What the host holds for the VMs of `home`, one text per thing, of the
// kinds asked for: processes whose command line names a path below it,
// mounts below it, loop devices backed by a file below it, TAP devices, VM
// directories, and the entries of the image cache's image directories.
enum Holdings : unsigned {
  kProcesses = 1,
  kMounts = 2,
  kLoopDevices = 4,
  kTapDevices = 8,
  kVmDirectories = 16,
  kImageEntries = 32,
  kHostResources = kProcesses | kMounts | kLoopDevices | kTapDevices,
  kEverything = kHostResources | kVmDirectories,
};

inline std::set<std::string> host_holdings(const fs::path& home, unsigned kinds = kEverything) {
  const std::string below = home.string() + "/";
  const auto under = [&](const std::string& path) { return path.rfind(below, 0) == 0; };
  std::set<std::string> out;
  std::error_code ec;
  if (kinds & kProcesses) {
    for (const auto& p : processes()) {
      const bool names_home = std::any_of(p.argv.begin(), p.argv.end(),
                                          [&](const std::string& a) { return a.find(below) != std::string::npos; });
      if (names_home) out.insert("process " + fs::path(p.argv[0]).filename().string() + " " + std::to_string(p.pid));
    }
  }
  if (kinds & kMounts) {
    for (const auto& point : mount_points()) {
      if (under(point)) out.insert("mount " + point);
    }
  }
  if (kinds & kLoopDevices) {
    for (const auto& dev : fs::directory_iterator("/sys/block", ec)) {
      const std::string name = dev.path().filename();
      if (name.rfind("loop", 0) != 0) continue;
      std::string backing = read_all(dev.path() / "loop" / "backing_file");
      if (!backing.empty() && backing.back() == '\n') backing.pop_back();
      if (under(backing)) out.insert("loop device " + name + " " + backing);
    }
  }
  if (kinds & kTapDevices) {
    for (const auto& dev : fs::directory_iterator("/sys/class/net", ec)) {
      const std::string name = dev.path().filename();
      if (name.rfind("tap-", 0) == 0) out.insert("network device " + name);
    }
  }
  if (kinds & kVmDirectories) {
    for (const auto& dir : fs::directory_iterator(home / "kavrik" / "vms", ec)) {
      if (dir.is_directory()) out.insert("VM directory " + dir.path().filename().string());
    }
  }
  if (kinds & kImageEntries) {
    for (const auto& image : fs::directory_iterator(home / "kavrik" / "images", ec)) {
      std::error_code inner;
      for (const auto& entry : fs::directory_iterator(image.path(), inner)) {
        out.insert("image entry " + image.path().filename().string() + "/" + entry.path().filename().string());
      }
    }
  }
  return out;
}

inline std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += "\n  " + i;
  return out;
}

inline std::string real_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// One VM home on the VM host, with the host set up for one phase. Its guest
// kernel says it can boot from virtiofs, so VMs get the shared root unless
// virtiofsd is missing (see `VirtiofsKernelConfig`). Lingering programs come
// first on the search path: `mount` stays 2 s after it mounted an overlay,
// `debugfs` 2 s after it wrote into a block image being built, `ip` 2 s after
// it made a TAP device.
class StormHost {
 public:
  StormHost(const fs::path& scratch, const std::string& name, std::string kernel)
      : home_(scratch / name), slow_(scratch / (name + "-slow")), kernel_(std::move(kernel)) {
    const std::map<std::string, std::string> lingering = {
        {"mount", "*\"-t overlay\"*"}, {"debugfs", "*rootfs.img.tmp*"}, {"ip", "\"tuntap add \"*"}};
    for (const auto& [program, args] : lingering) {
      fs::create_directories(slow_ / program);
      write_script(slow_ / program / program, "#!/bin/sh\n'" + real_program(program) +
                                                  "' \"$@\"\nrc=$?\ncase \"$*\" in " + args +
                                                  ") sleep 2 ;; esac\nexit $rc\n");
    }
  }

  [[nodiscard]] const fs::path& home() const { return home_; }

  // The lingering programs are the test's own, not the daemon's: each ends
  // 2 s after its work, which the last phases can take less than. Waits (at
  // most 10 s) until none runs, so that the holdings count only what the
  // daemon left.
  void wait_for_lingering_programs() const {
    const std::string mark = slow_.string() + "/";
    const auto lingering = [&] {
      for (const auto& p : processes()) {
        for (const auto& a : p.argv) {
          if (a.rfind(mark, 0) == 0) return true;
        }
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lingering() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The daemon's (and the jobs') options for the host set up as `setup`
  // says (by default a plain host).
  [[nodiscard]] DaemonOptions options(const HostSetup& setup = {},
                                      const std::map<std::string, std::string>& extra = {}) const {
    auto knobs = slice_knobs();
    knobs.insert(setup.knobs.begin(), setup.knobs.end());
    knobs.insert(extra.begin(), extra.end());
    auto options = vm_host_options(home_, knobs);
    std::ofstream(home_ / "kavrik" / "kernels" / "vmlinux", std::ios::binary) << kernel_;
    const char* path = std::getenv("PATH");
    const std::string system = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    if (setup.block_root) options.env["PATH"] = kavrik_tool().parent_path().string() + ":" + system;
    if (!setup.slow_program.empty()) {
      options.env["PATH"] = (slow_ / setup.slow_program).string() + ":" + options.env["PATH"];
    }
    return options;
  }

 private:
  fs::path home_;
  fs::path slow_;
  std::string kernel_;
};

// Waits (at most `limit`) until `phase` is seen; whether it was. `before`:
// Waits (bounded) until nothing of the VMs of `home` holds the host; what
// still does.
inline std::set<std::string> wait_until_nothing_held(const fs::path& home) {
  std::set<std::string> held = host_holdings(home, kHostResources | kVmDirectories);
  for (int i = 0; i < 1500 && !held.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = host_holdings(home, kHostResources | kVmDirectories);
  }
  return held;
}

}  // namespace vorn_compute_server::testing::host
