// Store-only requests while VM operations wait for the VM manager, over a
// loopback Unix socket, against the daemon's own object server arrangement
// (context "root", domain "cloud", the compute domain handlers, an object
// store with one VM and 16 slices, the real driver over a temporary
// VM-manager home, the daemon's runtime with its 512-thread blocking pool).
//
// For each flood size N (default 0, 64 and 600): the benchmark takes the
// lock of the VM's "state.lock", as another process that writes the state
// would, so that the VM's state cannot be read meanwhile; N connections each
// send one "computeservice.vm_logs" of that VM, which waits in the driver or
// is refused as busy; then "computeservice.get_vm" and
// "computeservice.list_slices" from 4 clients each: p50 and p99, with the
// number of requests waiting in the driver, the number refused, the peak
// thread count of the process while the flood arrived and the count during
// the measurements. The lock is then released and the flood drained.
// Stops by itself; touches nothing outside its temporary directory.
//
//   bench_driver_wait [flood sizes, default 0,64,600] [requests per measurement, default 2000]
#include "daemon_socket.hpp"
#include "socket_load.hpp"

#include <kavrik/utils/file_lock.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/drel_driver.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/daemon/startup.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;
using namespace socket_load;

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

constexpr const char* kHypervisorId = "abc123def456";

// The VM's record in the VM-manager home, as the VM manager writes it.
bool plant_vm(const fs::path& vms) {
  kavrik::RuntimeState state;
  state.id = state.name = state.vm_config.id = state.vm_config.name = kHypervisorId;
  state.vm_config.vcpu = 1;
  state.vm_config.memory_mb = 512;
  state.vm_config.kernel = {"/k", "console=hvc0", std::nullopt};
  state.vm_config.rootfs.source = "/r";
  auto text = kavrik::runtime_state_to_json(state);
  std::error_code ec;
  fs::create_directories(vms / kHypervisorId, ec);
  return text && !ec && vorn_common::write_file_atomic(vms / kHypervisorId / "state.json", *text);
}

std::string store_records(wexo::CloudDomain& store) {
  for (std::uint32_t i = 0; i < 16; ++i) {
    cloud::Slice slice;
    slice.node_sid = "node";
    slice.index = i;
    slice.memory_gb = 4;
    slice.disk_gb = 50;
    if (!wexo::db_set_slice(store, slice)) std::exit(1);
  }
  cloud::Vm vm;
  vm.created_at = vm.updated_at = 1700000000;
  vm.name = "web";
  vm.state = cloud::VmState::Running;
  vm.config.cpu_count = 1;
  vm.config.image = "docker.io/library/alpine:latest";
  vm.secret = "secret";
  vm.hypervisor_id = kHypervisorId;
  auto sid = wexo::db_set_vm(store, vm);
  if (!sid) {
    std::fprintf(stderr, "store: %s\n", sid.error().display().c_str());
    std::exit(1);
  }
  return *sid;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> floods;
  {
    std::stringstream list(argc > 1 ? argv[1] : "0,64,600");
    for (std::string item; std::getline(list, item, ',');) floods.push_back(std::strtoul(item.c_str(), nullptr, 10));
  }
  const std::size_t requests = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  vorn_common::log::init(*vorn_common::log::parse_directives("error"), false);

  std::string tmpl = (fs::temp_directory_path() / "bench_driver_wait_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const std::string path = (dir / "daemon.sock").string();

  int rc = 0;
  {
    auto opened = wexo::open_object_store((dir / "data" / "root" / "cloud").string());
    if (!opened || !kavrik::create_home_directories(dir / "kavrik") || !plant_vm(dir / "kavrik" / "vms")) {
      std::fprintf(stderr, "cannot set up the store or the VM-manager home\n");
      return 1;
    }
    auto manager = kavrik::open_home(dir / "kavrik");
    if (!manager) {
      std::fprintf(stderr, "VM-manager home: %s\n", manager.error().display().c_str());
      return 1;
    }
    std::shared_ptr<wexo::CloudDomain> store = std::move(*opened);
    const std::string sid = store_records(*store);
    const std::string of_vm = "{\"sid\":\"" + sid + "\",\"secret\":\"secret\"}";
    const std::string get_vm =
        "{\"jsonrpc\":\"2.0\",\"method\":\"computeservice.get_vm\",\"params\":" + of_vm + ",\"id\":1}\n";
    const std::string list_slices =
        "{\"jsonrpc\":\"2.0\",\"method\":\"computeservice.list_slices\",\"params\":{},\"id\":1}\n";
    const std::string vm_logs =
        "{\"jsonrpc\":\"2.0\",\"method\":\"computeservice.vm_logs\",\"params\":" + of_vm + ",\"id\":1}\n";
    auto driver = std::make_shared<cloud::DrelDriver>(std::vector<std::string>{}, std::move(*manager));
    auto handler =
        std::make_shared<cloud::ComputeServiceHandler>(store, driver, (dir / "no_proc.sock").string(), nullptr, 4, 1);
    store->computeservice_handler.install(handler);

    vorn_common::Runtime runtime;
    wexo::ObjectServer server = wexo::new_object_server();
    auto serving = daemon_socket::serve(runtime, server, store, path);
    if (!serving) {
      rc = 1;
    } else if (request_once(path, get_vm).find("\"result\":{") == std::string::npos ||
               request_once(path, list_slices).find("\"result\":[") == std::string::npos) {
      std::fprintf(stderr, "unexpected replies to get_vm or list_slices\n");
      rc = 1;
    } else {
      std::printf("%zu I/O threads, blocking pool of up to 512, %zu threads at rest\n", runtime.io_thread_count(),
                  thread_count());
      (void)load(path, get_vm, requests, 4);  // warm-up
      const fs::path state_file = driver->manager()->paths().vms / kHypervisorId / "state";
      // Requests inside the driver hold its tickets.
      const auto waiting_now = [&] { return handler->driver_calls.taken(); };
      for (const std::size_t flood : floods) {
        std::printf("%zu vm_logs waiting for the VM's state (its lock held throughout):\n", flood);
        auto writer = kavrik::acquire_dir_lock(state_file);
        if (!writer) {
          rc = 1;
          break;
        }
        auto held = std::make_unique<kavrik::DirLock>(std::move(*writer));
        const auto fds = daemon_socket::open_flood(path, vm_logs, flood);
        // Settled: every flood request waits for the lock or has been refused.
        std::vector<bool> answered(fds.size(), false);
        std::size_t refused = 0;
        std::size_t peak = thread_count();
        const auto settle = clock_type::now() + std::chrono::seconds(20);
        while (waiting_now() + refused < fds.size() && clock_type::now() < settle) {
          for (std::size_t i = 0; i < fds.size(); ++i) {
            pollfd p{fds[i], POLLIN, 0};
            if (answered[i] || ::poll(&p, 1, 0) != 1) continue;
            answered[i] = true;
            if (read_to_end(fds[i]).find(" is busy: ") != std::string::npos) ++refused;
          }
          peak = std::max(peak, thread_count());
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::size_t waiting = waiting_now();
        const Result get = load(path, get_vm, requests, 4);
        const Result slices = load(path, list_slices, requests, 4);
        const std::size_t during = thread_count();
        std::printf(
            "  waiting %zu, refused as busy %zu, threads: peak %zu while the flood arrived, %zu while measured\n",
            waiting, refused, peak, during);
        print("get_vm, 4 clients", get);
        print("list_slices, 4 clients", slices);
        held.reset();
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!answered[i]) (void)read_to_end(fds[i]);
          ::close(fds[i]);
        }
        if (get.failures || slices.failures || waiting + refused != fds.size()) rc = 1;
      }
      serving->shutdown();
    }
    store->computeservice_handler.install(nullptr);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
