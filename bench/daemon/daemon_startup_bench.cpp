// Measures, on the built daemon binary:
//   - start-up latency: from spawning the process to the first answered
//     `rpc.health` on its Unix socket (a fresh temporary HOME per run, so the
//     store is created each time);
//   - resident memory of the idle daemon (VmRSS after it has served one
//     request and then sat idle for a while).
// Prints the figures; asserts nothing. Goals: under 50 ms to the first
// answer, under 12 MB resident when idle.
#include "vorn_common/process.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// One request line, one reply line; nullopt while nobody listens yet.
std::optional<std::string> health(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  static const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"rpc.health"})"
                                  "\n";
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  if (reply.find("\"result\"") == std::string::npos) return std::nullopt;
  return reply;
}

std::optional<long> status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

struct Run {
  double ms;
  std::optional<proc::Child> child;
  fs::path home;
};

Run start_once(bool keep) {
  char tmpl[] = "/tmp/vorn_bench.XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  proc::Command c({VORN_DAEMON_BINARY});
  c.env = {{"HOME", home.string()},           {"NO_COLOR", "1"},           {"KAVRIK_HOME", (home / "kavrik").string()},
           {"SUDO_USER", std::nullopt},       {"DOAS_USER", std::nullopt}, {"EXPLORER_ADDRESSES", std::nullopt},
           {"VORN_PROC_SOCKET", std::nullopt}};
  c.cwd = home;
  c.out = proc::Sink::null();
  c.err = proc::Sink::null();
  const std::string socket = home.string() + "/vorn/var/sockets/vorn_compute_server.sock";
  const auto t0 = Clock::now();
  auto child = proc::spawn(c);
  if (!child) {
    fmt::print(stderr, "cannot start the daemon: {}\n", child.error().message);
    std::exit(1);
  }
  while (!health(socket)) {
    if (auto ended = child->try_wait(); ended && *ended) {
      fmt::print(stderr, "the daemon ended during start-up ({})\n", (*ended)->describe());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  Run r{ms, std::nullopt, home};
  if (keep) {
    r.child = std::move(*child);
  } else {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    fs::remove_all(home);
  }
  return r;
}

// The same spawn and reap of a program that does nothing: what the machine
// itself costs right now (a loaded machine inflates both figures alike).
double spawn_reference_ms(int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    proc::Command c({"/bin/true"});
    c.out = proc::Sink::null();
    c.err = proc::Sink::null();
    const auto t0 = Clock::now();
    auto child = proc::spawn(c);
    if (child) (void)child->wait();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const double reference = spawn_reference_ms(runs);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(start_once(false).ms);
  std::sort(times.begin(), times.end());
  fmt::print(
      "start-up to first answered rpc.health over {} runs: median {:.1f} ms, min {:.1f} ms, max {:.1f} ms "
      "(goal < 50 ms)\n",
      runs, times[times.size() / 2], times.front(), times.back());
  fmt::print("reference: spawn and reap of /bin/true, median {:.2f} ms (start-up is {:.1f}x that)\n", reference,
             times[times.size() / 2] / reference);

  auto idle = start_once(true);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const pid_t pid = idle.child->pid();
  const auto rss = status_kb(pid, "VmRSS");
  const auto hwm = status_kb(pid, "VmHWM");
  const auto threads = status_kb(pid, "Threads");
  fmt::print("idle daemon: resident {:.1f} MB (peak {:.1f} MB), {} threads (goal < 12 MB resident)\n",
             rss.value_or(0) / 1024.0, hwm.value_or(0) / 1024.0, threads.value_or(0));
  (void)idle.child->kill(SIGKILL);
  (void)idle.child->wait();
  fs::remove_all(idle.home);
  return 0;
}
