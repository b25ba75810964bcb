// `computeservice.get_vm` and `computeservice.list_vms` over a loopback Unix
// socket, one connection per request, against the daemon's own object server
// arrangement (context "root", domain "cloud", the compute domain handlers,
// the object store and an installed compute-service handler with the
// stand-by driver) on a store of 1,000 VMs with ten different secrets.
//
//  - get_vm: a fixed number of requests from 16 concurrent clients, each for
//    a different VM with its own secret; requests/s, p50, p99, next to an
//    epoll reference server that answers the same bytes (ratio printed).
//  - list_vms: a fixed number of sequential requests for one secret (100 of
//    the 1,000 VMs are its own, every VM is read); p50 and p99 latency.
// The median of 3 rounds each. Goals: get_vm >= 15,000/s; list_vms < 30 ms.
// Stops by itself; touches nothing outside its temporary directory.
//
//   bench_service_socket [get_vm requests per round, default 20000] [list_vms requests, default 60]
#include "daemon_socket.hpp"
#include "socket_load.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/daemon/startup.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>

#include <atomic>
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

constexpr int kVms = 1000;

struct StoredVm {
  std::string sid;
  std::string secret;
};

// VMs as deployments leave them: config, hypervisor id, a page of log lines.
std::vector<StoredVm> fill(wexo::CloudDomain& store) {
  std::vector<StoredVm> vms;
  for (int i = 0; i < kVms; ++i) {
    cloud::Vm vm;
    vm.created_at = vm.updated_at = 1700000000;
    vm.name = "vm-" + std::to_string(i);
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "docker.io/library/alpine:latest";
    vm.secret = "secret-" + std::to_string(i % 10);
    vm.hypervisor_id = "hv-" + std::to_string(i);
    for (int l = 0; l < 20; ++l) vm.logs.push_back("[deploy] progress line " + std::to_string(l));
    auto sid = wexo::db_set_vm(store, vm);
    if (!sid) {
      std::fprintf(stderr, "store: %s\n", sid.error().display().c_str());
      std::exit(1);
    }
    vms.push_back({*sid, *vm.secret});
  }
  return vms;
}

std::string get_vm_line(const StoredVm& vm) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"computeservice.get_vm\",\"params\":{\"sid\":\"" + vm.sid +
         "\",\"secret\":\"" + vm.secret + "\"},\"id\":1}\n";
}

// Like socket_load::load, but every request names another VM.
Result load_many(const std::string& path, const std::vector<std::string>& lines, std::size_t total,
                 std::size_t clients) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> failures{0};
  const auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::size_t share = total / clients + (c < total % clients ? 1 : 0);
      latencies[c].reserve(share);
      for (std::size_t i = 0; i < share; ++i) {
        const auto& line = lines[(c * 7919 + i) % lines.size()];
        const auto t0 = clock_type::now();
        const std::string reply = request_once(path, line);
        if (reply.empty() || reply.back() != '\n' || reply.find("\"result\":") == std::string::npos) ++failures;
        latencies[c].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  return socket_load::summarize(latencies, failures.load(), start);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t get_requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::size_t list_requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 60;
  std::signal(SIGPIPE, SIG_IGN);
  vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);

  std::string tmpl = (fs::temp_directory_path() / "bench_service_socket_XXXXXX").string();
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
    const auto vms = fill(*store);
    store->computeservice_handler.install(std::make_shared<cloud::ComputeServiceHandler>(
        store, std::make_shared<cloud::StubDriver>(), (dir / "no_proc.sock").string(), nullptr, 4, 1));

    vorn_common::Runtime runtime;
    wexo::ObjectServer server = wexo::new_object_server();
    auto serving = daemon_socket::serve(runtime, server, store, path);
    if (!serving) {
      rc = 1;
    } else {
      std::vector<std::string> get_lines;
      for (const auto& vm : vms) get_lines.push_back(get_vm_line(vm));
      const std::string list_line =
          "{\"jsonrpc\":\"2.0\",\"method\":\"computeservice.list_vms\",\"params\":{\"secret\":\"secret-3\"},\"id\":1}"
          "\n";
      const std::string one_reply = request_once(path, get_lines[0]);
      const std::string list_reply = request_once(path, list_line);
      if (one_reply.find("\"result\":{") == std::string::npos || list_reply.find("\"result\":[") == std::string::npos) {
        std::fprintf(stderr, "unexpected replies:\n%s\n%.300s\n", one_reply.c_str(), list_reply.c_str());
        rc = 1;
      } else {
        ReferenceServer reference(ref_path, one_reply);
        std::printf("%zu I/O threads, %d stored VMs, one connection per request, median of 3 rounds\n",
                    runtime.io_thread_count(), kVms);
        (void)load_many(path, get_lines, 2000, 4);  // warm-up: pool threads, page cache
        (void)load(ref_path, get_lines[0], 2000, 4);

        std::printf("computeservice.get_vm, 16 clients, %zu requests (reply %zu bytes):\n", get_requests,
                    one_reply.size());
        std::vector<Result> refs, mines;
        for (int round = 0; round < 3; ++round) {
          refs.push_back(load(ref_path, get_lines[0], get_requests, 16));
          mines.push_back(load_many(path, get_lines, get_requests, 16));
        }
        const Result ref = median_of(refs);
        const Result mine = median_of(mines);
        print("reference (epoll, same reply)", ref);
        print("daemon", mine);
        std::printf("  ratio to reference: %.2fx   goal >= 15000 req/s: %s\n", mine.per_second / ref.per_second,
                    mine.per_second >= 15000 ? "met" : "NOT met");

        std::printf("computeservice.list_vms (100 of %d VMs visible), 1 client, %zu requests (reply %zu bytes):\n",
                    kVms, list_requests, list_reply.size());
        const Result list = median_of({load(path, list_line, list_requests, 1), load(path, list_line, list_requests, 1),
                                       load(path, list_line, list_requests, 1)});
        print("daemon", list);
        std::printf("  p50 %.1f ms, p99 %.1f ms   goal p50 < 30 ms: %s\n", list.p50_us / 1000, list.p99_us / 1000,
                    list.p50_us < 30000 ? "met" : "NOT met");
      }
      serving->shutdown();
    }
    store->computeservice_handler.install(nullptr);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
