#include "vorn_compute_server/daemon/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vorn_compute_server::daemon {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::string line = "fatal error: " + std::string(message) + "\n";
  // One write, so that the line is not interleaved with other output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kFatalExitStatus);
}

}  // namespace vorn_compute_server::daemon
