// Memory of the daemon binary under a flood of unfinished request lines:
// `connections` clients (200 by default) each send `bytes` (15,000,000 by
// default) to the Unix socket without a line feed and keep the connection
// open until every client is done sending or has been answered; then all
// close at once.
//
// Prints the daemon's resident memory when idle before the flood, its peak
// during the flood (VmHWM), and its resident memory once the clients have
// closed: at once and each second for 10 s. Also how many clients had their
// line refused.
//
// Then the same for large requests that are answered: `large` clients (16 by
// default) at once, each with one complete line of about 4 MB (an rpc.health
// whose params are short strings, which the parser turns into many small
// blocks): peak, and resident memory at once and 10 s after the last reply.
//
// Asserts nothing. Run it on a Release build:
//   build/<dir>/bench/daemon/daemon_flood_bench [connections] [bytes] [large]
// Goals: peak under 512 MB; within 50 MB of the idle figure 10 s after the
// clients close.
#include "vorn_common/process.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace proc = vorn_common::process;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connect_unix(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool health(const std::string& socket_path) {
  const int fd = connect_unix(socket_path);
  if (fd < 0) return false;
  static const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})"
                                  "\n";
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  return reply.find("\"result\"") != std::string::npos;
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

double mb(long kb) { return kb / 1024.0; }

struct Client {
  int fd = -1;
  std::size_t sent = 0;
  bool done = false;      // all bytes sent, or the daemon stopped taking them
  bool answered = false;  // the daemon wrote something back (a refusal)
};

// Drives a share of the clients with non-blocking sends until each has sent
// everything or the daemon has stopped reading it.
void flood(std::vector<Client*> clients, std::size_t bytes) {
  const std::string block(1 << 16, 'x');
  std::size_t open = clients.size();
  std::vector<pollfd> fds;
  while (open > 0) {
    fds.clear();
    for (auto* c : clients) {
      if (!c->done) fds.push_back({c->fd, POLLOUT | POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    std::size_t i = 0;
    for (auto* c : clients) {
      if (c->done) continue;
      const pollfd& p = fds[i++];
      if (p.revents & POLLIN) {
        char buf[512];
        if (::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT) > 0) c->answered = true;
      }
      if (p.revents & (POLLERR | POLLHUP)) {
        c->done = true;
        --open;
        continue;
      }
      if (!(p.revents & POLLOUT)) continue;
      const std::size_t n = std::min(block.size(), bytes - c->sent);
      const ssize_t w = ::send(c->fd, block.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) c->sent += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || c->sent == bytes) {
        c->done = true;
        --open;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::size_t bytes = argc > 2 ? std::stoull(argv[2]) : 15'000'000;
  const int large = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;

  char tmpl[] = "/tmp/vorn_bench.XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  proc::Command c({VORN_DAEMON_BINARY});
  c.env = {{"HOME", home.string()},           {"NO_COLOR", "1"},           {"KAVRIK_HOME", (home / "kavrik").string()},
           {"SUDO_USER", std::nullopt},       {"DOAS_USER", std::nullopt}, {"EXPLORER_ADDRESSES", std::nullopt},
           {"VORN_PROC_SOCKET", std::nullopt}};
  c.cwd = home;
  c.out = proc::Sink::null();
  c.err = proc::Sink::null();
  const std::string socket = home.string() + "/vorn/var/sockets/vorn_compute_server.sock";
  auto child = proc::spawn(c);
  if (!child) {
    fmt::print(stderr, "cannot start the daemon: {}\n", child.error().message);
    return 1;
  }
  const pid_t pid = child->pid();
  while (!health(socket)) {
    if (auto ended = child->try_wait(); ended && *ended) {
      fmt::print(stderr, "the daemon ended during start-up ({})\n", (*ended)->describe());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idle = status_kb(pid, "VmRSS");

  std::vector<Client> clients(static_cast<std::size_t>(connections));
  for (auto& cl : clients) {
    cl.fd = connect_unix(socket);
    if (cl.fd < 0) {
      fmt::print(stderr, "cannot connect: {}\n", std::strerror(errno));
      return 1;
    }
  }
  const auto t0 = Clock::now();
  constexpr int kThreads = 8;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<Client*> share;
    for (std::size_t i = static_cast<std::size_t>(t); i < clients.size(); i += kThreads) share.push_back(&clients[i]);
    senders.emplace_back(flood, std::move(share), bytes);
  }
  for (auto& s : senders) s.join();
  const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last bytes in flight reach the daemon
  const long held = status_kb(pid, "VmRSS");
  const long peak = status_kb(pid, "VmHWM");
  int refused = 0;
  for (auto& cl : clients) {
    char buf[512];
    if (!cl.answered && ::recv(cl.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) cl.answered = true;
    refused += cl.answered ? 1 : 0;
    ::close(cl.fd);
  }

  fmt::print("flood: {} connections x {} bytes without a line feed, sent in {:.1f} s; {} refused\n", connections, bytes,
             flood_s, refused);
  fmt::print(
      "daemon resident: idle {:.1f} MB; peak {:.1f} MB (goal < 512 MB); {:.1f} MB with the clients still "
      "connected\n",
      mb(idle), mb(peak), mb(held));
  std::string after = fmt::format("after the clients closed: {:.1f} MB at once", mb(status_kb(pid, "VmRSS")));
  long last = 0;
  for (int s = 1; s <= 10; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = status_kb(pid, "VmRSS");
    after += fmt::format(", {}s {:.1f}", s, mb(last));
  }
  fmt::print("{} MB\n", after);
  fmt::print("10 s after closing: {:+.1f} MB against idle (goal within 50 MB)\n", mb(last - idle));
  fmt::print("rpc.health still answered: {}\n", health(socket) ? "yes" : "no");

  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"rpc.health","params":[)";
  while (line.size() < 4'000'000) line += R"("abcdefghijklmnopqrstuvw",)";
  line += R"("end"]})"
          "\n";
  std::atomic<int> answered{0}, refused_large{0};
  std::vector<std::thread> large_clients;
  for (int i = 0; i < large; ++i) {
    large_clients.emplace_back([&] {
      const int fd = connect_unix(socket);
      if (fd < 0) return;
      std::string_view rest = line;
      while (!rest.empty()) {
        const ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
      std::string reply;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      if (reply.find("\"result\"") != std::string::npos) ++answered;
      if (reply.find("longer than") != std::string::npos) ++refused_large;
    });
  }
  for (auto& t : large_clients) t.join();
  const long large_peak = status_kb(pid, "VmHWM");
  after = fmt::format("after the last reply: {:.1f} MB at once", mb(status_kb(pid, "VmRSS")));
  for (int s = 1; s <= 10; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    last = status_kb(pid, "VmRSS");
    after += fmt::format(", {}s {:.1f}", s, mb(last));
  }
  fmt::print("large requests: {} clients x {:.1f} MB lines at once; {} answered, {} refused; peak so far {:.1f} MB\n",
             large, line.size() / 1e6, answered.load(), refused_large.load(), mb(large_peak));
  fmt::print("{} MB\n", after);
  fmt::print("10 s after the last reply: {:+.1f} MB against idle (goal within 50 MB)\n", mb(last - idle));

  (void)child->kill(SIGKILL);
  (void)child->wait();
  fs::remove_all(home);
  return 0;
}
