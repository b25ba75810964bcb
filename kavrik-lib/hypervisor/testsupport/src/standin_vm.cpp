#include "kavrik/hypervisor/testsupport/standin_vm.hpp"

#include "kavrik/hypervisor/api.hpp"
#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/process.hpp>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace kavrik::testsupport {

std::filesystem::path standin_program() { return CLOUD_HYPERVISOR_STANDIN; }

// The last component of `vm_dir` becomes id and name: "/tmp/t/vm1" gives "vm1". The kernel, disk
// and log paths are only named here, no file is made.
VmConfig standin_config(const std::filesystem::path& vm_dir) {
  VmConfig c;
  c.id = vm_dir.filename().string();
  c.name = c.id;
  c.vcpu = 1;
  c.memory_mb = 256;
  c.kernel.path = (vm_dir / "vmlinux").string();
  // cmd ["/bin/sh"], workdir "/".
  c.kernel.cmdline = "console=hvc0 rw init=/kavrik-init root=/dev/vda kavrik.cmd=L2Jpbi9zaA== kavrik.workdir=/";
  c.rootfs.source = (vm_dir / "rootfs.img").string();
  c.rootfs.type = RootfsType::VirtioBlock;
  c.network.mode = NetworkMode::None;
  c.init.cmd = {"/bin/sh"};
  c.init.working_dir = "/";
  c.log_path = (vm_dir / "console.log").string();
  c.vsock_cid = 3;
  c.state_dir = vm_dir.string();
  return c;
}

void set_env(const Knobs& knobs) {
  ::setenv("KAVRIK_CH_BIN", standin_program().c_str(), 1);
  // Set after the program path, so a knob named KAVRIK_CH_BIN replaces it.
  for (const auto& [name, value] : knobs) ::setenv(name.c_str(), value.c_str(), 1);
}

// Removes the variables; values they had before set_env are not restored.
void unset_env(const Knobs& knobs) {
  ::unsetenv("KAVRIK_CH_BIN");
  for (const auto& kv : knobs) ::unsetenv(kv.first.c_str());
}

bool wait_gone(std::int32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A zombie still answers kill(pid, 0); only a reaped process is gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The clock is read after the probe, so a limit of 0 still probes once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void kill_and_wait(std::int32_t pid) {
  // For kill(), 0 and negative ids mean process groups or every process, and 0 is also what
  // start_orphan returns on failure.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)wait_gone(pid, std::chrono::seconds(30));
}

std::int32_t start_orphan(const std::vector<std::string>& argv) {
  // The program lands in $0 and its arguments in $@, so none needs quoting. The shell exits at
  // once, which leaves the process an orphan, and the redirections keep it off the shell's
  // streams.
  std::vector<std::string> sh = {"sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  auto started = vorn_common::process::run(vorn_common::process::Command(sh));
  if (!started || !started->success()) return 0;
  // The shell may be gone before its background child has executed the program, so /proc is
  // scanned up to 1000 times, 10 ms apart.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<std::int32_t>(std::stol(name));
      if (read_command_line("/proc", pid) == argv) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// `vm_dir` is copied, not moved: standin_config reads it in the same argument list, whose
// evaluation order is unspecified.
StandinVm::StandinVm(std::filesystem::path vm_dir, Knobs knobs)
    : StandinVm(vm_dir, std::move(knobs), standin_config(vm_dir)) {}

StandinVm::StandinVm(std::filesystem::path vm_dir, Knobs knobs, VmConfig config)
    : dir_(std::move(vm_dir)), knobs_(std::move(knobs)), config_(std::move(config)) {
  std::filesystem::create_directories(dir_);
}

std::vector<std::int32_t> StandinVm::processes() const {
  // A launch that failed after the start leaves its process running without
  // telling its id: it is found by its API socket on its command line.
  const std::string marker = (dir_ / "api.sock").string();
  std::vector<std::int32_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: then it is no longer there.
    auto cmdline = vorn_common::read_file(it->path() / "cmdline");
    // The arguments are separated by NUL bytes, so the socket path is sought as a substring and
    // also matches inside a longer argument.
    if (cmdline && cmdline->find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

bool StandinVm::wait_no_process(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    // A process that was reaped after the scan listed it does not count.
    for (std::int32_t pid : processes()) any = any || !wait_gone(pid, std::chrono::milliseconds(0));
    if (!any) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

StandinVm::~StandinVm() {
  kill_and_wait(pid_);
  for (std::int32_t pid : processes()) kill_and_wait(pid);
}

tl::expected<std::uint32_t, Error> StandinVm::launch(const LaunchOptions& options) {
  auto pid = with_standin_env(knobs_, [&] { return launch_cloud_hypervisor(dir_, config_, options); });
  // A failed launch leaves pid_ as it was; the destructor then relies on the scan.
  if (pid) pid_ = static_cast<std::int32_t>(*pid);
  return pid;
}

nlohmann::json StandinVm::info() const {
  auto body = api_request(api_socket(), "GET", "/api/v1/vm.info");
  // A failed request gives JSON null, a body that does not parse gives a discarded value; neither
  // throws.
  if (!body) return nullptr;
  return nlohmann::json::parse(*body, nullptr, false);
}

}  // namespace kavrik::testsupport
