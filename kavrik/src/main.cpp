// Process entry of the VM-manager command-line tool (see kavrik_cli/cli.hpp).
#include "kavrik_cli/cli.hpp"

#include <vorn_common/log.hpp>

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  // A reader that goes away (a closed pipe) ends a write with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  namespace vlog = vorn_common::log;
  // Standard output is the command's answer (the inspect report, the guest's
  // output); progress lines go to standard error.
  vlog::init({vlog::Directive{"", vlog::Level::Info}}, false);
  vlog::set_capture([](vlog::Level level, std::string_view target, std::string_view message) {
    const std::string line = vlog::format_line(target, level, message, false) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  auto parsed = kavrik_cli::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!parsed.invocation) return parsed.exit_code;
  return kavrik_cli::run(*parsed.invocation, std::cout, std::cerr);
}
