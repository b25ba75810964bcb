#include "lifecycle_fixture.hpp"

#include <future>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;
using Call = testing::ScriptedDriver::Call;

class DeleteTest : public testing::LifecycleFixture {
 protected:
  json params(const std::string& sid, const std::string& secret = "s3cret") {
    return {{"sid", sid}, {"secret", secret}};
  }
};

TEST_F(DeleteTest, FreesExactlyTheVmsSlicesAndRemovesIt) {
  auto slices = register_node(4);
  const std::string sid = store_vm(VmState::Running, "hv");
  const std::string other = store_vm(VmState::Running, "hv-other");
  bind(slices[0], sid);
  bind(slices[1], sid, SliceStatus::Reserved);  // bound, whatever its status
  bind(slices[2], other);

  EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(driver_->calls(), (std::vector<Call>{{"stop_vm", "hv"}, {"delete_vm", "hv"}}));
  for (auto i : {0, 1, 3}) {
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free) << i;
    EXPECT_FALSE(stored_slice(slices[i]).vm_sid) << i;
  }
  EXPECT_EQ(stored_slice(slices[2]).vm_sid, other);
  EXPECT_EQ(stored_slice(slices[2]).status, SliceStatus::InUse);
  EXPECT_TRUE(vm_exists(other));
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " is Running, stopping before delete"));
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " \u2014 releasing 2 slice(s)"));
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " deleted, all slices freed"));
}

TEST_F(DeleteTest, TheStoredStateDecidesAboutStopping) {
  struct Case {
    VmState state;
    std::optional<std::string> hid;
    bool stop_fails;
    std::vector<Call> calls;
    std::string line;
  };
  const Case cases[] = {
      {VmState::Stopped, "hv", false, {{"delete_vm", "hv"}}, "already stopped/error, proceeding"},
      {VmState::Error, "hv", false, {{"delete_vm", "hv"}}, "already stopped/error, proceeding"},
      {VmState::Running,
       "hv",
       true,
       {{"stop_vm", "hv"}, {"delete_vm", "hv"}},
       "stop failed for VM @: boom \u2014 proceeding anyway"},
      {VmState::Starting, std::nullopt, false, {{"delete_vm", "@"}}, "is Starting with no hypervisor, proceeding"},
      {VmState::Provisioning,
       "hv",
       true,
       {{"stop_vm", "hv"}, {"delete_vm", "hv"}},
       "is Provisioning, attempting stop before delete"},
      {VmState::Provisioning, std::nullopt, false, {{"delete_vm", "@"}}, "sid=@ state=Provisioning freeing all slices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vm_state_text(c.state));
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    if (c.stop_fails) driver_->fail("stop_vm", "boom");
    driver_->fail("delete_vm", "no such VM");  // only logged
    const std::string sid = store_vm(c.state, c.hid);
    auto expected_calls = c.calls;
    for (auto& call : expected_calls) {
      if (call.id == "@") call.id = sid;
    }
    std::string line = "delete_vm: " + c.line;
    if (auto at = line.find('@'); at != std::string::npos) {
      line.replace(at, 1, sid);
    } else {
      line = "delete_vm: VM " + sid + " " + c.line;
    }

    EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
    EXPECT_FALSE(vm_exists(sid));
    EXPECT_EQ(driver_->calls(), expected_calls);
    EXPECT_TRUE(logs_.contains(line)) << line;
    const std::string removed = c.hid ? *c.hid : sid;
    EXPECT_TRUE(logs_.contains("delete_vm: hypervisor delete for " + removed + " returned: no such VM"));
  }
  // Only the running VM's failed stop is logged; the provisioning one's is not.
  EXPECT_EQ(logs_.starting_with("delete_vm: stop failed for VM").size(), 1u);
}

// The slices go back only once the hypervisor VM is gone: while its removal
// runs, and after a removal that failed for any reason but "no such VM", the
// guest may still run on them.
TEST_F(DeleteTest, SlicesAreFreedOnlyOnceTheHypervisorVmIsGone) {
  struct Case {
    const char* label;
    std::optional<std::string> hid;
    std::optional<DriverError> removal;  // none: it succeeds
    bool freed;
  };
  const Case cases[] = {
      {"removed", "hv", std::nullopt, true},
      {"no such VM", "hv", DriverError::not_found("VM not found: hv"), true},
      {"state damaged", "hv", DriverError::with_message("VM state damaged: /vms/hv/state.json: EOF"), false},
      {"no hypervisor id, removal failed", std::nullopt, DriverError::with_message("IO error: Device or resource busy"),
       false},
  };
  auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    if (c.removal) driver_->fail("delete_vm", *c.removal);
    const std::string sid = store_vm(VmState::Stopped, c.hid);
    bind(slices[i], sid);
    driver_->close_gate("delete_vm");
    auto deleted = std::async(std::launch::async, [&] { return call_ok("computeservice.delete_vm", params(sid)); });
    ASSERT_TRUE(driver_->wait_for_calls("delete_vm", 1));
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::InUse);  // still removing
    driver_->open_gate("delete_vm");
    EXPECT_EQ(deleted.get(), true);
    EXPECT_FALSE(vm_exists(sid));
    EXPECT_EQ(stored_slice(slices[i]).status, c.freed ? SliceStatus::Free : SliceStatus::InUse);
    EXPECT_EQ(logs_.contains("delete_vm: VM " + sid + " \u2014 hypervisor VM " + c.hid.value_or(sid) +
                             " was not removed, its slices stay bound"),
              !c.freed);
  }
}

TEST_F(DeleteTest, AWrongSecretTouchesNothing) {
  auto slices = register_node(1);
  const std::string sid = store_vm(VmState::Running, "hv");
  bind(slices[0], sid);
  EXPECT_EQ(call_error("computeservice.delete_vm", params(sid, "guess")),
            "Not found: VM not found or secret does not match");
  EXPECT_TRUE(vm_exists(sid));
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
  EXPECT_TRUE(driver_->calls().empty());
  EXPECT_EQ(call_error("computeservice.delete_vm", json{{"secret", "x"}}), "Missing required parameter: sid");
}

TEST_F(DeleteTest, AVmWithoutSlicesIsDeletedToo) {
  const std::string sid = store_vm(VmState::Error, std::nullopt);
  EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " \u2014 releasing 0 slice(s)"));
  EXPECT_FALSE(vm_exists(sid));
}

}  // namespace
}  // namespace vorn_compute_server::cloud
