// The daemon's object server while 64 VMs each run 8 guest commands that
// never end, their callers still connected: the compute domain handlers over
// a temporary store, the real driver over a temporary VM-manager home whose
// VMs all lead to the guest of one stand-in hypervisor (its `hang` command
// plays the guest that never answers), and a runtime with the daemon's
// blocking pool of 512 threads. Another VM's requests must be answered while
// every one of those commands still waits on its guest.
#include "vorn_compute_server/daemon/startup.hpp"

#include "socket_flood.hpp"

#include <kavrik/hypervisor/testsupport/standin_vm.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/drel_driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using vorn_compute_server::testing::call;
using vorn_compute_server::testing::eventually;
using vorn_compute_server::testing::request;
using vorn_compute_server::testing::send_request;

constexpr std::size_t kBusyVms = 64;
constexpr std::size_t kCommandsPerVm = cloud::GuestCommandLimit::kDefaultPerVm;
constexpr const char* kSecret = "s3cret";

class GuestExchangeFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    // Each hanging command holds a caller's connection, the server's end of
    // it and a guest connection here, and one in the stand-in.
    vorn_compute_server::testing::raise_open_file_limit(8 * kBusyVms * kCommandsPerVm);
    vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);
    auto launched = guest_.launch();
    ASSERT_TRUE(launched) << launched.error().display();

    auto opened = wexo::open_object_store((dir_ / "store").string());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    ASSERT_TRUE(kavrik::create_home_directories(dir_ / "kavrik"));
    for (std::size_t i = 0; i <= kBusyVms; ++i) {
      const std::string hid = fmt::format("{:012x}", 0xabc000000000 + i);
      auto state = kavrik::testing::sample_state(hid, fmt::format("vm{}", i));
      state.status = kavrik::VmStatus::Running;
      state.vmm_pid = guest_.pid();
      state.vm_config.state_dir = guest_.dir().string();
      const fs::path vm_dir = dir_ / "kavrik" / "vms" / hid;
      fs::create_directories(vm_dir);
      ASSERT_TRUE(vorn_common::write_file_atomic(vm_dir / "state.json", *kavrik::runtime_state_to_json(state)));
      sids_.push_back(store_vm(hid, i));
      hids_.push_back(hid);
    }
    auto manager = kavrik::open_home(dir_ / "kavrik");
    ASSERT_TRUE(manager) << manager.error().display();
    // The daemon's standard output, where the guest's lines go marked.
    cloud::DrelOptions options;
    options.exec.out = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      output_ += line;
    };
    auto driver = std::make_shared<cloud::DrelDriver>(std::vector<std::string>{}, std::move(*manager), options);
    handler_ = std::make_shared<cloud::ComputeServiceHandler>(store_, driver, (dir_ / "no_proc.sock").string(),
                                                              cloud::make_shared_stats_sampler({}), 4, 1);
    store_->computeservice_handler.install(handler_);
    ASSERT_TRUE(vorn_compute_server::daemon::start_object_server(server_, "root", "cloud", store_));
    auto serving = wexo::UnixServer::start(*runtime_, server_, {wexo::Listener{"root", socket_path_}});
    ASSERT_TRUE(serving) << serving.error().message;
    serving_ = std::move(*serving);
  }

  void TearDown() override {
    for (int fd : callers_) ::close(fd);
    if (serving_) serving_->shutdown();
    runtime_->stop();
    if (store_) store_->computeservice_handler.install(nullptr);
  }

  std::string store_vm(const std::string& hid, std::size_t i) {
    cloud::Vm vm;
    vm.name = fmt::format("vm{}", i);
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    vm.secret = kSecret;
    vm.hypervisor_id = hid;
    auto sid = wexo::db_set_vm(*store_, vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : std::string();
  }

  // The marked "hanging" lines the guest's commands have written so far.
  std::size_t hanging() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t at = output_.find(" output: hanging\n"); at != std::string::npos;
         at = output_.find(" output: hanging\n", at + 1)) {
      ++n;
    }
    return n;
  }

  // Whether any caller of a hanging command has had an answer.
  bool any_caller_answered() const {
    for (int fd : callers_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) return true;
    }
    return false;
  }

  vorn_test_support::TempDir temp_{"vorn_guest_flood"};
  const fs::path& dir_ = temp_.path();
  const std::string socket_path_ = (dir_ / "vorn.sock").string();
  kavrik::testsupport::StandinVm guest_{dir_ / "guest"};
  std::shared_ptr<wexo::CloudDomain> store_;
  std::shared_ptr<cloud::ComputeServiceHandler> handler_;
  std::vector<std::string> sids_;  // the last one is the VM of another tenant
  std::vector<std::string> hids_;
  std::vector<int> callers_;
  std::mutex mutex_;
  std::string output_;
  std::unique_ptr<vorn_common::Runtime> runtime_ =
      std::make_unique<vorn_common::Runtime>(vorn_common::RuntimeOptions{2, 512, std::chrono::milliseconds(200)});
  wexo::ObjectServer server_ = wexo::new_object_server();
  std::unique_ptr<wexo::UnixServer> serving_;
};

TEST_F(GuestExchangeFlood, AnotherVmAnswersWhileEveryOtherVmsCommandsHang) {
  // One VM's commands at a time, so that their short look-ups of the guest
  // never run out of the node's driver tickets.
  for (std::size_t vm = 0; vm < kBusyVms; ++vm) {
    for (std::size_t k = 0; k < kCommandsPerVm; ++k) {
      const json params = {{"sid", sids_[vm]}, {"command", "hang"}, {"args", json::array()}, {"secret", kSecret}};
      callers_.push_back(send_request(socket_path_, request("computeservice.vm_exec", params)));
      ASSERT_GE(callers_.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return hanging() == (vm + 1) * kCommandsPerVm; }))
        << hanging() << " commands hang in " << vm << " VMs";
  }
  EXPECT_EQ(handler_->guest_commands.running(), kBusyVms * kCommandsPerVm);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(output_.find("guest " + hids_[0] + " output: hanging\n"), 0u) << output_.substr(0, 200);
  }
  // The waiting commands hold no thread of the blocking pool.
  EXPECT_TRUE(eventually([&] { return runtime_->blocking_thread_count() == 0; }))
      << runtime_->blocking_thread_count() << " threads";

  // The results of the other tenant's calls; null without one.
  const std::string sid = sids_.back();
  const auto result = [&](const std::string& method, const json& params) -> json {
    const json reply = call(socket_path_, request(method, params));
    if (!reply.is_object() || !reply.contains("result")) {
      ADD_FAILURE() << method << " answered " << reply;
      return nullptr;
    }
    return reply["result"];
  };
  const json got = result("computeservice.get_vm", {{"sid", sid}, {"secret", kSecret}});
  EXPECT_EQ(got.is_object() ? got.value("name", "") : "", fmt::format("vm{}", kBusyVms)) << got;
  const json ran =
      result("computeservice.vm_exec", {{"sid", sid}, {"command", "exit"}, {"args", json{"3"}}, {"secret", kSecret}});
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(result("computeservice.vm_logs", {{"sid", sid}, {"secret", kSecret}}), json(""));
  const json stats = result("computeservice.vm_stats", {{"vm_sid", sid}, {"secret", kSecret}});
  const json sampled = stats.is_string() ? json::parse(stats.get<std::string>(), nullptr, false) : json();
  EXPECT_EQ(sampled.is_object() ? sampled.value("pid", 0) : 0, guest_.pid()) << stats;
  const json listed = result("computeservice.list_vms", {{"secret", kSecret}});
  EXPECT_EQ(listed.size(), kBusyVms + 1);

  // All of that while every hanging command still waits on its guest.
  EXPECT_FALSE(any_caller_answered());
  EXPECT_EQ(handler_->guest_commands.running(), kBusyVms * kCommandsPerVm);

  // Their callers go: every exchange is abandoned and its slot given back.
  for (int fd : callers_) ::close(fd);
  callers_.clear();
  EXPECT_TRUE(eventually([&] { return handler_->guest_commands.running() == 0; }))
      << handler_->guest_commands.running() << " commands still running";
}

}  // namespace
