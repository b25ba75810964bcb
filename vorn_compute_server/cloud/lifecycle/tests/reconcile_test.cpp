/*
 * Runs reconcile against a store and a driver with known answers and checks what it does to stored
 * VMs: the state and log lines it writes, the slices it frees and the addresses it fills in. The
 * usual order is to store VMs, script the driver under the same hypervisor ids, run reconcile and
 * then compare the stored records, the log and the recorded driver calls. A VM without a
 * hypervisor id is counted but left unchanged.
 */
#include "lifecycle_fixture.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>

namespace vorn_compute_server::cloud {
namespace {

using Call = testing::ScriptedDriver::Call;

class ReconcileTest : public testing::LifecycleFixture {};

TEST_F(ReconcileTest, DriverStatusesDecideStatesAndSlices) {
  // slices_freed and written are independent: a VM already Stopped still has its slice freed
  // although its record is not rewritten, and a VM already in Error is rewritten because a log
  // line is added.
  struct Case {
    VmState stored;
    std::optional<std::string> status;  // nullopt: the driver does not know the VM
    VmState expected;
    bool slices_freed;
    bool written;
  };
  const Case cases[] = {
      {VmState::Running, "running", VmState::Running, false, false},
      {VmState::Provisioning, "created", VmState::Stopped, true, true},
      {VmState::Running, "stopped", VmState::Stopped, true, true},
      {VmState::Stopped, "stopped", VmState::Stopped, true, false},
      {VmState::Running, "failed", VmState::Error, false, true},
      {VmState::Starting, "Running", VmState::Error, false, true},  // exact, case-sensitive
      {VmState::Error, std::nullopt, VmState::Error, false, true},
  };
  // Two slices per case, so case 3 uses slices 6 and 7: the even one is in use and may be freed,
  // the odd one is Reserved and must keep its VM.
  auto slices = register_node(2 * std::size(cases));
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string hid = "hv" + std::to_string(i);
    sids.push_back(store_vm(cases[i].stored, hid, {"earlier"}));
    driver_->set_status(hid, cases[i].status);
    driver_->set_ovalnet_ip(hid, std::string("fd00::1"));
    bind(slices[2 * i], sids[i]);
    bind(slices[2 * i + 1], sids[i], SliceStatus::Reserved);  // never released here
    Vm vm = stored_vm(sids[i]);
    vm.ovalnet_ip = "fd00::1";  // already known: no address query
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  }
  const std::string plain = store_vm(VmState::Running, std::nullopt);  // no hypervisor id: left alone
  const Vm plain_before = stored_vm(plain);

  ASSERT_TRUE(reconcile(*handler_));
  // The extra one is the VM without a hypervisor id, which is counted although it is skipped: 7
  // cases give 8.
  EXPECT_TRUE(logs_.contains("reconcile: checking " + std::to_string(std::size(cases) + 1) + " VMs"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const Vm vm = stored_vm(sids[i]);
    EXPECT_EQ(vm.state, c.expected);
    // Takes 100 as the timestamp of a record that reconcile has not written.
    EXPECT_EQ(vm.updated_at != 100, c.written);
    EXPECT_EQ(stored_slice(slices[2 * i]).status, c.slices_freed ? SliceStatus::Free : SliceStatus::InUse);
    EXPECT_EQ(stored_slice(slices[2 * i + 1]).vm_sid, sids[i]);
    if (!c.status) {
      EXPECT_EQ(vm.logs.back(), "ERROR: Hypervisor VM no longer exists. Delete this VM and deploy a new one.");
      EXPECT_EQ(vm.log_status, "failed");
      EXPECT_TRUE(logs_.contains("VM " + sids[i] + " not found in drel, marking Error"));
    } else {
      EXPECT_EQ(vm.logs, std::vector<std::string>{"earlier"});
    }
    // Only Provisioning, Starting and Running rows change state, and only to Stopped or Error, so
    // the nested choices below cover them; a row with another change needs its own text here.
    if (c.stored != c.expected) {
      EXPECT_TRUE(logs_.contains("Reconcile VM " + sids[i] + ": " +
                                 std::string(c.stored == VmState::Provisioning ? "Provisioning"
                                             : c.stored == VmState::Starting   ? "Starting"
                                                                               : "Running") +
                                 " -> " + (c.expected == VmState::Stopped ? "Stopped" : "Error")));
    }
  }
  EXPECT_EQ(stored_vm(plain), plain_before);
  EXPECT_TRUE(driver_->calls_of("get_ovalnet_ip").empty());
}

TEST_F(ReconcileTest, ARunningVmWithoutAddressGetsOne) {
  const std::string with_address = store_vm(VmState::Running, "hv-a");
  const std::string without = store_vm(VmState::Running, "hv-b");
  driver_->set_status("hv-a", "running");
  driver_->set_status("hv-b", "running");
  driver_->set_ovalnet_ip("hv-a", std::string("fd00::a"));  // asked for nothing: it has no address either
  driver_->set_ovalnet_ip("hv-b", std::string("fd00::b"));
  Vm vm = stored_vm(with_address);
  // Differs from the scripted fd00::a, so a replaced address would show.
  vm.ovalnet_ip = "fd00::old";
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));

  ASSERT_TRUE(reconcile(*handler_));
  EXPECT_EQ(stored_vm(with_address).ovalnet_ip, "fd00::old");
  EXPECT_EQ(stored_vm(without).ovalnet_ip, "fd00::b");
  EXPECT_TRUE(logs_.contains("Reconcile VM " + without + ": ip=fd00::b"));
  EXPECT_EQ(driver_->calls_of("get_ovalnet_ip"), (std::vector<Call>{{"get_ovalnet_ip", "hv-b"}}));
}

TEST_F(ReconcileTest, AFailedRefreshLooksAtNoVm) {
  const std::string sid = store_vm(VmState::Running, "hv");
  const Vm before = stored_vm(sid);
  driver_->fail("refresh_vm_states", "manager unavailable");
  auto result = reconcile(*handler_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "manager unavailable");
  EXPECT_EQ(stored_vm(sid), before);
  // The whole call list is compared, so even a single status query after the failed refresh would
  // fail the test.
  EXPECT_EQ(driver_->calls(), (std::vector<Call>{{"refresh_vm_states", ""}}));
}

TEST_F(ReconcileTest, WithTheStandByDriverEveryVmWithAHypervisorIdIsLost) {
  install(std::make_shared<StubDriver>());
  const std::string with_hid = store_vm(VmState::Running, "hv");
  const std::string without = store_vm(VmState::Running, std::nullopt);
  ASSERT_TRUE(reconcile(*handler_));
  ASSERT_TRUE(reconcile(*handler_));  // at every start-up again
  const Vm vm = stored_vm(with_hid);
  EXPECT_EQ(vm.state, VmState::Error);
  // Each run adds the message again, even though the first has already set the state to Error.
  EXPECT_EQ(vm.logs,
            std::vector<std::string>(2, "ERROR: Hypervisor VM no longer exists. Delete this VM and deploy a new one."));
  EXPECT_EQ(stored_vm(without).state, VmState::Running);
}

TEST_F(ReconcileTest, AnEmptyStoreIsFine) {
  ASSERT_TRUE(reconcile(*handler_));
  EXPECT_TRUE(logs_.contains("reconcile: checking 0 VMs"));
}

}  // namespace
}  // namespace vorn_compute_server::cloud
