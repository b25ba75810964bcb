// How the library runs host programs (mount, mkfs.ext4, ip, iptables, ...):
// through a `CommandRunner`, so that tests can record the exact argument
// lists or make one program fail, while production runs them through the
// one process runner of the code base (explicit argv, no shell).
//
// `run_best_effort` runs a program whose failure must not stop the caller:
// a program that cannot be started gives DEBUG "Best-effort command failed
// to execute" (fields `context`, `error`), one that exits with failure DEBUG
// "Best-effort command failed" (fields `context`, `stderr`, trimmed); both
// with the target kavrik_lib::utils. It returns nothing.
//
// `command_failure_text` is the common "<prefix><stderr>" text of a program
// that ran and failed, its standard error with invalid UTF-8 replaced.
//
// Thread-safety: `system_command_runner` is stateless and may be used from
// any thread; test runners document their own.
#pragma once

#include <vorn_common/process.hpp>

#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to its end, output captured as the command asks.
  [[nodiscard]] virtual tl::expected<vorn_common::process::Output, vorn_common::process::Error> run(
      const vorn_common::process::Command& command) = 0;
};

// The runner over vorn_common::process::run.
[[nodiscard]] CommandRunner& system_command_runner();

// argv = {program, args...}, output captured.
[[nodiscard]] tl::expected<vorn_common::process::Output, vorn_common::process::Error> run_program(
    CommandRunner& runner, std::string program, const std::vector<std::string>& args);

void run_best_effort(CommandRunner& runner, std::string program, const std::vector<std::string>& args,
                     std::string_view context);

// The system error text of a program that could not be started.
[[nodiscard]] std::string start_failure_text(const vorn_common::process::Error& error);

// `prefix` followed by the standard error as text (invalid UTF-8 replaced, not trimmed).
[[nodiscard]] std::string command_failure_text(std::string_view prefix, const vorn_common::process::Output& output);

}  // namespace kavrik
