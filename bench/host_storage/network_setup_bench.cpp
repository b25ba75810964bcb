// Host network setup and teardown for one VM (TAP device on the bridge, one
// port forward), in a fresh network namespace of the benchmark's own, with
// the real `ip` and `iptables`. The bridge and its NAT rules are made once
// before the timed part, as on a host that already runs VMs.
//
// Needs root. Run from a Release build: network_setup_bench [rounds=20]
// Prints the mean and the fastest round; asserts nothing.
#include <kavrik/network/backend.hpp>
#include <kavrik/network/teardown.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "needs root (a fresh network namespace)\n");
    return 1;
  }
  auto ops = kavrik::local_network_ops();
  if (auto r = ops.bridge->ensure_bridge("kavrik0"); !r) {
    std::fprintf(stderr, "bridge: %s\n", r.error().c_str());
    return 1;
  }
  kavrik::RuntimeState vm;
  vm.id = "6b1d2c3e-0000-4000-8000-000000000001";
  vm.vm_config.network.mode = kavrik::NetworkMode::Tap;
  vm.vm_config.network.port_forwards = {{8080, 80, "tcp"}};
  std::vector<double> setup_ms, teardown_ms;
  for (int i = 0; i < rounds; ++i) {
    kavrik::NetworkSetupContext ctx;
    ctx.vm_id = vm.id;
    ctx.mode = "tap";
    ctx.port_forwards = vm.vm_config.network.port_forwards;
    ctx.ip_address = "192.168.200.2/24";
    auto start = Clock::now();
    auto result = kavrik::TapBackend(ops).setup(ctx);
    setup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!result) {
      std::fprintf(stderr, "setup: %s\n", result.error().text().c_str());
      return 1;
    }
    vm.network_state = kavrik::NetworkState{};
    vm.network_state->ip_address = result->ip_address;
    start = Clock::now();
    (void)kavrik::teardown_network(vm, nullptr, &ops);
    teardown_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  auto report = [](const char* what, const std::vector<double>& v) {
    std::printf("%s: mean %.1f ms, fastest %.1f ms (%zu rounds)\n", what,
                std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()),
                *std::min_element(v.begin(), v.end()), v.size());
  };
  report("network setup (TAP + 1 port forward)", setup_ms);
  report("network teardown", teardown_ms);
  return 0;
}
