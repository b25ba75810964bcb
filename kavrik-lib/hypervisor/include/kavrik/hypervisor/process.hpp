// The hypervisor process of a VM: finding the cloud-hypervisor program,
// turning a `VmConfig` into its command line, starting it with its console
// file, and waiting until its API socket accepts connections.
//
// `launch_cloud_hypervisor` starts the program from the VM directory's
// "api.sock", "vsock.sock", "cloud-hypervisor.log" and the console file
// (`log_path`, else "console.log" in the VM directory). Standard output and
// standard error share that one console file, truncated at each launch and
// created with mode 0666 (before the umask). The launch then polls the API
// socket (first attempt at once, then after pauses of 5 ms, doubling up to
// `poll_interval`, 20 ms: a hypervisor is usually up within tens of
// milliseconds, hundreds on a busy host, and each start would otherwise
// wait up to a whole longer interval more; a try costs one connect) until it
// accepts a connection or `readiness_timeout` has passed (`on_started`
// is told the process id first); whether the process
// still lives is not examined, so a program that dies early is reported by
// the time-out. Until then the launch owns the child: when the wait fails, it
// is killed (SIGKILL) and reaped through its process handle before the error
// returns, so nothing of a failed launch is left running. Once ready it is
// handed to a background reaper that waits for its own pid: it outlives the
// launch (and the launching process), never lingers as a zombie, and the
// caller never waits on it.
//
// Values that the hypervisor reads as comma-separated option lists (the VM
// directory, the console file, the root file system's socket or image, the
// TAP device and MAC address, each shared mount's tag and socket) must not
// contain ',': one would add options of the guest's choosing. Such a
// configuration is refused before anything is started.
//
// Errors (`kavrik::Error`): HypervisorNotFound "cloud-hypervisor not found.
// Install it or set KAVRIK_CH_BIN env var."; ConfigError for a ',' in an
// option value; Io when the console file cannot be opened; ProcessError
// "failed to start cloud-hypervisor: <system error>" and "timeout waiting for
// API socket: <path>".
//
// Logs (target "kavrik_lib::hypervisor::process"): DEBUG "Launching
// cloud-hypervisor" with `bin` and `args` (the value of "kavrik.env=" in the
// guest command line replaced, since the guest's environment may hold
// secrets), INFO "Cloud Hypervisor started" with `pid`.
//
// Blocking: the launch blocks its thread for the readiness wait; run it on a
// blocking thread. A place among a bounded kind of work that the thread
// holds (`vorn_common::HeldPlace`) is given back for that wait and not taken
// again. Thread-safe; reads the process environment.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/utils/host_paths.hpp"
#include "kavrik/vm/config.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

struct LaunchOptions {
  std::chrono::milliseconds readiness_timeout{30'000};
  std::chrono::milliseconds poll_interval{20};
  // The search path and the fixed candidates of the program lookup.
  HostPaths host;
  std::vector<std::filesystem::path> fallbacks = {"/usr/local/bin/cloud-hypervisor", "/usr/bin/cloud-hypervisor"};
  // Called with the new process's id as soon as it exists, before the
  // readiness wait, so that the caller can record it; its error kills and
  // reaps the process and ends the launch with that error.
  std::function<tl::expected<void, Error>(std::uint32_t pid)> on_started;
};

// KAVRIK_CH_BIN when it is set, UTF-8 and names something that exists (its
// kind and permissions are not examined); else "cloud-hypervisor" on the
// search path (executable regular files only); else the first fallback that
// exists.
[[nodiscard]] tl::expected<std::filesystem::path, Error> find_cloud_hypervisor(const LaunchOptions& options = {});

void push_arg_str(std::vector<std::string>& args, std::string_view flag, std::string_view value);
void push_arg_owned(std::vector<std::string>& args, std::string_view flag, std::string&& value);
void push_arg_lossy(std::vector<std::string>& args, std::string_view flag, const std::filesystem::path& value);

// The command line after the program name, option by option (flag, value).
[[nodiscard]] std::vector<std::string> build_cloud_hypervisor_args(const std::filesystem::path& vm_dir,
                                                                   const VmConfig& config);

// ConfigError naming the first option value that holds a ','.
[[nodiscard]] tl::expected<void, Error> check_option_values(const std::filesystem::path& vm_dir,
                                                            const VmConfig& config);

// The argument list as logged: the value of "kavrik.env=" in the guest
// command line replaced by "<redacted>".
[[nodiscard]] std::vector<std::string> redact_args(std::vector<std::string> args);

// Polls until a connection to `api_socket` succeeds.
[[nodiscard]] tl::expected<void, Error> wait_for_api_socket(const std::filesystem::path& api_socket,
                                                            const LaunchOptions& options = {});

// Returns the process id once the API socket accepts connections.
[[nodiscard]] tl::expected<std::uint32_t, Error> launch_cloud_hypervisor(const std::filesystem::path& vm_dir,
                                                                         const VmConfig& config,
                                                                         const LaunchOptions& options = {});

}  // namespace kavrik
