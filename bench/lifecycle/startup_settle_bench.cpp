// Start-up reconciliation of a node with many VMs: the real driver over a
// temporary VM-manager home holding N stopped VMs, an object store whose
// records say they run, and `reconcile` called from outside any runtime, as
// the daemon's start-up does. Measures the time until reconciliation and
// the settling it leaves behind have ended, and the most threads the
// process had meanwhile. Prints the figures; asserts nothing. Works in
// $TMPDIR (else /tmp): a tmpfs there leaves the disk's syncs out.
//
//   startup_settle_bench [VM counts, default 50,100,200]
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/hypervisor/drel_driver.hpp>
#include <vorn_compute_server/cloud/lifecycle/background.hpp>
#include <vorn_compute_server/cloud/lifecycle/reconcile.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;
using Clock = std::chrono::steady_clock;

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

struct Figures {
  double seconds = 0;
  std::size_t peak_threads = 0;
  std::size_t settled = 0;
};

Figures run(std::size_t vms) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/startup_settle_bench.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern.data());
  Figures out;
  {
    auto store = wexo::open_object_store((dir / "store").string());
    if (!store || !kavrik::create_home_directories(dir / "kavrik")) std::abort();
    for (std::size_t i = 0; i < vms; ++i) {
      const std::string id = fmt::format("{:012x}", 0xa00000000000ULL + i);
      auto state = kavrik::testing::sample_state(id, "vm-" + id);
      state.status = kavrik::VmStatus::Stopped;
      fs::create_directories(dir / "kavrik" / "vms" / id);
      if (!vorn_common::write_file_atomic(dir / "kavrik" / "vms" / id / "state.json",
                                          *kavrik::runtime_state_to_json(state)))
        std::abort();
      cloud::Vm vm;
      vm.name = "vm-" + id;
      vm.state = cloud::VmState::Running;
      vm.config.cpu_count = 1;
      vm.config.image = "alpine";
      vm.hypervisor_id = id;
      if (!wexo::db_set_vm(**store, vm)) std::abort();
    }
    auto manager = kavrik::open_home(dir / "kavrik");
    if (!manager) std::abort();
    auto driver = std::make_shared<cloud::DrelDriver>(std::vector<std::string>{}, std::move(*manager));
    cloud::ComputeServiceHandler handler(*store, driver, (dir / "no_proc.sock").string(),
                                         std::make_shared<cloud::StatsSampler>(), 4, 1);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{thread_count()};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), thread_count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const auto start = Clock::now();
    (void)cloud::reconcile(handler);
    cloud::wait_background_tasks();
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    sampler.join();
    out.peak_threads = peak - 1;  // the sampler's own
    for (const auto& sid : wexo::db_list_vm(**store)) {
      auto vm = wexo::db_get_vm(**store, sid);
      if (vm && vm->state == cloud::VmState::Stopped) ++out.settled;
    }
  }
  fs::remove_all(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  vorn_common::log::init(*vorn_common::log::parse_directives("error"), false);
  std::vector<std::size_t> counts = {50, 100, 200};
  if (argc > 1) {
    counts.clear();
    std::stringstream list(argv[1]);
    std::string item;
    while (std::getline(list, item, ',')) counts.push_back(std::strtoul(item.c_str(), nullptr, 10));
  }
  fmt::print("{:>6} {:>12} {:>13} {:>9}\n", "VMs", "seconds", "peak threads", "settled");
  for (const std::size_t n : counts) {
    const Figures f = run(n);
    fmt::print("{:>6} {:>12.3f} {:>13} {:>9}\n", n, f.seconds, f.peak_threads, f.settled);
  }
  return 0;
}
