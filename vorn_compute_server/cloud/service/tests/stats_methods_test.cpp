/*
 * Checks the statistics calls for the node and for a single VM. Both answer with a JSON string
 * that holds the record as JSON text, so the tests parse the result a second time. The figures for
 * a VM depend on the process id its driver reports, and the tests swap the driver to get both a VM
 * without a process and one with a live process.
 */
#include "service_fixture.hpp"

#include <vorn_compute_server/cloud/stats/stats.hpp>

#include <unistd.h>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class StatsMethods : public ServiceFixture {};

// A driver that knows one hypervisor process; everything else as the stand-by driver.
class PidDriver : public HypervisorDriver {
 public:
  // Gives the process id of the test itself for "hv-self", a process sure to exist while the
  // statistics are read. Other ids are an error.
  tl::expected<std::optional<std::uint32_t>, DriverError> vm_pid(const std::string& id) const override {
    if (id == "hv-self") return static_cast<std::uint32_t>(::getpid());
    return tl::make_unexpected(DriverError::with_message("no such VM"));
  }
  // This and the overrides below only forward, so that vm_pid is the one behaviour that differs
  // from the stub.
  tl::expected<std::string, DriverError> create_vm(const std::string& id, const std::string& image, std::uint32_t cpu,
                                                   std::uint64_t memory_mb, std::uint64_t disk_gb) const override {
    return stub_.create_vm(id, image, cpu, memory_mb, disk_gb);
  }
  tl::expected<void, DriverError> start_vm(const std::string& id) const override { return stub_.start_vm(id); }
  tl::expected<void, DriverError> stop_vm(const std::string& id) const override { return stub_.stop_vm(id); }
  tl::expected<void, DriverError> delete_vm(const std::string& id) const override { return stub_.delete_vm(id); }
  tl::expected<std::string, DriverError> vm_status(const std::string& id) const override { return stub_.vm_status(id); }
  tl::expected<std::optional<std::string>, DriverError> get_ovalnet_ip(const std::string& id) const override {
    return stub_.get_ovalnet_ip(id);
  }
  tl::expected<void, DriverError> refresh_vm_states() const override { return stub_.refresh_vm_states(); }
  tl::expected<std::string, DriverError> console_log(const std::string& id) const override {
    return stub_.console_log(id);
  }
  tl::expected<std::int32_t, DriverError> exec(const std::string& id, const std::string& command,
                                               std::vector<std::string> args) const override {
    return stub_.exec(id, command, std::move(args));
  }
  tl::expected<ExternalVm, DriverError> resolve_external_vm(const std::string& name) const override {
    return stub_.resolve_external_vm(name);
  }

 private:
  StubDriver stub_;
};

TEST_F(StatsMethods, NodeStatsIsAStringHoldingTheRecordAndCountsRunningVms) {
  install_handler(4, 1, make_shared_stats_sampler());
  store_vm("a", VmState::Running);
  store_vm("b", VmState::Starting);
  store_vm(std::nullopt, VmState::Running);
  json result = call_ok("computeservice.node_stats");
  ASSERT_TRUE(result.is_string());
  std::string text = result;
  // Looks at the raw text because the order of members is lost on parsing: nlohmann::json sorts
  // object keys by default.
  EXPECT_EQ(text.rfind("{\"cpu_usage\":", 0), 0u) << text;
  json stats = json::parse(text);
  // Two of the three VMs are Running; the Starting one is not counted. The count ignores secrets,
  // as the two differ in that.
  EXPECT_EQ(stats["running_vms"], 2);
  EXPECT_GT(stats["memory_total_mb"].get<std::uint64_t>(), 0u);
}

TEST_F(StatsMethods, VmStatsFollowsTheAccessRuleAndTheVmState) {
  auto handler = install_handler(4, 1, make_shared_stats_sampler());
  std::string stopped = store_vm("s", VmState::Stopped);
  std::string running = store_vm("s", VmState::Running);
  // Sets the id that PidDriver knows. The stub used first does not, so the same VM serves both
  // checks below.
  ASSERT_TRUE(update_vm_record(*store_, running, [](Vm& vm) { vm.hypervisor_id = "hv-self"; }));

  // The wrong secret is refused even though the VM is stopped and has no figures to show.
  EXPECT_EQ(call_error("computeservice.vm_stats", json{{"vm_sid", stopped}, {"secret", "x"}}),
            "Not found: VM not found or secret does not match");
  // The parameter is named vm_sid here, unlike in get_vm; a plain sid does not stand in for it.
  EXPECT_EQ(call_error("computeservice.vm_stats", json{{"sid", stopped}, {"secret", "s"}}),
            "Missing required parameter: vm_sid");

  // A stopped VM is no error: the answer names the VM and holds zeros for the process id and the
  // memory.
  json idle = json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", stopped}, {"secret", "s"}}).get<std::string>());
  EXPECT_EQ(idle["vm_sid"], stopped);
  EXPECT_EQ(idle["pid"], 0);
  EXPECT_EQ(idle["memory_rss_mb"], 0);

  // The stand-by driver knows no process: zeros, no error.
  json stub = json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", running}, {"secret", "s"}}).get<std::string>());
  EXPECT_EQ(stub["pid"], 0);

  // Replaces the driver on the installed handler, so the next call already uses it. VM and request
  // are the same as before, which leaves the driver as the only cause of the changed pid.
  handler->driver = std::make_shared<PidDriver>();
  json live = json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", running}, {"secret", "s"}}).get<std::string>());
  // The pid has to come through from the driver unchanged, in place of the zero seen with the
  // stub.
  EXPECT_EQ(live["pid"], ::getpid());
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
