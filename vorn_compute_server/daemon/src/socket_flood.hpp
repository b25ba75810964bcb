// For the tests that flood the daemon's object server in process: requests
// sent over its Unix socket on connections of their own, each left open
// until its reply is read, and waits bounded so that a server that never
// answers fails a test instead of hanging it (nothing depends on how fast an
// answer comes).
#pragma once

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace vorn_compute_server::testing {

inline constexpr int kAnswerBoundMs = 20'000;

// A connection that has sent one request line; -1 when that failed.
inline int send_request(const std::string& path, const nlohmann::json& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const std::string line = request.dump() + "\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply up to the server's end of stream; "" when none came within the bound.
inline std::string read_reply(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerBoundMs) != 1) return out;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// One request on a connection of its own; its reply parsed (discarded when
// not JSON).
inline nlohmann::json call(const std::string& path, const nlohmann::json& request) {
  const int fd = send_request(path, request);
  if (fd < 0) return nullptr;
  const std::string reply = read_reply(fd);
  ::close(fd);
  return nlohmann::json::parse(reply, nullptr, false);
}

// {"jsonrpc":"2.0","method":method,"id":id} with "params" unless null.
inline nlohmann::json request(const std::string& method, nlohmann::json params = nullptr, int id = 1) {
  nlohmann::json r = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

// Raises this process's soft limit of open files to `wanted`, or to the hard
// limit when that is lower: a flood holds many connections at once.
inline void raise_open_file_limit(rlim_t wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// Whether `holds()` comes true within the bound.
template <class Predicate>
bool eventually(Predicate holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorn_compute_server::testing
