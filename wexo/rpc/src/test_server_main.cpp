// A small object server for the tests that need a separate process (SIGINT
// handling): serves the context "root" on the socket path given as the only
// argument until SIGINT, then exits 0; a start-up failure prints
// "Error: <message>" on standard error and exits 1.
#include "wexo/object_server.hpp"
#include "wexo/unix_server.hpp"

#include <vorn_common/runtime.hpp>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket path>\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  vorn_common::Runtime runtime(2);
  wexo::ObjectServer server = wexo::new_object_server();
  wexo::register_context(server, "root");
  (void)wexo::register_domain(server, "root", "cloud");
  auto served = wexo::run_object_server(runtime, server, {wexo::Listener{"root", argv[1]}});
  if (!served) {
    std::fprintf(stderr, "Error: %s\n", served.error().message.c_str());
    return 1;
  }
  return 0;
}
