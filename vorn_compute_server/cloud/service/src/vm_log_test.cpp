/*
 * Checks the log writers on stored records and the two deployment log calls through the service
 * interface. The writer tests call the functions directly and read the record back, while the
 * tests of the calls install a handler first and compare its JSON answers. Together they fix the
 * 500 line cap, the separator between sections, the precedence of log_status over the VM state and
 * the order of the list.
 */
#include "vorn_compute_server/cloud/service/vm_access.hpp"
#include "vorn_compute_server/cloud/service/vm_log.hpp"
#include "service_fixture.hpp"

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class VmLog : public ServiceFixture {};

// Each line carries its index, so the first line left in a capped log tells how many were dropped.
std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back("line " + std::to_string(i));
  return v;
}

TEST_F(VmLog, AppendsCapsAndKeepsTheSecret) {
  // The cases sit around the cap: 499 lines leave room for one more, 500 force one out, and 600
  // start above it and are cut back by a single append.
  struct Case {
    std::size_t before, after;
  } cases[] = {{0, 1}, {499, 500}, {500, 500}, {600, 500}};
  for (const auto& c : cases) {
    std::string sid = store_vm("s", VmState::Running, numbered(c.before));
    vm_log(*store_, sid, "new");
    Vm vm = stored_vm(sid);
    EXPECT_EQ(vm.logs.size(), c.after) << c.before;
    EXPECT_EQ(vm.logs.back(), "new");
    if (c.before >= 500) {
      EXPECT_EQ(vm.logs.front(), "line " + std::to_string(c.before - 499));
    }
    EXPECT_EQ(vm.secret, "s");
    EXPECT_GT(vm.updated_at, 200u);
  }
}

TEST_F(VmLog, StatusIsSetOnlyWhenGiven) {
  std::string sid = store_vm("s");
  vm_log(*store_, sid, "done", std::string("completed"));
  // Passes no status, so the "completed" of the line before has to survive this write.
  vm_log(*store_, sid, "later");
  EXPECT_EQ(stored_vm(sid).log_status, "completed");
  vm_log_error(*store_, sid, "disk full");
  Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.logs.back(), "ERROR: disk full");
  EXPECT_EQ(vm.log_status, "failed");
  vm_log_start(*store_, sid, "Starting VM");
  vm = stored_vm(sid);
  EXPECT_EQ(vm.log_status, "running");
  // Opening a section on a log that has lines puts "---" before the new line.
  EXPECT_EQ((std::vector<std::string>(vm.logs.end() - 2, vm.logs.end())),
            (std::vector<std::string>{"---", "Starting VM"}));
}

TEST_F(VmLog, StartOnAnEmptyLogAddsNoSeparator) {
  std::string sid = store_vm(std::nullopt);
  vm_log_start(*store_, sid, "Deploying");
  EXPECT_EQ(stored_vm(sid).logs, (std::vector<std::string>{"Deploying"}));
}

TEST_F(VmLog, AMissingVmIsOnlyLogged) {
  LogCapture logs;
  vm_log(*store_, "zzzz", "x");
  vm_log_start(*store_, "zzzz", "x");
  EXPECT_TRUE(logs.contains("vm_log: vm_get failed for zzzz: object not found: zzzz"));
  EXPECT_TRUE(logs.contains("vm_log_start: vm_get failed for zzzz: object not found: zzzz"));
  // A write to an unknown sid must not create a record.
  EXPECT_TRUE(wexo::db_list_vm(*store_).empty());
}

TEST_F(VmLog, DeploymentLogStatusRule) {
  install_handler();
  // Covers each state without a log_status, then two records whose log_status overrides the state.
  // "anything" shows that the text is passed on as it is, not checked against a list.
  struct Case {
    VmState state;
    std::optional<std::string> log_status;
    const char* status;
  } cases[] = {
      {VmState::Provisioning, std::nullopt, "running"}, {VmState::Starting, std::nullopt, "running"},
      {VmState::Stopping, std::nullopt, "running"},     {VmState::Restarting, std::nullopt, "running"},
      {VmState::Error, std::nullopt, "failed"},         {VmState::Stopped, std::nullopt, "completed"},
      {VmState::Running, std::nullopt, "completed"},    {VmState::Deleted, std::nullopt, "completed"},
      {VmState::Error, "completed", "completed"},       {VmState::Running, "anything", "anything"},
  };
  for (const auto& c : cases) {
    std::string sid = store_vm("s", c.state);
    if (c.log_status) {
      ASSERT_TRUE(update_vm_record(*store_, sid, [&](Vm& vm) { vm.log_status = c.log_status; }));
    }
    json log = call_ok("computeservice.get_deployment_logs", json{{"deployment_id", sid}});
    EXPECT_EQ(log["status"], c.status) << static_cast<int>(c.state);
    EXPECT_EQ(log["deployment_id"], sid);
    EXPECT_EQ(log["lines"], json::array());
    EXPECT_EQ(log["started_at"], 100);
  }
  EXPECT_EQ(call_error("computeservice.get_deployment_logs", json{{"deployment_id", "zzzz"}}),
            "Not found: VM not found: object not found: zzzz");
  // "Z" fails the format check of the sid while "zzzz" is well formed but absent; both come back
  // as "not found" with different details.
  EXPECT_EQ(call_error("computeservice.get_deployment_logs", json{{"deployment_id", "Z"}}),
            "Not found: VM not found: invalid sid format: Z");
}

TEST_F(VmLog, ListDeploymentsNewestFirstWithoutEmptyLogs) {
  install_handler();
  // Compares the raw text: an empty result has to be an array, not null.
  EXPECT_EQ(*call("computeservice.list_deployments"), "[]");
  std::string a = store_vm("s", VmState::Running, {"a"});
  std::string empty = store_vm("s", VmState::Running, {});
  std::string b = store_vm("t", VmState::Running, {"b"});
  std::string c = store_vm(std::nullopt, VmState::Running, {"c"});
  ASSERT_TRUE(update_vm_record(*store_, b, [](Vm& vm) { vm.updated_at = 900; }));
  // Gives c the oldest time and b the newest, so the expected order b, a, c differs from the
  // creation order a, b, c. The untouched time of a must lie between 100 and 900.
  ASSERT_TRUE(update_vm_record(*store_, c, [](Vm& vm) { vm.updated_at = 100; }));
  json list = call_ok("computeservice.list_deployments");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["deployment_id"], b);
  EXPECT_EQ(list[1]["deployment_id"], a);
  EXPECT_EQ(list[2]["deployment_id"], c);
  (void)empty;
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
