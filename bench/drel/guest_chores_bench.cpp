// How long the guest chores of deployments take on a busy host: 4
// deployments requested at once (each with a host name and an SSH key),
// beside busy loops at normal priority on every processor, as a host's
// running guests keep them busy. For each VM: the time from the deployment
// to its record saying running, and from there to the end of its host-name
// and key steps (the VM log's SSH-key line, polled every 10 ms over the
// daemon's socket). Rounds with 0 loops per processor first (the floor),
// then with the loops.
//
// With the daemon binary, its real hypervisor driver and VM manager, the
// stand-in hypervisor (whose guest runs the naming and key scripts) and an
// image already cached by a warm-up deployment. Needs root: it runs itself
// in fresh network and mount namespaces. Not a test: it never asserts.
//
// Usage: drel_guest_chores_bench [rounds, default 3] [loops per processor, default 1] [VMs, default 4]
#include "deploy_helpers.hpp"
#include "vm_host.hpp"

#include <atomic>
#include <future>
#include <map>

namespace {

namespace e2e = vorn_compute_server::testing;
namespace fs = std::filesystem;
using namespace vorn_bench::drel;

struct Timed {
  double running = -1;  // deploy_vm to running
  double chores = -1;   // running to the end of the key step
  std::string sid;
};

bool has_key_line(const json& vm) {
  if (!vm.contains("logs")) return false;
  for (const auto& line : vm["logs"]) {
    const std::string text = line.is_string() ? line.get<std::string>() : line.dump();
    if (text.find("SSH key(s)") != std::string::npos && text.find("Injecting") == std::string::npos) return true;
  }
  return false;
}

Timed deploy_with_chores(const std::string& socket, const std::string& image, const std::string& name) {
  Timed t;
  auto [ms, sid] = deploy_to_running(socket, image, name, json::array({"ssh-ed25519 AAAAC3bench bench@host"}));
  t.running = ms;
  t.sid = sid;
  if (ms < 0) return t;
  const auto up = Clock::now();
  Client c(socket);
  const auto limit = up + std::chrono::seconds(180);
  while (Clock::now() < limit) {
    json got = c.call("computeservice.get_vm", {{"sid", sid}, {"secret", kSecret}});
    if (got.contains("result") && has_key_line(got["result"])) {
      t.chores = Ms(Clock::now() - up).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return t;
}

// Busy loops at normal priority, one thread each, while alive.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void run_rounds(const std::string& socket, const std::string& image, unsigned loops, int rounds, int vms) {
  std::vector<double> running, chores;
  int unfinished = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Timed> got;
    {
      BusyLoops busy(loops);
      std::vector<std::future<Timed>> runs;
      for (int i = 0; i < vms; ++i) {
        runs.push_back(std::async(std::launch::async, [&, i] {
          return deploy_with_chores(socket, image, "chore-" + std::to_string(round) + "-" + std::to_string(i));
        }));
      }
      for (auto& r : runs) got.push_back(r.get());
    }
    for (const auto& t : got) {
      if (t.running >= 0) running.push_back(t.running);
      if (t.chores >= 0) chores.push_back(t.chores);
      if (t.running >= 0 && t.chores < 0) ++unfinished;
      remove_vm(socket, t.sid);
    }
  }
  const std::string label = std::to_string(loops) + " busy loops, " + std::to_string(vms) + " at once";
  report(label + ": deploy_vm to running", running);
  report(label + ": running to keys set", chores);
  if (unfinished > 0) std::printf("%-48s %d\n", (label + ": chores unfinished after 180 s").c_str(), unfinished);
}

int inside(int rounds, unsigned loops_per_cpu, int vms) {
  return with_guest_image("drel_guest_chores_bench", [&](const fs::path& work, const std::string& image, bool) {
    const fs::path home = work / "home";
    auto d = e2e::DaemonProcess::start(home, e2e::vm_host_options(home, bench_knobs()));
    if (!d || !d->wait_for_socket()) {
      std::fprintf(stderr, "the daemon did not start\n");
      return 1;
    }
    (void)warm_up(d->socket_path(), image);
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    run_rounds(d->socket_path(), image, 0, rounds, vms);
    if (loops_per_cpu > 0) run_rounds(d->socket_path(), image, cpus * loops_per_cpu, rounds, vms);
    (void)d->interrupt_and_wait();
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const unsigned loops = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  const int vms = argc > 3 ? std::atoi(argv[3]) : 4;
  return in_own_namespaces("drel_guest_chores_bench", "VORN_DREL_CHORES_BENCH_INSIDE", argc, argv,
                           [&] { return inside(rounds, loops, vms); });
}
