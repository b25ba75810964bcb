// The daemon binary and its TCP bridge when descriptors run out: clients that
// connect and send nothing hold descriptors of the bridge and of the Unix
// server until they let go. Talks over the loopback only; the number of
// clients is bounded by a descriptor limit the test sets on the daemon.
#include "daemon_e2e.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace e2e = vorn_compute_server::testing;
using namespace std::chrono_literals;

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(probe);
    return 0;
  }
  ::close(probe);
  return ntohs(addr.sin_port);
}

// `from`: the last byte of the client's own address in 127.0.0.0/8 (the
// bridge lets one address hold only a small share of its connections).
int connect_tcp(std::uint16_t port, std::uint8_t from = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a bridge that accepts no more fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in own = loopback(0);
  own.sin_addr.s_addr = htonl(0x7f000000u | from);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    ::close(fd);
    return -1;
  }
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request through the bridge; the reply, or "" when there is none.
std::string tcp_request(std::uint16_t port, const std::string& line, bool end_sending = false) {
  const int fd = connect_tcp(port);
  if (fd < 0) return "";
  std::string reply;
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    if (end_sending) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    ssize_t n;
    while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  }
  ::close(fd);
  return reply;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kHealth = R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})"
                            "\n";

}  // namespace

TEST(BridgeDescriptors, SoftLimitIsRaisedAndTheBridgeServesAgainOnceClientsLetGo) {
  vorn_test_support::TempDir home("vorn_e2e");
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);

  // The daemon inherits a soft limit below its hard one.
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_GT(inherited.rlim_max, 256u) << "the test needs a hard descriptor limit above 256";
  rlimit lowered = inherited;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  e2e::DaemonOptions options;
  options.args = {"--tcp-port", std::to_string(port)};
  auto daemon = e2e::DaemonProcess::start(home.path(), options);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(daemon) << daemon.error();
  ASSERT_TRUE(daemon->wait_for_socket()) << daemon->stderr_text();
  rlimit raised{};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, inherited.rlim_max);

  // Bridge serving, then few descriptors to spare, soft and hard alike: each
  // idle client holds two of the bridge's and one of the Unix server's.
  std::string reply;
  for (int attempt = 0; attempt < 500 && reply.find("\"result\"") == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);  // the bridge binds after start-up logs it
    reply = tcp_request(port, kHealth);
  }
  ASSERT_NE(reply.find("\"result\""), std::string::npos) << daemon->stdout_text();
  // The sanitizer build checks the type of a polymorphic object the first
  // time it meets it, and that check needs two free descriptors: take, while
  // there are some, the path of a client that ends its stream unfinished,
  // which the clients below take when the daemon has none left.
  reply = tcp_request(port, kHealth.substr(0, kHealth.size() - 1), true);
  ASSERT_NE(reply.find("\"result\""), std::string::npos) << daemon->stdout_text();
  const rlim_t tight_limit = open_descriptors(daemon->pid()) + 45;
  const rlimit tight{tight_limit, tight_limit};
  ASSERT_EQ(::prlimit(daemon->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

  // More clients until the bridge's own accept fails, 8 from each address.
  // (Which of the daemon's descriptor requests meets the limit first varies;
  // one the bridge makes for the Unix side only costs that client its
  // connection.)
  std::vector<int> held;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (const int fd : fds) ::close(fd);
    }
  } closer{held};
  const std::string prefix = "TCP bridge on port " + std::to_string(port);
  bool ran_out = false;
  for (std::size_t clients = 0; !ran_out && clients < 1000; ++clients) {
    // Queued by the kernel whether or not the bridge accepts it.
    const int fd = connect_tcp(port, static_cast<std::uint8_t>(2 + clients / 8));
    ASSERT_GE(fd, 0) << std::strerror(errno) << "\n" << daemon->stdout_text();
    held.push_back(fd);
    // Now and then a client of the socket itself, which takes one of the
    // daemon's descriptors: a bridge client takes three, and the bridge would
    // otherwise stay one short of its accept's failure for good when the
    // count of those left is one more than a multiple of three (its accept
    // takes the last, its connection to the socket fails and gives it back).
    if (clients % 8 == 7) {
      const int own = connect_unix(daemon->socket_path());
      if (own >= 0) held.push_back(own);
    }
    const std::string out = daemon->stdout_text();
    ran_out = out.find(prefix + " failed: Too many open files") != std::string::npos ||
              out.find(prefix + ": accept error: Too many open files") != std::string::npos;
    if (!ran_out) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ran_out) << held.size() << " connections\n" << daemon->stdout_text();

  for (const int fd : held) ::close(fd);
  held.clear();
  reply.clear();
  for (int attempt = 0; attempt < 500 && reply.find("\"result\"") == std::string::npos; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(20ms);  // the bridge retries after a pause
    reply = tcp_request(port, kHealth);
  }
  EXPECT_NE(reply.find("\"result\""), std::string::npos) << daemon->stdout_text() << daemon->stderr_text();
  EXPECT_EQ(daemon->interrupt_and_wait(), 0) << daemon->stderr_text();
}
