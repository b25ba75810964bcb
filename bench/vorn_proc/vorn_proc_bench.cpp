// Two measurements against the process-manager stand-in on a Unix socket:
//
//  - job.get round trips per second over one client (sequential calls, each
//    on its own connection, as the transport makes them);
//  - "computeservice.list_jobs" through the daemon's compute method router
//    (its request path without the socket) while the stand-in holds 1,000
//    jobs: calls per second, p50 and p99. Each call connects twice, asks for
//    100 jobs and keeps the daemon's first 50.
//
// The stand-in runs as a child process and is stopped at the end; nothing
// outside a temporary directory is touched. Stops by itself.
//
//   bench_vorn_proc [job.get calls, default 3000] [list_jobs calls, default 300]
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/rpc/router.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_proc_sdk/openrpc_client.hpp>
#include <vorn_proc_standin/launcher.hpp>
#include <wexo/db/store.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> lat, double seconds) {
  std::sort(lat.begin(), lat.end());
  std::printf("%-44s %9.0f /s   p50 %7.3f ms   p99 %7.3f ms   (%zu calls)\n", what,
              static_cast<double>(lat.size()) / seconds, lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int gets = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int lists = argc > 2 ? std::atoi(argv[2]) : 300;

  char dir_template[] = "/tmp/bench_vorn_proc.XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) die("mkdtemp failed");
  const fs::path dir = dir_template;
  const std::string sock = (dir / "pm.sock").string();
  {
    auto pm = vorn_proc_standin::VornProcStandin::start(sock);
    if (!pm) die(pm.error());

    auto client = vorn_proc_sdk::VornProcClient::connect_socket(sock);
    if (!client) die(client.error().display());
    // 1,000 jobs: nine of ten are the daemon's.
    for (int i = 0; i < 1000; ++i) {
      vorn_proc_sdk::JobCreateParams p;
      p.spec.name = (i % 10 == 9 ? "other_" : "deploy_vm_") + std::to_string(i);
      p.spec.script = "true";
      if (i % 10 != 9) p.context = "vorn_compute";
      auto created = client->job_create(p);
      if (!created) die(created.error().display());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the scripts end

    std::vector<double> lat;
    lat.reserve(static_cast<std::size_t>(gets));
    auto start = Clock::now();
    for (int i = 0; i < gets; ++i) {
      const auto t0 = Clock::now();
      auto got = client->job_get(1 + i % 1000);
      if (!got) die(got.error().display());
      lat.push_back(ms(Clock::now() - t0));
    }
    report("job.get round trips, one client", lat, std::chrono::duration<double>(Clock::now() - start).count());

    auto store = wexo::open_object_store((dir / "root" / "cloud").string());
    if (!store) die(store.error().display());
    auto handler = std::make_shared<cloud::ComputeServiceHandler>(*store, std::make_shared<cloud::StubDriver>(), sock,
                                                                  nullptr, 4, 1);
    (*store)->computeservice_handler.install(handler);
    lat.clear();
    start = Clock::now();
    for (int i = 0; i < lists; ++i) {
      const auto t0 = Clock::now();
      auto reply = cloud::dispatch_compute_method(**store, {"computeservice.list_jobs", "", nlohmann::json::object()});
      if (!reply.success) die(reply.error.value_or("list_jobs failed"));
      lat.push_back(ms(Clock::now() - t0));
    }
    report("computeservice.list_jobs, 1,000 jobs", lat, std::chrono::duration<double>(Clock::now() - start).count());
    (*store)->computeservice_handler.install(nullptr);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
