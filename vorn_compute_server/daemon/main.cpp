// Process entry of the compute-node daemon.
//
// Exit statuses: 0 after SIGINT or a help/version request; 1 when start-up or
// serving fails ("Error: <message>" on standard error); 2 for a command-line
// error; 101 for a fatal internal error (including a runtime that cannot be
// built). SIGPIPE is ignored for the whole process; other signals keep their
// default actions until the object server installs its SIGINT handler. The
// soft limit on open descriptors is raised to the hard limit first, and the
// allocator's thresholds are fixed. After SIGINT the process ends as soon as
// the server has shut down: requests in progress are cancelled (guest
// commands abandoned) and background work is not waited for.
#include "vorn_common/runtime.hpp"
#include "vorn_compute_server/daemon/cli.hpp"
#include "vorn_compute_server/daemon/fatal.hpp"
#include "vorn_compute_server/daemon/startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

namespace d = vorn_compute_server::daemon;

// Writes to a closed descriptor 1 or 2 would otherwise land in whatever file
// or socket the daemon opens next under that number.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// Every client of the socket and of the TCP bridge holds descriptors; the
// customary soft limit of 1,024 would let a few hundred idle clients stop
// every accept. Best effort: the daemon runs, if less well, without it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// glibc raises its mmap threshold each time a large block is freed, and with
// it the free memory every arena may keep at its top (up to 64 MB each, and
// a malloc_trim leaves the tops of thread arenas alone): after a burst of
// large requests that memory would stay resident for good. At the default,
// fixed threshold large blocks are mapped on their own and arenas trimmed.
//
// glibc also gives a thread that finds its arena busy an arena of its own,
// up to eight per processor, and each arena keeps the memory of its busiest
// moment: with hundreds of threads waiting on VMs, guests and clients that
// came to tens of megabytes. The daemon mostly waits; a few arenas serve it.
void fix_allocator_thresholds() {
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  (void)::mallopt(M_ARENA_MAX, 4);
}

[[noreturn]] void finish(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still run connection or VM tasks that are not waited
  // for; ending here keeps them from racing static destruction.
  ::_exit(status);
}

int run(int argc, char** argv) {
  open_missing_standard_descriptors();
  raise_descriptor_limit();
  fix_allocator_thresholds();
  ::signal(SIGPIPE, SIG_IGN);

  auto runtime = vorn_common::Runtime::build(vorn_common::RuntimeOptions{});
  if (!runtime) d::fatal(runtime.error());

  auto cli = d::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!cli.cli) return cli.exit_code;

  auto result = d::run_daemon(**runtime, cli.cli->tcp_port);
  if (!result) {
    std::cout.flush();
    std::fflush(stdout);
    std::string line = "Error: " + result.error() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // The process ends here, with the runtime still up: tearing it down would
  // wait for every pool thread, and background VM work (a pull, a start) is
  // not waited for. Guest commands were abandoned by the server's shutdown.
  finish(result ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    finish(run(argc, argv));
  } catch (const std::exception& e) {
    d::fatal(e.what());
  } catch (...) {
    d::fatal("unknown exception");
  }
}
