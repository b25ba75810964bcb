// Latency of `computeservice.deploy_vm` as a client sees it: the time until
// the answer, not the background work it starts.
//
//  1. single requests, one after another, each with 128 free slices to choose
//     from (p50/p90/p99 over the runs);
//  2. rounds of 100 requests issued at the same moment: the time until all
//     100 are answered, and each request's own latency within the rounds.
//
// The store lives in a fresh directory under $TMPDIR (default /tmp); the
// driver fails every creation at once, so each background task gives its
// slices back and every request finds the same 128 free slices. Between
// requests (untimed) the benchmark waits for the background tasks to end.
// Requests run on the blocking pool of a runtime, as the daemon runs them.
//
// Usage: lifecycle_bench [single runs, default 300] [concurrent rounds, default 10]
#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/lifecycle/background.hpp>
#include <vorn_compute_server/cloud/lifecycle/methods.hpp>
#include <vorn_compute_server/cloud/lifecycle/scripted_driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <wexo/db/store.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace cloud = vorn_compute_server::cloud;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

void report(const char* what, const std::vector<double>& ms) {
  double sum = 0;
  for (double x : ms) sum += x;
  std::printf("%-44s n=%-5zu p50=%8.3f ms  p90=%8.3f ms  p99=%8.3f ms  mean=%8.3f ms\n", what, ms.size(),
              percentile(ms, 0.50), percentile(ms, 0.90), percentile(ms, 0.99), sum / static_cast<double>(ms.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const int single_runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  constexpr int kSlices = 128;
  constexpr int kConcurrent = 100;

  vorn_common::log::init({vorn_common::log::Directive{"", vorn_common::log::Level::Off}}, false);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lifecycle_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  auto store = wexo::open_object_store((dir / "root" / "cloud").string());
  if (!store) {
    std::fprintf(stderr, "store: %s\n", store.error().display().c_str());
    return 1;
  }
  auto domain = *store;
  auto driver = std::make_shared<cloud::testing::ScriptedDriver>();
  driver->fail("create_vm", "no hypervisor in the benchmark");
  domain->computeservice_handler.install(
      std::make_shared<cloud::ComputeServiceHandler>(domain, driver, (dir / "no_proc.sock").string(), nullptr, 4, 1));

  cloud::ComputeNode node;
  node.hostname = "bench-node";
  node.slice_count = kSlices;
  auto node_sid = wexo::db_set_compute_node(*domain, node);
  for (int i = 0; i < kSlices; ++i) {
    cloud::Slice s;
    s.node_sid = *node_sid;
    s.index = static_cast<std::uint32_t>(i);
    s.memory_gb = 4;
    s.disk_gb = 50;
    (void)wexo::db_set_slice(*domain, s);
  }

  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{2, 512, std::chrono::milliseconds(10'000)});
  int counter = 0;
  auto params = [&counter] {
    return nlohmann::json{{"name", "vm" + std::to_string(counter++)},
                          {"slice_count", 1},
                          {"secret", "bench"},
                          {"image", ""},
                          {"ssh_keys", nlohmann::json::array({"ssh-ed25519 AAAA bench@x"})}};
  };
  // One request on a pool thread; its answer time in milliseconds.
  auto timed_request = [&](nlohmann::json p) {
    const auto t0 = Clock::now();
    auto outcome = cloud::arms::deploy_vm(*domain, p);
    const double ms = Ms(Clock::now() - t0).count();
    if (!outcome) std::fprintf(stderr, "deploy failed: %s\n", outcome.error().c_str());
    return ms;
  };

  std::printf("store: %s\n", dir.c_str());
  std::vector<double> single;
  for (int i = 0; i < single_runs; ++i) {
    std::promise<double> done;
    auto p = params();
    runtime.spawn_blocking([&] { done.set_value(timed_request(p)); });
    single.push_back(done.get_future().get());
    cloud::wait_background_tasks();
  }
  report("deploy_vm answer, 128 free slices", single);

  std::vector<double> round_ms, per_request;
  for (int r = 0; r < rounds; ++r) {
    std::mutex m;
    std::condition_variable go;
    bool started = false;
    std::vector<std::future<double>> answers;
    for (int i = 0; i < kConcurrent; ++i) {
      auto done = std::make_shared<std::promise<double>>();
      answers.push_back(done->get_future());
      auto p = params();
      runtime.spawn_blocking([&, done, p] {
        {
          std::unique_lock g(m);
          go.wait(g, [&] { return started; });
        }
        done->set_value(timed_request(p));
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let every request reach the start line
    const auto t0 = Clock::now();
    {
      std::lock_guard g(m);
      started = true;
    }
    go.notify_all();
    for (auto& a : answers) per_request.push_back(a.get());
    round_ms.push_back(Ms(Clock::now() - t0).count());
    cloud::wait_background_tasks();
  }
  report("100 concurrent deploy_vm: all answered", round_ms);
  report("100 concurrent deploy_vm: each request", per_request);

  runtime.stop();
  domain->computeservice_handler.install(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
