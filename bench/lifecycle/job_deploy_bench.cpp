// `deploy_vm` until the VM is running: through the process manager (a job
// that runs `kavrik create ...` then `kavrik start --id ...`, followed by the job
// monitor) against the in-process task, same image and same guest steps, in
// the same run.
//
// The process manager is the stand-in, its jobs run the `kavrik` stand-in
// (which creates nothing), and the hypervisor driver is the scripted one,
// which creates at once; what is measured is the cost of each road, not of
// a VM. Time runs from the request until the stored VM is running with its
// log status "completed" (the store is read every millisecond). The job
// road's floor is the monitor's poll interval (2 s, as in the daemon, unless
// the second argument says otherwise).
//
// Usage: job_deploy_bench [runs per road, default 5] [poll interval ms, default 2000]
#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/lifecycle/background.hpp>
#include <vorn_compute_server/cloud/lifecycle/methods.hpp>
#include <vorn_compute_server/cloud/lifecycle/scripted_driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_proc_standin/launcher.hpp>
#include <wexo/db/caller_context.hpp>
#include <wexo/db/store.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Stats {
  double min = 0, median = 0, mean = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v.front(), v[v.size() / 2], sum / static_cast<double>(v.size())};
}

void report(const char* what, const Stats& s, std::size_t n) {
  std::printf("%-40s n=%-3zu min=%9.1f ms  median=%9.1f ms  mean=%9.1f ms\n", what, n, s.min, s.median, s.mean);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int poll_ms = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;

  vorn_common::log::init({vorn_common::log::Directive{"", vorn_common::log::Level::Off}}, false);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/job_deploy_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;

  // Jobs and guest commands find the `kavrik` stand-in first on PATH.
  const char* path = std::getenv("PATH");
  const std::string kavrik_dir = fs::path(KAVRIK_STANDIN_PATH).parent_path().string();
  ::setenv("PATH", (kavrik_dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  ::unsetenv("KAVRIK_STANDIN_RECORD");

  const std::string socket = (dir / "pm.sock").string();
  auto pm = vorn_proc_standin::VornProcStandin::start(socket);
  if (!pm) {
    std::fprintf(stderr, "process manager: %s\n", pm.error().c_str());
    return 1;
  }
  auto store = wexo::open_object_store((dir / "root" / "cloud").string());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().display().c_str());
    return 1;
  }
  auto domain = *store;
  auto driver = std::make_shared<cloud::testing::ScriptedDriver>();

  cloud::ComputeNode node;
  node.hostname = "bench-node";
  node.slice_count = 1;
  auto node_sid = wexo::db_set_compute_node(*domain, node);
  cloud::Slice slice;
  slice.node_sid = *node_sid;
  slice.memory_gb = 4;
  slice.disk_gb = 50;
  (void)wexo::db_set_slice(*domain, slice);

  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{2, 64, std::chrono::milliseconds(10'000)});
  auto install = [&](const std::string& proc_socket) {
    auto h = std::make_shared<cloud::ComputeServiceHandler>(domain, driver, proc_socket, nullptr, 4, 1);
    h->guest.retry_pause = std::chrono::milliseconds(0);
    h->job_poll_interval = std::chrono::milliseconds(poll_ms);
    domain->computeservice_handler.install(h);
  };

  int counter = 0;
  // One deployment to running; its time in milliseconds. The VM is deleted
  // afterwards (untimed) so that the one slice is free again.
  auto deploy_once = [&]() -> double {
    const nlohmann::json params{{"name", "vm" + std::to_string(counter++)},
                                {"slice_count", 1},
                                {"secret", "bench"},
                                {"image", "bench-image:1"},
                                {"ssh_keys", nlohmann::json::array({"ssh-ed25519 AAAA bench@x"})}};
    const auto t0 = Clock::now();
    std::promise<cloud::ServiceOutcome> answered;
    runtime.spawn_blocking([&] { answered.set_value(cloud::arms::deploy_vm(*domain, params)); });
    auto outcome = answered.get_future().get();
    if (!outcome) {
      std::fprintf(stderr, "deploy failed: %s\n", outcome.error().c_str());
      std::exit(1);
    }
    const std::string sid = nlohmann::json::parse(*outcome)["sid"];
    driver->set_external(sid, cloud::ExternalVm{"hv-" + sid, "running", std::nullopt});
    for (;;) {
      auto vm = wexo::db_get_vm(*domain, sid);
      if (vm && vm->state == cloud::VmState::Running && vm->log_status == "completed") break;
      if (vm && vm->state == cloud::VmState::Error) {
        std::fprintf(stderr, "deployment %s failed\n", sid.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double ms = Ms(Clock::now() - t0).count();
    cloud::wait_background_tasks();
    std::promise<void> deleted;
    runtime.spawn_blocking([&] {
      (void)cloud::arms::delete_vm(*domain, {{"sid", sid}, {"secret", "bench"}});
      deleted.set_value();
    });
    deleted.get_future().get();
    return ms;
  };

  std::vector<double> in_process, through_job;
  for (int i = 0; i < runs; ++i) {
    // Alternate the roads so that drift of the machine hits both alike.
    install((dir / "no_proc.sock").string());
    in_process.push_back(deploy_once());
    install(socket);
    through_job.push_back(deploy_once());
  }
  const Stats a = stats(in_process);
  const Stats b = stats(through_job);
  std::printf("poll interval: %d ms\n", poll_ms);
  report("deploy_vm to running, in-process task", a, in_process.size());
  report("deploy_vm to running, process-manager job", b, through_job.size());
  std::printf("monitor's added delay (median, job - in-process): %.1f ms = %.2f x poll interval; ratio %.1fx\n",
              b.median - a.median, (b.median - a.median) / poll_ms, b.median / a.median);

  runtime.stop();
  domain->computeservice_handler.install(nullptr);
  pm->reset();
  fs::remove_all(dir);
  return 0;
}
