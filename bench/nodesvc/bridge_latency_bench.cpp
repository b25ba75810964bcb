// Added latency of the TCP bridge: one request line and its reply through
// the bridge (TCP to the bridge, Unix socket to the "daemon") against the
// same exchange straight on the Unix socket. Same run, same client, the two
// kinds interleaved; loopback only; a fixed number of round trips.
//
// The "daemon" answers like the object server: reads one line, writes one
// reply line, closes the connection.
//
// Usage: nodesvc_bridge_latency_bench [round trips per kind, default 5000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vorn_common/log.hpp"
#include "vorn_common/runtime.hpp"
#include "vorn_compute_server/tcp_bridge.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The closing newline is what ends the read loop in serve(); without it the server would wait for
// more input while the client waits for a reply.
const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"computeservice.node_status","params":{}})"
                             "\n";
// 34 bytes before the filler, 300 of filler and 3 after it make 337 bytes, the length round_trip()
// checks for.
const std::string kReply = std::string(R"({"jsonrpc":"2.0","id":1,"result":")") + std::string(300, 'x') + "\"}\n";

// Handles one connection at a time, which is enough because main() never has two exchanges open. A
// failed accept only leads back to the test of stop, and that is how the thread ends once main()
// has shut the listening socket down.
void serve(int listen_fd, std::atomic<bool>& stop) {
  while (!stop) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[4096];
    std::string got;
    // A stream may deliver the line in pieces, so reads are gathered until the newline shows up,
    // or until end of input or an error.
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(c, kReply.data(), kReply.size());
    ::close(c);
  }
}

// Needs a fresh, unconnected socket for each call and leaves closing it to the caller. A short
// write counts as a failure.
bool round_trip(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) != 0) return false;
  if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) return false;
  std::size_t got = 0;
  char buf[4096];
  // The server closes after its reply, so end of stream marks the end of the exchange, and the
  // measured time includes that close travelling back. Only the byte count is compared, not the
  // content.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == kReply.size();
}

// Takes the vector by value because it sorts it. The index is rounded down: with 5000 samples, p =
// 0.99 gives 0.99 * 4999 = 4949.01, so element 4949. An empty vector is not allowed; the minimum
// of 10 round trips in main() rules it out.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 5000;
  vorn_common::log::init({}, false);  // silence the bridge's start-up lines

  const std::string path =
      (std::filesystem::temp_directory_path() / ("nodesvc-bench." + std::to_string(::getpid()) + ".sock")).string();
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", path.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0 || ::listen(lfd, 1024) != 0) {
    std::perror("listen");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread daemon([&] { serve(lfd, stop); });

  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{2, 8, std::chrono::milliseconds(10'000)});
  // Port 0 lets the system pick a free port, which is read back from local_endpoint() below.
  auto bridge = vorn_compute_server::TcpBridge::bind(runtime.io().get_executor(), "127.0.0.1", 0, path);
  if (!bridge) {
    std::fprintf(stderr, "bind: %s\n", bridge.error().message().c_str());
    return 1;
  }
  (*bridge)->start();
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_port = htons((*bridge)->local_endpoint().port());
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<double> unix_us, tcp_us;
  unix_us.reserve(n);
  tcp_us.reserve(n);
  int failures = 0;
  for (int i = 0; i < n + 200; ++i) {  // the first 200 of each kind warm up
    for (int kind = 0; kind < 2; ++kind) {
      int fd = kind == 0 ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)
                         : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (kind == 1) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      // The clock starts after the socket is created and configured and stops before it is closed,
      // so connect, request, reply and end of stream are what is timed.
      auto t0 = Clock::now();
      bool ok = kind == 0 ? round_trip(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua)
                          : round_trip(fd, reinterpret_cast<sockaddr*>(&ta), sizeof ta);
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      ::close(fd);
      if (!ok) ++failures;
      if (i >= 200) (kind == 0 ? unix_us : tcp_us).push_back(us);
    }
  }

  // The order matters: stop is set first, then the shutdown wakes the blocked accept, and the
  // descriptor is closed only after the join, when the thread no longer uses it.
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  daemon.join();
  ::close(lfd);
  ::unlink(path.c_str());
  runtime.stop();

  std::printf("round trips per kind: %d (failures: %d)\n", n, failures);
  std::printf("%-22s %10s %10s %10s\n", "", "p50 us", "p90 us", "p99 us");
  std::printf("%-22s %10.1f %10.1f %10.1f\n", "unix socket direct", percentile(unix_us, 0.5), percentile(unix_us, 0.9),
              percentile(unix_us, 0.99));
  std::printf("%-22s %10.1f %10.1f %10.1f\n", "tcp through bridge", percentile(tcp_us, 0.5), percentile(tcp_us, 0.9),
              percentile(tcp_us, 0.99));
  std::printf("added by the bridge at p50: %.1f us (goal: under 80 us); ratio %.2fx\n",
              percentile(tcp_us, 0.5) - percentile(unix_us, 0.5), percentile(tcp_us, 0.5) / percentile(unix_us, 0.5));
  // Failures during warm-up count here too.
  return failures == 0 ? 0 : 1;
}
