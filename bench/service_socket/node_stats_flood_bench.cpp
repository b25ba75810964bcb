// Requests that need no statistics sample while many wait for one, over a
// loopback Unix socket, against the daemon's own object server arrangement
// (context "root", domain "cloud", the compute domain handlers, the object
// store with 100 VMs, an installed compute-service handler with the stand-by
// driver and the real statistics sampler with its 200 ms window).
//
//  - rpc.health from 16 clients with nothing else going on, next to the epoll
//    reference server of the socket benchmarks (ratio printed; goal >= 0.6x);
//  - a flood: `flood` connections (default 600) each send one
//    "computeservice.node_stats" and wait; while the flood is still in flight
//    (one sample at a time, so it lasts flood x 200 ms), rpc.health and
//    vm.get from 4 clients each: p50, p99 (goal p99 < 100 ms), and how many
//    of the flood were waiting for the sampler before and after.
// Stops by itself once the flood has drained; touches nothing outside its
// temporary directory.
//
//   bench_node_stats_flood [flood connections, default 600] [requests per measurement, default 2000]
#include "daemon_socket.hpp"
#include "socket_load.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <vorn_compute_server/daemon/startup.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;
using namespace socket_load;

const std::string kHealth = "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.health\",\"id\":1}\n";
const std::string kNodeStats = "{\"jsonrpc\":\"2.0\",\"method\":\"computeservice.node_stats\",\"id\":1}\n";

std::string store_vms(wexo::CloudDomain& store) {
  std::string first;
  for (int i = 0; i < 100; ++i) {
    cloud::Vm vm;
    vm.created_at = vm.updated_at = 1700000000;
    vm.name = "vm-" + std::to_string(i);
    vm.state = i % 2 ? cloud::VmState::Running : cloud::VmState::Stopped;
    vm.config.cpu_count = 1;
    vm.config.image = "docker.io/library/alpine:latest";
    vm.secret = "secret";
    auto sid = wexo::db_set_vm(store, vm);
    if (!sid) {
      std::fprintf(stderr, "store: %s\n", sid.error().display().c_str());
      std::exit(1);
    }
    if (first.empty()) first = *sid;
  }
  return first;
}

// Reads every flood answer; the number that carried a result.
std::size_t drain(const std::vector<int>& fds) {
  std::size_t answered = 0;
  for (int fd : fds) {
    const std::string reply = read_to_end(fd);
    ::close(fd);
    if (reply.find("\"result\":\"{") != std::string::npos) ++answered;
  }
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t flood = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  const std::size_t requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  std::signal(SIGPIPE, SIG_IGN);
  vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);

  std::string tmpl = (fs::temp_directory_path() / "bench_flood_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const std::string path = (dir / "daemon.sock").string();
  const std::string ref_path = (dir / "reference.sock").string();

  int rc = 0;
  {
    auto opened = wexo::open_object_store((dir / "data" / "root" / "cloud").string());
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
      return 1;
    }
    std::shared_ptr<wexo::CloudDomain> store = std::move(*opened);
    const std::string vm_get =
        "{\"jsonrpc\":\"2.0\",\"method\":\"vm.get\",\"params\":{\"sid\":\"" + store_vms(*store) + "\"},\"id\":1}\n";
    auto sampler = cloud::make_shared_stats_sampler();
    store->computeservice_handler.install(std::make_shared<cloud::ComputeServiceHandler>(
        store, std::make_shared<cloud::StubDriver>(), (dir / "no_proc.sock").string(), sampler, 4, 1));

    vorn_common::Runtime runtime;
    wexo::ObjectServer server = wexo::new_object_server();
    auto serving = daemon_socket::serve(runtime, server, store, path);
    if (!serving) {
      rc = 1;
    } else if (request_once(path, vm_get).find("\"result\":\"") == std::string::npos ||
               request_once(path, kNodeStats).find("\"result\":\"{") == std::string::npos) {
      std::fprintf(stderr, "unexpected replies to vm.get or node_stats\n");
      rc = 1;
    } else {
      std::printf("%zu I/O threads, one connection per request\n", runtime.io_thread_count());
      {
        ReferenceServer reference(ref_path);
        (void)load(path, kHealth, 2000, 4);  // warm-up
        (void)load(ref_path, kHealth, 2000, 4);
        std::printf("rpc.health, 16 clients, %zu requests, no flood (median of 3 rounds):\n", 10 * requests);
        std::vector<Result> refs, mines;
        for (int round = 0; round < 3; ++round) {
          refs.push_back(load(ref_path, kHealth, 10 * requests, 16));
          mines.push_back(load(path, kHealth, 10 * requests, 16));
        }
        const Result ref = median_of(refs);
        const Result mine = median_of(mines);
        print("reference (epoll, fixed reply)", ref);
        print("daemon", mine);
        std::printf("  ratio to reference: %.2fx   goal >= 0.6x: %s\n", mine.per_second / ref.per_second,
                    mine.per_second >= 0.6 * ref.per_second ? "met" : "NOT met");
      }

      std::printf("%zu connections each waiting for computeservice.node_stats (200 ms samples, one at a time):\n",
                  flood);
      const auto flood_fds = daemon_socket::open_flood(path, kNodeStats, flood);
      const auto settle = clock_type::now() + std::chrono::seconds(2);
      while (sampler->mutex().waiting() + 1 < flood_fds.size() && clock_type::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      const std::size_t waiting_before = sampler->mutex().waiting();
      const Result health = load(path, kHealth, requests, 4);
      const Result get = load(path, vm_get, requests, 4);
      const std::size_t waiting_after = sampler->mutex().waiting();
      std::printf("  waiting for the sampler: %zu before, %zu after the measurements\n", waiting_before, waiting_after);
      print("rpc.health, 4 clients, in flood", health);
      print("vm.get, 4 clients, in flood", get);
      std::printf("  p99 rpc.health %.1f ms, vm.get %.1f ms   goal p99 < 100 ms: %s\n", health.p99_us / 1000,
                  get.p99_us / 1000, health.p99_us < 100000 && get.p99_us < 100000 ? "met" : "NOT met");
      const auto start = clock_type::now();
      const std::size_t answered = drain(flood_fds);
      std::printf("  flood drained: %zu of %zu answered with statistics in %.1f s more\n", answered, flood_fds.size(),
                  std::chrono::duration<double>(clock_type::now() - start).count());
      if (health.failures || get.failures || answered != flood_fds.size()) rc = 1;
      serving->shutdown();
    }
    store->computeservice_handler.install(nullptr);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
