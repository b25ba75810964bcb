/*
 * Calls the two statistics methods through the service and checks the JSON text they return
 * against VMs stored in chosen states. The driver decides which process a running VM has, so the
 * second test swaps it on a live handler to go from no process to a known one.
 */
#include "service_fixture.hpp"

#include <vorn_compute_server/cloud/lifecycle/scripted_driver.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>

#include <unistd.h>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class StatsMethods : public ServiceFixture {};

TEST_F(StatsMethods, NodeStatsIsAStringHoldingTheRecordAndCountsRunningVms) {
  install_handler(4, 1, make_shared_stats_sampler());
  store_vm("a", VmState::Running);
  store_vm("b", VmState::Starting);
  // A VM without a secret counts as well, because the count does not look at access: two of these
  // three are running.
  store_vm(std::nullopt, VmState::Running);
  json result = call_ok("computeservice.node_stats");
  ASSERT_TRUE(result.is_string());
  std::string text = result;
  // Checked on the raw text, since parsing would lose the order of the fields.
  EXPECT_EQ(text.rfind("{\"cpu_usage\":", 0), 0u) << text;
  json stats = json::parse(text);
  EXPECT_EQ(stats["running_vms"], 2);
  EXPECT_GT(stats["memory_total_mb"].get<std::uint64_t>(), 0u);
}

TEST_F(StatsMethods, VmStatsFollowsTheAccessRuleAndTheVmState) {
  auto handler = install_handler(4, 1, make_shared_stats_sampler());
  std::string stopped = store_vm("s", VmState::Stopped);
  std::string running = store_vm("s", VmState::Running);
  ASSERT_TRUE(update_vm_record(*store_, running, [](Vm& vm) { vm.hypervisor_id = "hv-self"; }));

  EXPECT_EQ(call_error("computeservice.vm_stats", json{{"vm_sid", stopped}, {"secret", "x"}}),
            "Not found: VM not found or secret does not match");
  // This method names its parameter `vm_sid`; the `sid` used by vm_exec and vm_logs is not
  // accepted in its place.
  EXPECT_EQ(call_error("computeservice.vm_stats", json{{"sid", stopped}, {"secret", "s"}}),
            "Missing required parameter: vm_sid");

  json idle =
      json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", stopped}, {"secret", "s"}}).get<std::string>());
  EXPECT_EQ(idle["vm_sid"], stopped);
  EXPECT_EQ(idle["pid"], 0);
  EXPECT_EQ(idle["memory_rss_mb"], 0);

  // The stand-by driver knows no process: zeros, no error.
  json stub =
      json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", running}, {"secret", "s"}}).get<std::string>());
  EXPECT_EQ(stub["pid"], 0);

  auto driver = std::make_shared<ScriptedDriver>();
  // The test's own process id is used because that process surely exists while the sampler looks
  // at it.
  driver->set_pid("hv-self", static_cast<std::uint32_t>(::getpid()));
  handler->driver = driver;
  json live =
      json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", running}, {"secret", "s"}}).get<std::string>());
  EXPECT_EQ(live["pid"], ::getpid());
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
