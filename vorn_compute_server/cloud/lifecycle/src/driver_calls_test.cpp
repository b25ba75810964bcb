// Requests that call the driver while every driver-call ticket of their VM
// is out: each is refused, naming that VM, before it changes anything;
// another VM's requests and requests that need only the store are served as
// ever.
#include "lifecycle_fixture.hpp"

#include <vorn_compute_server/cloud/service/driver_calls.hpp>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;

class DriverCallsTest : public testing::LifecycleFixture {};

TEST_F(DriverCallsTest, WithAVmsTicketsOutOnlyItsDriverRequestsAreRefused) {
  register_node(1);
  const std::string running = store_vm(VmState::Running, "hv");
  const std::string stopped = store_vm(VmState::Stopped, "hv-2");
  const std::string other = store_vm(VmState::Running, "hv-3");
  const std::string bare = store_vm(VmState::Error, std::nullopt);
  driver_->set_console("hv", "booted\n");
  driver_->set_console("hv-3", "other\n");
  driver_->set_status("hv-3", "stopped");
  std::vector<DriverCallLimit::Ticket> out;
  for (const std::string& hid : {std::string("hv"), std::string("hv-2"), bare}) {
    while (auto ticket = handler_->driver_calls.try_take(hid, "x")) out.push_back(std::move(*ticket));
    ASSERT_EQ(handler_->driver_calls.taken_in(hid), DriverCallLimit::kDefaultPerVm);
  }

  struct Case {
    std::string method;
    std::string sid;  // of a VM whose tickets are out
  };
  const auto params_of = [](const std::string& method, const std::string& sid) -> json {
    if (method == "vm_exec") {
      return {{"sid", sid}, {"command", "true"}, {"args", json::array()}, {"secret", "s3cret"}};
    }
    return {{"sid", sid}, {"secret", "s3cret"}};
  };
  for (const Case& c : std::vector<Case>{
           {"vm_logs", running},
           {"vm_exec", running},
           {"start_vm", stopped},
           {"stop_vm", running},
           {"restart_vm", running},
           {"delete_vm", running},
           // Without a hypervisor id, the VM its deployment made is looked for,
           // under the record's own tickets.
           {"delete_vm", bare},
       }) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call_error("computeservice." + c.method, params_of(c.method, c.sid)),
              "Internal error: VM " + c.sid + " is busy: too many operations waiting for it");
  }
  EXPECT_TRUE(driver_->calls().empty());
  EXPECT_EQ(stored_vm(running).state, VmState::Running);
  EXPECT_EQ(stored_vm(stopped).state, VmState::Stopped);
  EXPECT_EQ(stored_vm(bare).state, VmState::Error);

  // Another VM's requests are served.
  EXPECT_EQ(call_ok("computeservice.vm_logs", params_of("vm_logs", other)), "other\n");
  EXPECT_EQ(call_ok("computeservice.vm_exec", params_of("vm_exec", other)), 0);
  EXPECT_EQ(call_ok("computeservice.delete_vm", params_of("delete_vm", other)), true);
  EXPECT_FALSE(vm_exists(other));

  const json of_running = params_of("get_vm", running);
  EXPECT_EQ(call_ok("computeservice.get_vm", of_running)["name"], "web");
  EXPECT_EQ(call_ok("computeservice.list_vms", {{"secret", "s3cret"}}).size(), 3u);
  EXPECT_EQ(call_ok("computeservice.list_slices", json::object()).size(), 1u);
  EXPECT_TRUE(vm_exists(bare));

  out.clear();
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", bare}, {"secret", "s3cret"}}), true);
  EXPECT_FALSE(vm_exists(bare));
  EXPECT_EQ(call_ok("computeservice.vm_logs", of_running), "booted\n");
  EXPECT_EQ(handler_->driver_calls.taken(), 0u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
