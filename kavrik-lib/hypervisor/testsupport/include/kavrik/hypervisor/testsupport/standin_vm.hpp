// A VM for tests, played by the cloud-hypervisor stand-in
// (standins/cloud-hypervisor): a configuration whose directory is a test's
// temporary directory, a launch through the real `launch_cloud_hypervisor`
// with the stand-in's knobs in its environment, and a destructor that kills
// what is left (also the process of a launch that failed after the start,
// found by its API socket on its command line), so no test leaves a process
// behind.
//
//   StandinVm vm(dir.path() / "vm", {{"CH_STANDIN_LINGER", "1"}});
//   ASSERT_TRUE(vm.launch());
//   auto info = vm.info();   // the stand-in's GET /api/v1/vm.info
//
// The knobs and KAVRIK_CH_BIN (the stand-in's path) are set in the process
// environment only while the launch runs. Not thread-safe (it changes the
// process environment); one object per VM.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/hypervisor/process.hpp"
#include "kavrik/vm/config.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kavrik::testsupport {

using Knobs = std::vector<std::pair<std::string, std::string>>;

// The stand-in program (its path is compiled in).
[[nodiscard]] std::filesystem::path standin_program();

// A small VM: 1 vCPU, 256 MiB, a block root at "<vm_dir>/rootfs.img", no
// network device, vsock context id 3, and a guest command line with the
// "kavrik." parameters of a guest that runs /bin/sh.
[[nodiscard]] VmConfig standin_config(const std::filesystem::path& vm_dir);

// Runs `fn` with the knobs and KAVRIK_CH_BIN set, restoring the environment after.
template <class Fn>
auto with_standin_env(const Knobs& knobs, Fn&& fn) -> decltype(fn());

void set_env(const Knobs& knobs);
void unset_env(const Knobs& knobs);

// Sends SIGKILL and waits until the process is reaped (by its launch's reaper).
void kill_and_wait(std::int32_t pid);
// Waits until the process is gone; false after `limit`.
[[nodiscard]] bool wait_gone(std::int32_t pid, std::chrono::milliseconds limit);

// Starts `argv` (argv[0] a path) as an orphan, as a program that a killed
// daemon started is: a shell starts it in the background and ends at once.
// Its pid once its command line is `argv` (0 when that never happens). The
// caller becomes its parent when it is a subreaper (the root-test fixture).
[[nodiscard]] std::int32_t start_orphan(const std::vector<std::string>& argv);

class StandinVm {
 public:
  explicit StandinVm(std::filesystem::path vm_dir, Knobs knobs = {});
  StandinVm(std::filesystem::path vm_dir, Knobs knobs, VmConfig config);
  ~StandinVm();
  StandinVm(const StandinVm&) = delete;
  StandinVm& operator=(const StandinVm&) = delete;

  [[nodiscard]] tl::expected<std::uint32_t, Error> launch(const LaunchOptions& options = {});

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] VmConfig& config() { return config_; }
  [[nodiscard]] std::int32_t pid() const { return pid_; }
  [[nodiscard]] std::string api_socket() const { return (dir_ / "api.sock").string(); }
  [[nodiscard]] std::string vsock_socket() const { return (dir_ / "vsock.sock").string(); }
  // The stand-in's info answer; null when it cannot be had.
  [[nodiscard]] nlohmann::json info() const;
  // The processes whose command line names this VM's API socket (also one
  // whose launch failed after the start).
  [[nodiscard]] std::vector<std::int32_t> processes() const;
  // Waits until no such process exists (reaped, not just ended); false after `limit`.
  [[nodiscard]] bool wait_no_process(std::chrono::milliseconds limit) const;

 private:
  std::filesystem::path dir_;
  Knobs knobs_;
  VmConfig config_;
  std::int32_t pid_ = 0;
};

template <class Fn>
auto with_standin_env(const Knobs& knobs, Fn&& fn) -> decltype(fn()) {
  set_env(knobs);
  struct Restore {
    const Knobs& k;
    ~Restore() { unset_env(k); }
  } restore{knobs};
  return fn();
}

}  // namespace kavrik::testsupport
