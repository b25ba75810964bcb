// The daemon's object server while another process works on a VM (it holds
// the VM's lock, as a job's start does), so that every `delete_vm` of that
// VM waits in the driver: the compute domain handlers over a temporary
// store, the driver over a temporary VM-manager home, and a runtime with the
// daemon's blocking pool of 512 threads. A flood of such requests must
// neither take the pool nor keep another VM's requests or requests that need
// only the store from answering, and its waits end with their callers.
#include "vorn_compute_server/daemon/startup.hpp"

#include "socket_flood.hpp"

#include <kavrik/utils/file_lock.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/drel_driver.hpp>
#include <vorn_compute_server/cloud/service/driver_calls.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <unistd.h>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kFlood = 600;

using vorn_compute_server::testing::call;
using vorn_compute_server::testing::eventually;
using vorn_compute_server::testing::read_reply;
using vorn_compute_server::testing::request;
using vorn_compute_server::testing::send_request;

// Threads of this process, from /proc/self/status.
std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

class DriverFlood : public ::testing::Test {
 protected:
  // The blocking pool's size.
  virtual std::size_t pool_threads() const { return 512; }

  void SetUp() override {
    // Idle threads retire soon, so that only those still busy are counted
    // once the flood has settled.
    runtime_ = std::make_unique<vorn_common::Runtime>(
        vorn_common::RuntimeOptions{2, pool_threads(), std::chrono::milliseconds(200)});
    std::signal(SIGPIPE, SIG_IGN);
    vorn_compute_server::testing::raise_open_file_limit(4 * kFlood);
    vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);
    auto opened = wexo::open_object_store((dir_ / "store").string());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    ASSERT_TRUE(kavrik::create_home_directories(dir_ / "kavrik"));
    for (const char* id : {kHypervisorId, kOtherId}) {
      const auto state = kavrik::testing::sample_state(id, std::string("vm-") + id);
      const fs::path dir = dir_ / "kavrik" / "vms" / id;
      fs::create_directories(dir);
      ASSERT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
    }
    auto manager = kavrik::open_home(dir_ / "kavrik");
    ASSERT_TRUE(manager) << manager.error().display();
    driver_ = std::make_shared<cloud::DrelDriver>(std::vector<std::string>{}, std::move(*manager));
    handler_ = std::make_shared<cloud::ComputeServiceHandler>(store_, driver_, (dir_ / "no_proc.sock").string(),
                                                              std::make_shared<cloud::StatsSampler>(), 4, 1);
    store_->computeservice_handler.install(handler_);
    ASSERT_TRUE(vorn_compute_server::daemon::start_object_server(server_, "root", "cloud", store_));
    auto serving = wexo::UnixServer::start(*runtime_, server_, {wexo::Listener{"root", socket_path_}});
    ASSERT_TRUE(serving) << serving.error().message;
    serving_ = std::move(*serving);
  }

  void TearDown() override {
    held_.reset();
    held_more_.clear();
    if (serving_) serving_->shutdown();
    runtime_->stop();
    if (store_) store_->computeservice_handler.install(nullptr);
  }

  std::string store_vm(std::optional<std::string> hypervisor_id) {
    cloud::Vm vm;
    vm.name = "web";
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    vm.secret = "s3cret";
    vm.hypervisor_id = std::move(hypervisor_id);
    auto sid = wexo::db_set_vm(*store_, vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : std::string();
  }

  vorn_test_support::TempDir temp_{"vorn_driver_flood"};
  const fs::path& dir_ = temp_.path();
  const std::string socket_path_ = (dir_ / "vorn.sock").string();
  std::shared_ptr<wexo::CloudDomain> store_;
  std::shared_ptr<cloud::DrelDriver> driver_;
  std::shared_ptr<cloud::ComputeServiceHandler> handler_;
  static constexpr const char* kHypervisorId = "abc123def456";
  static constexpr const char* kOtherId = "fed654cba321";
  const fs::path vm_dir_ = dir_ / "kavrik" / "vms" / kHypervisorId;
  std::optional<kavrik::DirLock> held_;
  std::vector<kavrik::DirLock> held_more_;
  std::unique_ptr<vorn_common::Runtime> runtime_;
  wexo::ObjectServer server_ = wexo::new_object_server();
  std::unique_ptr<wexo::UnixServer> serving_;
};

TEST_F(DriverFlood, OneVmsWaitingRequestsAreItsOwnAndEndWithTheirCallers) {
  const std::string running = store_vm(kHypervisorId);
  const std::string neighbour = store_vm(kOtherId);
  const std::string unprovisioned = store_vm(std::nullopt);
  cloud::Slice slice;
  slice.node_sid = "node";
  slice.memory_gb = 4;
  ASSERT_TRUE(wexo::db_set_slice(*store_, slice));
  const json secret_of_running = {{"sid", running}, {"secret", "s3cret"}};
  const json secret_of_neighbour = {{"sid", neighbour}, {"secret", "s3cret"}};
  const std::string busy =
      "Redis operation error: Internal error: VM " + running + " is busy: too many operations waiting for it";
  auto owner = kavrik::acquire_dir_lock(vm_dir_ / "vm");  // as another process at work on the VM
  ASSERT_TRUE(owner);
  held_.emplace(std::move(*owner));
  // Requests inside the driver hold their VM's tickets; each waits for the VM.
  const auto waiting = [&] { return handler_->driver_calls.taken_in(kHypervisorId); };

  std::vector<int> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(send_request(socket_path_, request("computeservice.delete_vm", secret_of_running, int(i))));
    ASSERT_GE(flood.back(), 0) << i;
  }
  // Every request of the flood settles: it waits for the lock, or it has
  // been refused as the busy VM's.
  std::vector<std::string> refused;
  std::vector<bool> answered(kFlood, false);
  const bool settled = eventually([&] {
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (answered[i]) continue;
      pollfd p{flood[i], POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) continue;
      refused.push_back(read_reply(flood[i]));
      answered[i] = true;
    }
    return waiting() + refused.size() == kFlood;
  });
  ASSERT_TRUE(settled) << waiting() << " waiting, " << refused.size() << " refused, " << thread_count() << " threads";
  EXPECT_EQ(waiting(), cloud::DriverCallLimit::kDefaultPerVm);
  for (const auto& reply : refused) {
    const json answer = json::parse(reply, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("error")) << reply;
    EXPECT_EQ(answer["error"]["code"], -32000) << reply;
    EXPECT_EQ(answer["error"]["message"], busy);
  }
  // Only the waiting requests hold threads (once the idle ones retired).
  EXPECT_TRUE(eventually([] { return thread_count() < 128; })) << thread_count() << " threads";

  // Another VM's requests that ask the driver are never refused as busy.
  const json logs = call(socket_path_, request("computeservice.vm_logs", secret_of_neighbour));
  ASSERT_TRUE(logs.is_object() && logs.contains("result")) << logs;
  EXPECT_EQ(logs["result"], "");
  const json stats =
      call(socket_path_, request("computeservice.vm_stats", {{"vm_sid", neighbour}, {"secret", "s3cret"}}));
  ASSERT_TRUE(stats.is_object() && stats.contains("result")) << stats;
  const json exec = call(
      socket_path_, request("computeservice.vm_exec",
                            {{"sid", neighbour}, {"command", "true"}, {"args", json::array()}, {"secret", "s3cret"}}));
  ASSERT_TRUE(exec.is_object() && exec.contains("error")) << exec;  // its VM was never started
  EXPECT_EQ(exec["error"]["message"], "Redis operation error: Internal error: VM is not running") << exec;
  // Requests that need only the store answer.
  const json got = call(socket_path_, request("computeservice.get_vm", secret_of_running));
  ASSERT_TRUE(got.is_object() && got.contains("result")) << got;
  EXPECT_EQ(got["result"]["name"], "web");
  const json slices = call(socket_path_, request("computeservice.list_slices", json::object()));
  ASSERT_TRUE(slices.is_object() && slices.contains("result")) << slices;
  EXPECT_EQ(slices["result"].size(), 1u) << slices;
  const json listed = call(socket_path_, request("computeservice.list_vms", {{"secret", "s3cret"}}));
  ASSERT_TRUE(listed.is_object() && listed.contains("result")) << listed;
  EXPECT_EQ(listed["result"].size(), 3u) << listed;
  // A VM that never got a hypervisor id is deleted without waiting.
  const json gone =
      call(socket_path_, request("computeservice.delete_vm", {{"sid", unprovisioned}, {"secret", "s3cret"}}));
  EXPECT_EQ(gone["result"], true) << gone;
  // Another request for the busy VM would wait for the driver: refused as
  // that VM's, and the record still there.
  const json kept = call(socket_path_, request("computeservice.vm_logs", secret_of_running));
  EXPECT_EQ(kept["error"]["message"], busy) << kept;
  EXPECT_TRUE(wexo::db_get_vm(*store_, running));
  EXPECT_FALSE(wexo::db_get_vm(*store_, unprovisioned));

  // The callers go away while the VM is still held: their waits end and the
  // VM's tickets come back, with nothing done.
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(eventually([&] { return handler_->driver_calls.taken() == 0; })) << waiting() << " still waiting";
  EXPECT_TRUE(wexo::db_get_vm(*store_, running));
  EXPECT_TRUE(fs::exists(vm_dir_ / "state.json"));

  // So the VM's next deletion waits for the lock again, and once the VM is
  // free it removes it.
  const int last = send_request(socket_path_, request("computeservice.delete_vm", secret_of_running));
  ASSERT_GE(last, 0);
  EXPECT_TRUE(eventually([&] { return waiting() == 1; }));
  held_.reset();
  const json answer = json::parse(read_reply(last), nullptr, false);
  ::close(last);
  ASSERT_TRUE(answer.is_object() && answer.contains("result")) << answer;
  EXPECT_EQ(answer["result"], true);
  EXPECT_FALSE(fs::exists(vm_dir_));
  EXPECT_FALSE(wexo::db_get_vm(*store_, running));
}

// A pool of 24 threads, so that a few VMs' waiting requests would fill it:
// each VM's 12 deletions wait for their VM without a thread, and another
// VM's requests and a new deployment are answered meanwhile.
class DriverFloodSmallPool : public DriverFlood {
 protected:
  std::size_t pool_threads() const override { return 24; }
};

TEST_F(DriverFloodSmallPool, WaitsForVmsHoldNoThreadOfThePool) {
  constexpr std::size_t kPerVm = cloud::DriverCallLimit::kDefaultPerVm;
  constexpr std::size_t kVms = 24 / kPerVm + 2;
  std::vector<std::string> held;
  for (std::size_t v = 0; v < kVms; ++v) {
    const std::string id = "cafe0000000" + std::to_string(v);
    const auto state = kavrik::testing::sample_state(id, "vm-" + id);
    const fs::path dir = dir_ / "kavrik" / "vms" / id;
    fs::create_directories(dir);
    ASSERT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
    auto owner = kavrik::acquire_dir_lock(dir / "vm");  // as another process at work on the VM
    ASSERT_TRUE(owner);
    held_more_.push_back(std::move(*owner));
    held.push_back(store_vm(id));
  }
  const std::string neighbour = store_vm(kOtherId);
  cloud::ComputeNode node;
  node.hostname = "node";
  const auto node_sid = wexo::db_set_compute_node(*store_, node);
  ASSERT_TRUE(node_sid);
  cloud::Slice slice;
  slice.node_sid = *node_sid;
  slice.memory_gb = 4;
  ASSERT_TRUE(wexo::db_set_slice(*store_, slice));

  std::vector<int> flood;
  for (const auto& sid : held) {
    for (std::size_t i = 0; i < kPerVm; ++i) {
      flood.push_back(send_request(
          socket_path_,
          request("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}, static_cast<int>(flood.size()))));
      ASSERT_GE(flood.back(), 0);
    }
  }
  // Every deletion has its ticket and waits for its VM.
  EXPECT_TRUE(eventually([&] { return handler_->driver_calls.taken() == kVms * kPerVm; }))
      << handler_->driver_calls.taken() << " waiting";

  // Meanwhile another VM's requests and a new deployment are answered.
  const json logs = call(socket_path_, request("computeservice.vm_logs", {{"sid", neighbour}, {"secret", "s3cret"}}));
  ASSERT_TRUE(logs.is_object() && logs.contains("result")) << logs;
  const json got = call(socket_path_, request("computeservice.get_vm", {{"sid", neighbour}, {"secret", "s3cret"}}));
  ASSERT_TRUE(got.is_object() && got.contains("result")) << got;
  const json deployed = call(socket_path_, request("computeservice.deploy_vm", {{"name", "new"},
                                                                                {"slice_count", 1},
                                                                                {"secret", "s3cret"},
                                                                                {"image", (dir_ / "none").string()},
                                                                                {"ssh_keys", json::array()}}));
  ASSERT_TRUE(deployed.is_object() && deployed.contains("result")) << deployed;
  EXPECT_EQ(deployed["result"]["name"], "new");

  // Once the VMs are free, each is deleted, and every caller is answered.
  held_more_.clear();
  std::size_t deleted = 0;
  for (int fd : flood) {
    const json answer = json::parse(read_reply(fd), nullptr, false);
    ::close(fd);
    ASSERT_TRUE(answer.is_object() && (answer.contains("result") || answer.contains("error"))) << answer;
    if (answer.contains("result") && answer["result"] == true) ++deleted;
  }
  EXPECT_GE(deleted, kVms);
  for (const auto& sid : held) EXPECT_FALSE(wexo::db_get_vm(*store_, sid)) << sid;
  EXPECT_TRUE(eventually([&] { return handler_->driver_calls.taken() == 0; }));
}

}  // namespace
