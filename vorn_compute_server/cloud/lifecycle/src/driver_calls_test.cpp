// Requests that call the driver while every driver-call ticket is out: each
// is refused before it changes anything, and requests that need only the
// store are served as ever.
#include "lifecycle_fixture.hpp"

#include <vorn_compute_server/cloud/service/driver_calls.hpp>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;

class DriverCallsTest : public testing::LifecycleFixture {};

TEST_F(DriverCallsTest, WithEveryTicketOutDriverRequestsAreRefusedAndStoreRequestsServed) {
  register_node(1);
  const std::string running = store_vm(VmState::Running, "hv");
  const std::string stopped = store_vm(VmState::Stopped, "hv-2");
  const std::string bare = store_vm(VmState::Error, std::nullopt);
  driver_->set_console("hv", "booted\n");
  std::vector<DriverCallLimit::Ticket> out;
  while (auto ticket = handler_->driver_calls.try_take()) out.push_back(std::move(*ticket));
  ASSERT_EQ(out.size(), DriverCallLimit::kDefaultMost);

  struct Case {
    std::string method;
    json params;
  };
  const json of_running = {{"sid", running}, {"secret", "s3cret"}};
  for (const Case& c : std::vector<Case>{
           {"vm_logs", of_running},
           {"vm_exec", {{"sid", running}, {"command", "true"}, {"args", json::array()}, {"secret", "s3cret"}}},
           {"start_vm", {{"sid", stopped}, {"secret", "s3cret"}}},
           {"delete_vm", of_running},
           // Without a hypervisor id, the VM its deployment made is looked for.
           {"delete_vm", {{"sid", bare}, {"secret", "s3cret"}}},
       }) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call_error("computeservice." + c.method, c.params),
              "Internal error: node is busy: too many VM operations waiting");
  }
  EXPECT_TRUE(driver_->calls().empty());
  EXPECT_EQ(stored_vm(running).state, VmState::Running);
  EXPECT_EQ(stored_vm(stopped).state, VmState::Stopped);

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
