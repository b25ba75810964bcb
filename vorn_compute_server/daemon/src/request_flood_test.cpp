// The daemon's object server under a flood of statistics requests: the
// compute domain handlers over a temporary store, a runtime with a small
// blocking pool, and a statistics sampler whose mutex the test holds, so
// that every `computeservice.node_stats` stays in flight for as long as the
// test wants. Requests that do not need the sampler must still be answered.
#include "vorn_compute_server/daemon/startup.hpp"

#include "served_store.hpp"
#include "socket_flood.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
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
#include <unistd.h>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kPoolThreads = 4;
constexpr std::size_t kFlood = 3 * kPoolThreads;

using vorn_compute_server::testing::call;
using vorn_compute_server::testing::eventually;
using vorn_compute_server::testing::read_reply;
using vorn_compute_server::testing::request;
using vorn_compute_server::testing::send_request;

class RequestFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);
    socket_path_ = (dir_ / "vorn.sock").string();
    ASSERT_TRUE(served_.open(dir_));
    cloud::StatsSamplerOptions sampling;
    sampling.window = std::chrono::milliseconds(1);
    sampler_ = cloud::make_shared_stats_sampler(sampling);
    ASSERT_TRUE(served_.serve(
        std::make_shared<cloud::ComputeServiceHandler>(served_.store(), std::make_shared<cloud::StubDriver>(),
                                                       (dir_ / "no_proc.sock").string(), sampler_, 4, 1),
        *runtime_, socket_path_));
  }

  void TearDown() override { served_.stop(*runtime_); }

  std::string store_running_vm() {
    cloud::Vm vm;
    vm.name = "web";
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    auto sid = wexo::db_set_vm(*served_.store(), vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : std::string();
  }

  vorn_test_support::TempDir temp_{"vorn_request_flood"};
  const fs::path& dir_ = temp_.path();
  std::string socket_path_;
  cloud::SharedStatsSampler sampler_;
  std::unique_ptr<vorn_common::Runtime> runtime_ = std::make_unique<vorn_common::Runtime>(
      vorn_common::RuntimeOptions{2, kPoolThreads, std::chrono::milliseconds(10'000)});
  vorn_compute_server::testing::ServedStore served_;
};

TEST_F(RequestFlood, HealthAndLookupsAreAnsweredWhileNodeStatsWaitForTheSampler) {
  const std::string sid = store_running_vm();
  auto sample = std::make_unique<vorn_common::AsyncMutex::Guard>(sampler_->mutex().lock());

  std::vector<int> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(send_request(socket_path_, request("computeservice.node_stats", nullptr, static_cast<int>(i))));
    ASSERT_GE(flood.back(), 0);
  }
  // At least as many as the pool has threads are waiting for the sampler.
  ASSERT_TRUE(eventually([&] { return sampler_->mutex().waiting() >= kPoolThreads; }));

  // The sample is still held: every node_stats is still unanswered.
  const json health = call(socket_path_, request("rpc.health"));
  EXPECT_EQ(health, json::parse(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})")) << health;
  const json got = call(socket_path_, request("vm.get", {{"sid", sid}}, 2));
  ASSERT_TRUE(got.is_object() && got.contains("result")) << got;
  EXPECT_NE(got["result"].get<std::string>().find("name = \"web\""), std::string::npos) << got;
  // The whole flood waits on the sampler, none of it on a pool thread.
  EXPECT_TRUE(eventually([&] { return sampler_->mutex().waiting() == kFlood; })) << sampler_->mutex().waiting();

  sample.reset();
  for (std::size_t i = 0; i < kFlood; ++i) {
    const std::string reply = read_reply(flood[i]);
    ::close(flood[i]);
    const json answer = json::parse(reply, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("result")) << reply;
    EXPECT_EQ(answer["id"], i);
    EXPECT_EQ(json::parse(answer["result"].get<std::string>())["running_vms"], 1) << reply;
  }
}

}  // namespace
