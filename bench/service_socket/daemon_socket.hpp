// Shared by the service-socket benchmarks: the daemon's object server
// arrangement (context "root", domain "cloud", the compute domain handlers
// over `store`) served on the Unix socket `path` by `runtime`, and floods of
// connections that wait for their answers.
#pragma once

#include "socket_load.hpp"

#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/daemon/startup.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace daemon_socket {

// The serving socket; nullptr, after a message on standard error, when the
// handlers cannot be registered or the socket cannot be served.
inline std::unique_ptr<wexo::UnixServer> serve(vorn_common::Runtime& runtime, const wexo::ObjectServer& server,
                                               const std::shared_ptr<wexo::CloudDomain>& store,
                                               const std::string& path) {
  if (auto r = vorn_compute_server::daemon::start_object_server(server, "root", "cloud", store); !r) {
    std::fprintf(stderr, "registration: %s\n", r.error().c_str());
    return nullptr;
  }
  auto serving = wexo::UnixServer::start(runtime, server, {wexo::Listener{"root", path}});
  if (!serving) {
    std::fprintf(stderr, "start failed: %s\n", serving.error().message.c_str());
    return nullptr;
  }
  return std::move(*serving);
}

// `count` connections that have each sent `line` and not yet read the
// answer (a connection that fails is reported and left out).
inline std::vector<int> open_flood(const std::string& path, const std::string& line, std::size_t count) {
  std::vector<int> fds;
  const auto a = socket_load::address(path);
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = socket_load::connect_and_send(a, line);
    if (fd < 0) {
      std::perror("flood connection");
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace daemon_socket
