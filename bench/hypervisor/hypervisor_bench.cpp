// The hypervisor process against its stand-in (standins/cloud-hypervisor).
//
//   exec:   sequential `true` commands run in the guest over the vsock
//           socket with `exec_in_guest` (connect, CONNECT handshake, request
//           line, result line), per second; the goal is 3,000/s.
//   launch: `launch_cloud_hypervisor` from the start of the process to the
//           return once the API socket accepts (first attempt at once, then
//           every 100 ms), against the stand-in's own start-up: the same
//           program started with the same arguments while its API socket is
//           polled every 0.2 ms. The 100 ms rhythm is the floor of the
//           launch; the goal is a p50 within 1.2x of max(floor, start-up).
//
// Prints p50/p99 and the ratios. Run from a Release build.
#include <kavrik/hypervisor/process.hpp>
#include <kavrik/hypervisor/testsupport/standin_vm.hpp>
#include <kavrik/vsock/exec.hpp>

#include <vorn_common/process.hpp>

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Stats {
  double p50 = 0;
  double p99 = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.50), at(0.99)};
}

bool accepts(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

void read_line(int fd) {
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
  }
}

// The reference: the same exchange shape (connect, a line each way twice,
// close) against a bare in-process server that does no work, so that the
// machine's own cost of these round trips is measured in the same run.
double reference_rate(const fs::path& path, int n) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener, 128) != 0) return 0;
  std::thread server([&] {
    for (int i = 0; i < n; ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::thread([fd] {
        read_line(fd);
        (void)!::send(fd, "OK 1\n", 5, MSG_NOSIGNAL);
        read_line(fd);
        (void)!::send(fd, "{\"exit_code\":0,\"error\":null}\n", 30, MSG_NOSIGNAL);
        ::close(fd);
      }).detach();
    }
  });
  const auto t0 = Clock::now();
  char buf[256];
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    (void)!::send(fd, "CONNECT 1024\n", 13, MSG_NOSIGNAL);
    (void)!::recv(fd, buf, sizeof(buf), 0);
    const char request[] = "{\"cmd\":[\"true\"],\"env\":[],\"working_dir\":null}\n";
    (void)!::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
    while (::recv(fd, buf, sizeof(buf), 0) > 0) {
    }
    ::close(fd);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  server.join();
  ::close(listener);
  return n / seconds;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / fmt::format("hypervisor_bench.{}", ::getpid());
  fs::create_directories(base);

  {
    kavrik::testsupport::StandinVm vm(base / "exec");
    auto pid = vm.launch();
    if (!pid) {
      fmt::print(stderr, "launch failed: {}\n", pid.error().display());
      return 1;
    }
    const kavrik::ExecRequest request{{"true"}, {}, std::nullopt};
    for (int i = 0; i < 200; ++i) (void)kavrik::exec_in_guest(vm.vsock_socket(), request, true);
    const int n = 5000;
    int failures = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = kavrik::exec_in_guest(vm.vsock_socket(), request, true);
      if (!r || r->exit_code != 0) ++failures;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double rate = n / seconds;
    const double reference = reference_rate(base / "ref.sock", n);
    fmt::print("exec true: {:.0f}/s sequential ({} calls, {} failed); goal 3000/s, ratio {:.2f}\n", rate, n, failures,
               rate / 3000.0);
    fmt::print("bare exchange of the same shape (reference): {:.0f}/s; exec / reference {:.2f}\n", reference,
               rate / reference);
  }

  const int rounds = 30;
  std::vector<double> launch_ms, own_ms;
  for (int i = 0; i < rounds; ++i) {
    {
      kavrik::testsupport::StandinVm vm(base / fmt::format("l{}", i));
      const auto t0 = Clock::now();
      auto pid = vm.launch();
      launch_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!pid) {
        fmt::print(stderr, "launch failed: {}\n", pid.error().display());
        return 1;
      }
    }
    {
      // The stand-in's own start-up: same program, same arguments, tight poll.
      const fs::path dir = base / fmt::format("o{}", i);
      fs::create_directories(dir);
      const auto config = kavrik::testsupport::standin_config(dir);
      vorn_common::process::Command command;
      command.argv.push_back(kavrik::testsupport::standin_program());
      for (auto& a : kavrik::build_cloud_hypervisor_args(dir, config)) command.argv.push_back(a);
      command.out = vorn_common::process::Sink::to_file(dir / "console.log", false, 0666);
      command.err = vorn_common::process::Sink::same_as_out();
      const auto t0 = Clock::now();
      auto child = vorn_common::process::spawn(command);
      if (!child) return 1;
      while (!accepts(dir / "api.sock")) std::this_thread::sleep_for(std::chrono::microseconds(200));
      own_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      (void)child->kill(SIGKILL);
      (void)child->wait();
    }
  }
  const Stats launch = stats(launch_ms);
  const Stats own = stats(own_ms);
  const double floor = std::max(100.0, own.p50);
  fmt::print("launch to ready: p50 {:.1f} ms, p99 {:.1f} ms ({} rounds)\n", launch.p50, launch.p99, rounds);
  fmt::print("stand-in start-up: p50 {:.2f} ms, p99 {:.2f} ms\n", own.p50, own.p99);
  fmt::print(
      "ratio launch p50 / stand-in p50: {:.1f}x; launch p50 / max(100 ms poll floor, start-up): {:.2f}x "
      "(goal <= 1.2x)\n",
      launch.p50 / own.p50, launch.p50 / floor);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
