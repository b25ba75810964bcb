#include "lifecycle_fixture.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>

namespace vorn_compute_server::cloud {
namespace {

using Call = testing::ScriptedDriver::Call;

class ReconcileTest : public testing::LifecycleFixture {};

TEST_F(ReconcileTest, DriverStatusesDecideStatesAndSlices) {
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
  EXPECT_TRUE(logs_.contains("reconcile: checking " + std::to_string(std::size(cases) + 1) + " VMs"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const Vm vm = stored_vm(sids[i]);
    EXPECT_EQ(vm.state, c.expected);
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
  EXPECT_EQ(vm.logs,
            std::vector<std::string>(2, "ERROR: Hypervisor VM no longer exists. Delete this VM and deploy a new one."));
  EXPECT_EQ(stored_vm(without).state, VmState::Running);
}

// Deployments cut off by a crash: their tasks died with the daemon, so their
// slices come back at start-up. This needs no driver, so it happens even when
// the driver cannot refresh (which keeps every VM with a hypervisor id as it is).
TEST_F(ReconcileTest, InterruptedDeploymentsGiveTheirSlicesBack) {
  struct Case {
    VmState stored;
    bool hid;
    bool job;
    bool marked_error;  // state error, VM log line, record written
    bool freed;
  };
  const Case cases[] = {
      {VmState::Provisioning, false, false, true, true},
      {VmState::Provisioning, false, true, false, false},  // a process-manager job may still run
      {VmState::Provisioning, true, false, false, false},
      {VmState::Provisioning, true, true, false, false},
      {VmState::Error, false, true, false, true},  // roll-back cut short
      {VmState::Error, false, false, false, true},
      {VmState::Error, true, false, false, false},  // may still own a hypervisor VM
      {VmState::Stopped, false, false, false, false},
      {VmState::Running, false, false, false, false},
  };
  auto slices = register_node(2 * std::size(cases) + 3);
  std::vector<std::string> sids;
  std::vector<Vm> before;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    sids.push_back(store_vm(c.stored, c.hid ? std::optional<std::string>("hv" + std::to_string(i)) : std::nullopt,
                            {"Starting deployment..."}));
    Vm vm = stored_vm(sids[i]);
    if (!c.job) vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    before.push_back(vm);
    bind(slices[2 * i], sids[i]);
    bind(slices[2 * i + 1], sids[i], SliceStatus::Reserved);  // never released here
  }
  // Slices whose VM is gone: in use is freed, reserved stays; a slice naming
  // no VM at all is nobody's to free.
  const std::string gone = store_vm(VmState::Running, "hv-gone");
  const std::size_t last = 2 * std::size(cases);
  bind(slices[last], gone);
  bind(slices[last + 1], gone, SliceStatus::Reserved);
  ASSERT_TRUE(wexo::db_delete_vm(*store_, gone));
  const Slice unbound = stored_slice(slices[last + 2]);
  driver_->fail("refresh_vm_states", "manager unavailable");

  ASSERT_FALSE(reconcile(*handler_));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const Vm vm = stored_vm(sids[i]);
    const Slice in_use = stored_slice(slices[2 * i]);
    if (c.marked_error) {
      EXPECT_EQ(vm.state, VmState::Error);
      EXPECT_NE(vm.updated_at, 100u);
      EXPECT_EQ(vm.logs, (std::vector<std::string>{"Starting deployment...",
                                                   "ERROR: Deployment interrupted by a daemon restart. Delete this VM "
                                                   "and deploy a new one."}));
      EXPECT_EQ(vm.log_status, "failed");
      EXPECT_EQ(vm.secret, "s3cret");
      EXPECT_TRUE(
          logs_.contains("Reconcile: deployment of VM " + sids[i] + " was interrupted by a restart, marking Error"));
    } else {
      EXPECT_EQ(vm, before[i]);
    }
    if (c.freed) {
      EXPECT_EQ(in_use.status, SliceStatus::Free);
      EXPECT_EQ(in_use.vm_sid, std::nullopt);
    } else {
      EXPECT_EQ(in_use.status, SliceStatus::InUse);
      EXPECT_EQ(in_use.vm_sid, sids[i]);
    }
    const Slice reserved = stored_slice(slices[2 * i + 1]);
    EXPECT_EQ(reserved.status, SliceStatus::Reserved);
    EXPECT_EQ(reserved.vm_sid, sids[i]);
  }
  EXPECT_EQ(stored_slice(slices[last]).status, SliceStatus::Free);
  EXPECT_EQ(stored_slice(slices[last]).vm_sid, std::nullopt);
  EXPECT_TRUE(logs_.contains("Reconcile: freed slice " + slices[last] + " of VM " + gone + " (VM no longer exists)"));
  EXPECT_EQ(stored_slice(slices[last + 1]).vm_sid, gone);
  EXPECT_EQ(stored_slice(slices[last + 2]), unbound);
  EXPECT_EQ(driver_->calls(), (std::vector<Call>{{"refresh_vm_states", ""}}));

  // A second start-up finds nothing left to do.
  const auto reported = logs_.starting_with("Reconcile: ").size();
  ASSERT_FALSE(reconcile(*handler_));
  EXPECT_EQ(stored_vm(sids[0]).logs.size(), 2u);
  EXPECT_EQ(logs_.starting_with("Reconcile: ").size(), reported);
}

TEST_F(ReconcileTest, AnEmptyStoreIsFine) {
  ASSERT_TRUE(reconcile(*handler_));
  EXPECT_TRUE(logs_.contains("reconcile: checking 0 VMs"));
}

}  // namespace
}  // namespace vorn_compute_server::cloud
