// Throughput of VM look-ups through the compute method router on a store of
// 1,000 VMs: `get_vm` calls per second from 16 threads, and the latency of
// one `list_vms` (every VM read and filtered by its secret).
//
// Run: build/<dir>/bench/service/service_bench [--benchmark_filter=...]
// Goals: get_vm >= 15,000 calls/s; list_vms < 30 ms.
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/rpc/router.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <wexo/db/store.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace vorn_compute_server::cloud;
using nlohmann::json;

constexpr int kVms = 1000;

// Shared by both benchmarks. `sids[k]` and `secrets[k]` belong to the same VM, so the two vectors
// must grow together. A setup failure aborts the process, which skips the destructor and leaves
// the temporary directory behind.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<wexo::CloudDomain> store;
  std::vector<std::string> sids;
  std::vector<std::string> secrets;

  Fixture() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/service_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto opened = wexo::open_object_store((dir / "cloud").string());
    if (!opened) std::abort();
    store = *opened;
    for (int i = 0; i < kVms; ++i) {
      Vm vm;
      vm.created_at = vm.updated_at = 1;
      vm.name = "vm-" + std::to_string(i);
      vm.state = VmState::Running;
      vm.config.cpu_count = 1;
      vm.config.image = "docker.io/library/alpine:latest";
      // Ten secrets in rotation: "secret-3" belongs to VMs 3, 13, ... 993, which is 100 of the
      // 1,000.
      vm.secret = "secret-" + std::to_string(i % 10);
      vm.hypervisor_id = "hv-" + std::to_string(i);
      for (int l = 0; l < 20; ++l) vm.logs.push_back("progress line " + std::to_string(l));
      auto sid = wexo::db_set_vm(*store, vm);
      if (!sid) std::abort();
      sids.push_back(*sid);
      secrets.push_back(*vm.secret);
    }
    store->computeservice_handler.install(std::make_shared<ComputeServiceHandler>(
        store, std::make_shared<StubDriver>(), (dir / "none.sock").string(), nullptr, 4, 1));
  }
  ~Fixture() {
    // The store holds a handler built from a shared pointer to that same store; removing it first
    // breaks any ownership cycle before the members are destroyed.
    store->computeservice_handler.install(nullptr);
    std::error_code ec;
    // The error_code overload reports failure without throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and destroyed at exit. Static initialization makes concurrent first
// callers wait for one construction, and both benchmarks call this before their timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GetVm(benchmark::State& state) {
  auto& f = fixture();
  // Spreads the threads' starting points: modulo 1,000, thread 0 begins at VM 0, thread 1 at 919
  // and thread 2 at 838.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    std::size_t k = i++ % f.sids.size();
    auto r = dispatch_compute_method(
        *f.store, RpcRequest{"computeservice.get_vm", "", json{{"sid", f.sids[k]}, {"secret", f.secrets[k]}}});
    if (!r.success) state.SkipWithError("get_vm failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time makes items per second the combined rate of all 16 threads.
BENCHMARK(BM_GetVm)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_ListVms(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = dispatch_compute_method(*f.store, RpcRequest{"computeservice.list_vms", "", json{{"secret", "secret-3"}}});
    if (!r.success) state.SkipWithError("list_vms failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ListVms)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
