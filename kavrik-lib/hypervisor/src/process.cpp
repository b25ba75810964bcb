#include "kavrik/hypervisor/process.hpp"

#include "kavrik/storage/programs.hpp"
#include "kavrik/utils/process.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_common/work_gate.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kavrik {
namespace {

constexpr std::string_view kProcessLogTarget = "kavrik_lib::hypervisor::process";

using Clock = std::chrono::steady_clock;

std::string lossy(const std::filesystem::path& p) { return vorn_common::utf8::make_valid(p.native()); }

std::filesystem::path console_path(const std::filesystem::path& vm_dir, const VmConfig& config) {
  return config.log_path ? std::filesystem::path(*config.log_path) : vm_dir / "console.log";
}

bool is_shared_fs(const MountConfig& m) { return !m.type || *m.type == "virtiofs"; }

// One connection attempt; the socket is closed again at once.
bool accepts_connection(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  const vorn_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

tl::expected<std::filesystem::path, Error> find_cloud_hypervisor(const LaunchOptions& options) {
  if (const char* configured = std::getenv("KAVRIK_CH_BIN"); configured != nullptr) {
    const std::string_view value(configured);
    std::error_code ec;
    if (!value.empty() && vorn_common::utf8::is_valid(value) && std::filesystem::exists(value, ec)) {
      return std::filesystem::path(value);
    }
  }
  if (auto found = find_in_path("cloud-hypervisor", options.fallbacks, options.host)) return *found;
  return tl::make_unexpected(
      Error(Error::Kind::HypervisorNotFound, "cloud-hypervisor not found. Install it or set KAVRIK_CH_BIN env var."));
}

void push_arg_str(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  args.emplace_back(flag);
  args.emplace_back(value);
}

void push_arg_owned(std::vector<std::string>& args, std::string_view flag, std::string&& value) {
  args.emplace_back(flag);
  args.push_back(std::move(value));
}

void push_arg_lossy(std::vector<std::string>& args, std::string_view flag, const std::filesystem::path& value) {
  push_arg_owned(args, flag, lossy(value));
}

std::vector<std::string> build_cloud_hypervisor_args(const std::filesystem::path& vm_dir, const VmConfig& config) {
  std::vector<std::string> args;
  // The process tests of stop, removal and the liveness pass look for this very text.
  push_arg_owned(args, "--api-socket", vmm_api_socket(vm_dir));
  push_arg_owned(args, "--cpus", fmt::format("boot={}", config.vcpu));
  push_arg_owned(args, "--memory", fmt::format("size={}M,shared=on", config.memory_mb));
  push_arg_str(args, "--kernel", config.kernel.path);
  push_arg_str(args, "--cmdline", config.kernel.cmdline);
  if (config.kernel.initrd_path) push_arg_str(args, "--initramfs", *config.kernel.initrd_path);
  if (config.rootfs.type == RootfsType::Virtiofs) {
    push_arg_owned(args, "--fs", "tag=rootfs,socket=" + config.rootfs.source);
  } else {
    push_arg_owned(args, "--disk", "path=" + config.rootfs.source);
  }
  push_arg_owned(args, "--console", "file=" + lossy(console_path(vm_dir, config)));
  push_arg_str(args, "--serial", "off");
  if (config.network.tap_device) {
    std::string net = "tap=" + *config.network.tap_device;
    if (config.network.mac_address) net += ",mac=" + *config.network.mac_address;
    push_arg_owned(args, "--net", std::move(net));
  }
  for (const auto& m : config.mounts) {
    if (!is_shared_fs(m)) continue;
    push_arg_owned(args, "--fs", "tag=" + m.tag.value_or(m.target) + ",socket=" + m.source);
  }
  if (config.vsock_cid != 0) {
    push_arg_owned(args, "--vsock", fmt::format("cid={},socket={}", config.vsock_cid, lossy(vm_dir / "vsock.sock")));
  }
  push_arg_lossy(args, "--log-file", vm_dir / "cloud-hypervisor.log");
  return args;
}

tl::expected<void, Error> check_option_values(const std::filesystem::path& vm_dir, const VmConfig& config) {
  std::vector<std::pair<std::string_view, std::string>> values = {
      {"VM directory", lossy(vm_dir)},
      {"console file", lossy(console_path(vm_dir, config))},
      {"root file system source", config.rootfs.source},
  };
  if (config.network.tap_device) {
    values.emplace_back("TAP device", *config.network.tap_device);
    if (config.network.mac_address) values.emplace_back("MAC address", *config.network.mac_address);
  }
  for (const auto& m : config.mounts) {
    if (!is_shared_fs(m)) continue;
    values.emplace_back("mount tag", m.tag.value_or(m.target));
    values.emplace_back("mount source", m.source);
  }
  for (const auto& [what, value] : values) {
    if (value.find(',') != std::string::npos) {
      return tl::make_unexpected(
          Error(Error::Kind::ConfigError,
                fmt::format("{} contains ',', which would add hypervisor options: {}", what, value)));
    }
  }
  return {};
}

std::vector<std::string> redact_args(std::vector<std::string> args) {
  constexpr std::string_view kEnv = "kavrik.env=";
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--cmdline") continue;
    std::string& line = args[i + 1];
    std::size_t pos = 0;
    while ((pos = line.find(kEnv, pos)) != std::string::npos) {
      // Only a whole parameter: at the start or after a space.
      if (pos != 0 && line[pos - 1] != ' ') {
        pos += kEnv.size();
        continue;
      }
      const std::size_t begin = pos + kEnv.size();
      std::size_t end = line.find(' ', begin);
      if (end == std::string::npos) end = line.size();
      line.replace(begin, end - begin, "<redacted>");
      pos = begin;
    }
  }
  return args;
}

tl::expected<void, Error> wait_for_api_socket(const std::filesystem::path& api_socket, const LaunchOptions& options) {
  const auto deadline = Clock::now() + options.readiness_timeout;
  std::chrono::milliseconds pause = std::min(options.poll_interval, std::chrono::milliseconds(5));
  for (;;) {
    if (accepts_connection(api_socket)) return {};
    if (Clock::now() > deadline) {
      return tl::make_unexpected(
          Error(Error::Kind::ProcessError, "timeout waiting for API socket: " + lossy(api_socket)));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, options.poll_interval);
  }
}

tl::expected<std::uint32_t, Error> launch_cloud_hypervisor(const std::filesystem::path& vm_dir, const VmConfig& config,
                                                           const LaunchOptions& options) {
  auto program = find_cloud_hypervisor(options);
  if (!program) return tl::make_unexpected(std::move(program.error()));
  if (auto checked = check_option_values(vm_dir, config); !checked) return tl::make_unexpected(checked.error());
  std::vector<std::string> args = build_cloud_hypervisor_args(vm_dir, config);
  if (vorn_common::log::enabled(kProcessLogTarget, vorn_common::log::Level::Debug)) {
    vorn_common::log::event(kProcessLogTarget, vorn_common::log::Level::Debug, "Launching cloud-hypervisor",
                            {{"bin", lossy(*program)}, {"args", fmt::format("{}", redact_args(args))}});
  }

  vorn_common::process::Command command;
  command.argv.reserve(args.size() + 1);
  // A name without '/' would be looked up on the search path again.
  command.argv.push_back(program->native().find('/') == std::string::npos ? "./" + program->native()
                                                                          : program->native());
  for (auto& a : args) command.argv.push_back(std::move(a));
  command.inherit_stdin = true;
  // The hypervisor is no part of the daemon's process group, so a Ctrl-C
  // aimed at the daemon does not take the VMs down with it.
  command.new_process_group = true;
  command.out = vorn_common::process::Sink::to_file(console_path(vm_dir, config), false, 0666);
  command.err = vorn_common::process::Sink::same_as_out();
  auto child = vorn_common::process::spawn(command);
  if (!child) {
    const auto& e = child.error();
    if (e.kind == vorn_common::process::Error::Kind::Io) {
      return tl::make_unexpected(Error(IoError(std::error_code(e.sys_errno, std::generic_category()))));
    }
    const std::string reason = e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.message;
    return tl::make_unexpected(Error(Error::Kind::ProcessError, "failed to start cloud-hypervisor: " + reason));
  }
  // posix_spawn hands back the pid before the child can be reaped, and only
  // this handle reaps it, so the id is always there to read.
  const auto pid = static_cast<std::uint32_t>(child->pid());

  // Until its API socket answers, the hypervisor is this handle's: a failed
  // wait kills and reaps it through the handle, which cannot hit another
  // process, since an unreaped child keeps its id.
  auto ready = options.on_started ? options.on_started(pid) : tl::expected<void, Error>();
  // Getting ready is the hypervisor's own work, for as long as it takes (up
  // to the readiness limit): a thread that holds a place among a bounded
  // kind of work (the node's heavy steps) gives it back for good here, since
  // a launch that got this far has nothing heavy left but the clean-up of a
  // failure, which runs under the VM's lock and so waits for no place.
  if (ready) {
    vorn_common::give_held_place_back();
    ready = wait_for_api_socket(vm_dir / "api.sock", options);
  }
  if (!ready) {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return tl::make_unexpected(ready.error());
  }
  // Ready: it outlives this call (and the launching process); a background
  // reaper collects it when it ends.
  child->detach();
  vorn_common::log::event(kProcessLogTarget, vorn_common::log::Level::Info, "Cloud Hypervisor started", {{"pid", pid}});
  return pid;
}

}  // namespace kavrik
