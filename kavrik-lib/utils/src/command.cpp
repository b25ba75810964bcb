/*
 * Runs external programs through a replaceable runner and turns their failures into text or log
 * events. Two kinds of failure stay apart throughout: a program that could not be run gives a
 * proc::Error, while one that ran and failed gives an Output whose `err` holds its error text.
 */
#include "kavrik/utils/command.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <cstring>

namespace kavrik {
namespace {

namespace proc = vorn_common::process;
namespace vlog = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::utils";

class SystemRunner final : public CommandRunner {
 public:
  tl::expected<proc::Output, proc::Error> run(const proc::Command& command) override { return proc::run(command); }
};

}  // namespace

// The runner is built on the first call, which C++ makes thread-safe, and holds no state, so
// callers share one instance.
CommandRunner& system_command_runner() {
  static SystemRunner runner;
  return runner;
}

tl::expected<proc::Output, proc::Error> run_program(CommandRunner& runner, std::string program,
                                                    const std::vector<std::string>& args) {
  // The program name becomes argv[0]: "ip" with {"link", "show"} gives three entries, and empty
  // `args` gives one.
  proc::Command command;
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(std::move(program));
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return runner.run(command);
}

std::string start_failure_text(const proc::Error& error) {
  // A sys_errno of 0 means there is no system error to name, so the message is used; 2 gives the
  // text for ENOENT.
  if (error.sys_errno != 0) return std::strerror(error.sys_errno);
  return error.message;
}

std::string command_failure_text(std::string_view prefix, const proc::Output& output) {
  std::string text(prefix);
  text += vorn_common::utf8::make_valid(output.err);
  return text;
}

// Failures reach only the debug log, so a caller that must react to one needs `run_program`
// instead.
void run_best_effort(CommandRunner& runner, std::string program, const std::vector<std::string>& args,
                     std::string_view context) {
  auto out = run_program(runner, std::move(program), args);
  if (!out) {
    vlog::event(kTarget, vlog::Level::Debug, "Best-effort command failed to execute",
                {{"context", context}, {"error", out.error().message}});
    return;
  }
  if (!out->success()) {
    const std::string err = vorn_common::utf8::make_valid(out->err);
    vlog::event(kTarget, vlog::Level::Debug, "Best-effort command failed",
                {{"context", context}, {"stderr", vorn_common::utf8::trim_white_space(err)}});
  }
}

}  // namespace kavrik
