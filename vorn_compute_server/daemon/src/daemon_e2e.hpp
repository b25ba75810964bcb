// End-to-end helper: runs the built daemon binary as a child process in a
// temporary HOME and talks to it over its Unix socket.
//
//   vorn_test_support::TempDir home("vorn_e2e");
//   auto daemon = DaemonProcess::start(home.path());
//   ASSERT_TRUE(daemon) << daemon.error();
//   ASSERT_TRUE(daemon->wait_for_socket()) << daemon->stderr_text();
//   json health = daemon->result("rpc.health");          // JSON-RPC calls: vorn_test_support/json_rpc.hpp
//   auto reply = daemon->request(R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})");  // raw lines
//   EXPECT_EQ(daemon->interrupt_and_wait(), 0);
//
// `DaemonTest` is the fixture of a test with one daemon in its home: `start`
// runs it and waits for its socket, TearDown stops it with SIGINT and
// expects exit code 0, and `call`, `result` and `error` go to it.
//
// The child runs with HOME set to the temporary directory, NO_COLOR=1, the
// temporary directory as working directory, and without the variables that
// would point it at the host's real state (SUDO_USER, DOAS_USER, KAVRIK_HOME,
// VORN_PROC_SOCKET, EXPLORER_ADDRESSES, the daemon's VORN_COMPUTE_* settings);
// `DaemonOptions::env` adds or overrides variables. Standard output and
// standard error go to files in the home ("daemon.out", "daemon.err" unless
// `DaemonOptions::output_name` says otherwise).
//
// A `DaemonProcess` that is still running when it is destroyed is killed
// with SIGKILL and reaped. Not thread-safe: one test thread per object.
#pragma once

#include "vorn_common/process.hpp"
#include "vorn_test_support/json_rpc.hpp"
#include "vorn_test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn_compute_server::testing {

struct DaemonOptions {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;    // set in the child (after the clean-up above)
  std::vector<std::string> unset_env;        // removed from the child's environment
  std::optional<std::filesystem::path> cwd;  // default: the home
  // The output files in the home: "<name>.out" and "<name>.err" (two
  // daemons started at once on one home each need their own).
  std::string output_name = "daemon";
};

// The path of the built daemon binary (VORN_E2E_DAEMON_BINARY instead, when
// set: a bench's reference build).
[[nodiscard]] std::filesystem::path daemon_binary();

// Makes the daemon fall back to the stand-by driver, for tests of what a
// client sees when the VM manager is missing: KAVRIK_HOME is placed beneath a
// regular file in `home`, so its directories cannot be made.
void use_standby_driver(DaemonOptions& options, const std::filesystem::path& home);

// A host on which the daemon runs VMs on the stand-ins, laid out under
// `home` (the daemon's HOME and working directory):
//   <home>/kavrik              KAVRIK_HOME, with "kernels/vmlinux" (a
//                              fixture file: the stand-in boots nothing)
//   <home>/bin/kavrik-init     the guest init stand-in (looked up relative
//                              to the working directory)
//   KAVRIK_CH_BIN              the cloud-hypervisor stand-in
//   PATH                       the real `kavrik` tool and the virtiofsd
//                              stand-in first, then the test's own PATH
// The options it returns start the daemon on that host. Needs root and is
// meant for fresh namespaces (run_in_fresh_namespaces / run_root_test):
// the daemon then creates its bridge, TAP devices, mounts and loop devices
// there. `knobs` go into the daemon's environment (the stand-ins inherit
// them).
[[nodiscard]] DaemonOptions vm_host_options(const std::filesystem::path& home,
                                            const std::map<std::string, std::string>& knobs = {});

// The built programs the VM host uses (the tool: VORN_E2E_KAVRIK_TOOL instead,
// when set).
[[nodiscard]] std::filesystem::path kavrik_tool();
[[nodiscard]] std::filesystem::path cloud_hypervisor_standin();

// The daemon's default socket path under a home.
[[nodiscard]] std::string default_socket_path(const std::filesystem::path& home);

// Connects, sends `line` plus a line feed, and returns the first reply line
// (without its line feed). Errors: connection, I/O, or no reply within `limit`.
[[nodiscard]] tl::expected<std::string, std::string> unix_request(
    const std::string& socket_path, const std::string& line,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

class DaemonProcess : public vorn_test_support::RpcCalls {
 public:
  [[nodiscard]] static tl::expected<DaemonProcess, std::string> start(const std::filesystem::path& home,
                                                                      DaemonOptions options = {});
  DaemonProcess(DaemonProcess&&) noexcept = default;
  DaemonProcess& operator=(DaemonProcess&&) noexcept = default;
  ~DaemonProcess() override;

  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  void set_socket_path(std::string path) { socket_path_ = std::move(path); }

  // Waits until the socket accepts a connection; false when the daemon ended
  // first or the limit passed.
  [[nodiscard]] bool wait_for_socket(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until standard output holds `text`; false when the daemon ended first or the limit passed.
  [[nodiscard]] bool wait_for_output(const std::string& text,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));

  [[nodiscard]] tl::expected<std::string, std::string> request(const std::string& line);

  // Waits until the daemon catches SIGINT (its handler is installed only once
  // it serves; an earlier SIGINT ends it without clean-up).
  [[nodiscard]] bool wait_for_sigint_handler(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the SIGINT handler, sends SIGINT and waits; the exit code, or
  // -signal when a signal ended it.
  int interrupt_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends a signal and waits, as above.
  int signal_and_wait(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits for the end without signalling (for daemons that stop by themselves).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  [[nodiscard]] bool running();

  [[nodiscard]] std::string stdout_text() const;
  [[nodiscard]] std::string stderr_text() const;

 protected:
  nlohmann::json exchange(const nlohmann::json& request) override;

 private:
  DaemonProcess(vorn_common::process::Child child, std::filesystem::path out, std::filesystem::path err,
                std::string socket_path)
      : child_(std::move(child)), out_(std::move(out)), err_(std::move(err)), socket_path_(std::move(socket_path)) {}

  vorn_common::process::Child child_;
  std::filesystem::path out_, err_;
  std::string socket_path_;
  std::optional<int> exit_;
};

// Runs the binary to its end (for runs that stop during start-up); the
// result holds its output and exit status.
[[nodiscard]] tl::expected<vorn_common::process::Output, std::string> run_daemon_to_end(
    const std::filesystem::path& home, DaemonOptions options = {},
    std::chrono::milliseconds limit = std::chrono::seconds(60));

class DaemonTest : public ::testing::Test, public vorn_test_support::RpcCalls {
 protected:
  void TearDown() override;
  // Starts the daemon in the home and waits for its socket; a fatal failure
  // (check with ASSERT_NO_FATAL_FAILURE in a test body) when either fails.
  void start(DaemonOptions options = {});
  nlohmann::json exchange(const nlohmann::json& request) override;

  vorn_test_support::TempDir home_{"vorn_e2e"};
  std::optional<DaemonProcess> daemon_;
};

}  // namespace vorn_compute_server::testing
