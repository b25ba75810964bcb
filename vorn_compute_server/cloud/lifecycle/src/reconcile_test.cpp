#include "lifecycle_fixture.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <vorn_proc_standin/launcher.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using Call = testing::ScriptedDriver::Call;

class ReconcileTest : public testing::LifecycleFixture {
 protected:
  // A process-manager stand-in at "pm.sock" in the test's directory, to
  // which the handler's jobs go (`use_process_manager`).
  std::unique_ptr<vorn_proc_standin::VornProcStandin> start_process_manager() {
    auto pm = vorn_proc_standin::VornProcStandin::start(pm_socket());
    EXPECT_TRUE(pm) << pm.error();
    if (!pm) return nullptr;
    use_process_manager(pm_socket());
    return std::move(*pm);
  }
  std::string pm_socket() const { return (dir_ / "pm.sock").string(); }
  // A VM in `state` on hypervisor `hid` and bound to `slice`, stored with
  // no job named and the request numbers given, whose hypervisor the driver
  // reports as `status`; its id.
  std::string store_vm_without_job(VmState state, const std::string& hid, const std::string& slice,
                                   const std::string& status, std::uint64_t request = 0,
                                   std::uint64_t job_request = 0) {
    const std::string sid = store_vm(state, hid);
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    vm.request = request;
    vm.job_request = job_request;
    EXPECT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slice, sid);
    driver_->set_status(hid, status);
    return sid;
  }
  // A job script that runs until the file `hold_path()`, made here, is
  // removed.
  std::string held_script() {
    std::ofstream(hold_path()) << "";
    return "while [ -e '" + hold_path() + "' ]; do sleep 0.01; done";
  }
  std::string hold_path() const { return (dir_ / "hold").string(); }
};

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
    vm.job_id.reset();          // no job in flight: the driver's view decides
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  }
  const std::string plain = store_vm(VmState::Running, std::nullopt);  // no hypervisor id: left alone
  const Vm plain_before = stored_vm(plain);

  ASSERT_TRUE(reconcile_settled());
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

// Start-up serves first, and a deletion of a VM whose settling has yet to
// end is not refused for that: it follows the settling, holding no thread
// meanwhile, and then deletes the VM as settled.
TEST_F(ReconcileTest, ADeletionFollowsItsVmsSettling) {
  const auto slices = register_node(1);
  const std::string sid = store_vm(VmState::Running, std::string("hv"));
  bind(slices[0], sid);
  Vm vm = stored_vm(sid);
  vm.job_id.reset();
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  driver_->close_gate("vm_status", "hv");
  const testing::GatesOpenedAtEnd open(*driver_, {{"vm_status", "hv"}});

  ASSERT_TRUE(reconcile(*handler_));
  ASSERT_TRUE(driver_->wait_for_calls("vm_status", 1));
  auto deleted = call_async("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}});
  // A refusal would be back long before this.
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(driver_->calls_of("stop_vm").empty());
  EXPECT_TRUE(vm_exists(sid));

  driver_->open_gate("vm_status", "hv");
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto outcome = deleted.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "true");
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  EXPECT_EQ(driver_->calls_of("delete_vm").size(), 1u);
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

  ASSERT_TRUE(reconcile_settled());
  EXPECT_EQ(stored_vm(with_address).ovalnet_ip, "fd00::old");
  EXPECT_EQ(stored_vm(without).ovalnet_ip, "fd00::b");
  EXPECT_TRUE(logs_.contains("Reconcile VM " + without + ": ip=fd00::b"));
  EXPECT_EQ(driver_->calls_of("get_ovalnet_ip"), (std::vector<Call>{{"get_ovalnet_ip", "hv-b"}}));
}

// The guest names its address; one the node may not use, or one another VM
// holds, is not stored.
TEST_F(ReconcileTest, AnAddressTheGuestMayNotClaimIsNotStored) {
  const std::string holder = store_vm(VmState::Running, "hv-holder");
  Vm held = stored_vm(holder);
  held.ovalnet_ip = "fd00::7";
  ASSERT_TRUE(wexo::db_set_vm(*store_, held));
  driver_->set_status("hv-holder", "running");
  const std::vector<std::string> claims = {"::1", "fe80::1", "::ffff:10.0.0.1", "ff02::1", "fd00::7", "not an address"};
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const std::string hid = "hv" + std::to_string(i);
    sids.push_back(store_vm(VmState::Running, hid));
    driver_->set_status(hid, "running");
    driver_->set_ovalnet_ip(hid, claims[i]);
  }

  ASSERT_TRUE(reconcile_settled());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    EXPECT_EQ(stored_vm(sids[i]).ovalnet_ip, std::nullopt) << claims[i];
    EXPECT_FALSE(logs_.contains("Reconcile VM " + sids[i] + ": ip=")) << claims[i];
  }
  EXPECT_TRUE(logs_.contains("Reconcile: VM " + sids[4] + " claims overlay address fd00::7, which VM " + holder +
                             " holds; not stored"));
}

TEST_F(ReconcileTest, AFailedRefreshLooksAtNoVm) {
  const std::string sid = store_vm(VmState::Running, "hv");
  const Vm before = stored_vm(sid);
  driver_->fail("refresh_vm_states", "manager unavailable");
  auto result = reconcile_settled();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "manager unavailable");
  EXPECT_EQ(stored_vm(sid), before);
  EXPECT_EQ(driver_->calls(), (std::vector<Call>{{"refresh_vm_states", ""}}));
}

// Only a working driver that looked and found nothing makes a VM gone: the
// stand-by driver knows no VM, and no other failure to ask says that a
// hypervisor stopped, so those records stay as they are, with a warning.
TEST_F(ReconcileTest, OnlyAWorkingDriversNotFoundMakesAVmGone) {
  const std::string damaged =
      "VM state damaged: /srv/kavrik/vms/0123456789ab/state.json: EOF while parsing a value at line 1 column 0";
  struct Case {
    const char* label;
    std::shared_ptr<HypervisorDriver> driver;
    std::optional<DriverError> status_error;  // for the scripted driver; none: it does not know the VM
    bool gone;
    std::string warned;  // the driver's error, as the warning names it
  };
  const Case cases[] = {
      {"stand-by driver", std::make_shared<StubDriver>(), std::nullopt, false, std::string(kStubDriverError)},
      {"another failure", std::make_shared<testing::ScriptedDriver>(),
       DriverError::with_message("IO error: Permission denied"), false, "IO error: Permission denied"},
      {"damaged state", std::make_shared<testing::ScriptedDriver>(), DriverError::with_message(damaged), false,
       damaged},
      {"not found", std::make_shared<testing::ScriptedDriver>(), std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (auto* scripted = dynamic_cast<testing::ScriptedDriver*>(c.driver.get()); scripted && c.status_error) {
      scripted->fail("vm_status", *c.status_error);
    }
    install(c.driver);
    const std::string sid = store_vm(VmState::Running, "hv", {"earlier"});
    Vm before = stored_vm(sid);
    before.job_id.reset();
    before.ovalnet_ip = "fd00::1";
    ASSERT_TRUE(wexo::db_set_vm(*store_, before));

    ASSERT_TRUE(reconcile_settled());
    const Vm vm = stored_vm(sid);
    if (c.gone) {
      EXPECT_EQ(vm.state, VmState::Error);
      EXPECT_EQ(vm.logs.back(), "ERROR: Hypervisor VM no longer exists. Delete this VM and deploy a new one.");
      EXPECT_TRUE(logs_.contains("VM " + sid + " not found in drel, marking Error"));
    } else {
      EXPECT_EQ(vm, before);
      EXPECT_TRUE(logs_.contains("Reconcile: VM " + sid +
                                 " left as it is, the driver cannot tell about hypervisor VM hv: " + c.warned));
    }
  }
}

// Deployments cut off by a crash: their tasks died with the daemon, so their
// slices come back at start-up. This needs no refreshed view, so it happens
// even when the driver cannot refresh (which keeps every VM with a hypervisor
// id as it is).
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
      // Power requests once accepted during a deployment: settled like it.
      {VmState::Stopping, false, false, true, true},
      {VmState::Restarting, false, false, true, true},
      {VmState::Starting, false, false, true, true},
      {VmState::Stopping, false, true, false, false},  // its deployment's job may still run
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

  ASSERT_FALSE(reconcile_settled());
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
  // The VM-manager VM of each interrupted or failed deployment was looked
  // for before its slices went back, though the refresh failed.
  const auto calls = driver_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (Call{"refresh_vm_states", ""}));
  EXPECT_THAT(driver_->calls_of("vm_status"),
              ::testing::UnorderedElementsAre(Call{"vm_status", sids[0]}, Call{"vm_status", sids[4]},
                                              Call{"vm_status", sids[5]}, Call{"vm_status", sids[9]},
                                              Call{"vm_status", sids[10]}, Call{"vm_status", sids[11]},
                                              Call{"vm_status", gone}));

  // A second start-up finds nothing left to do.
  const auto reported = logs_.starting_with("Reconcile: ").size();
  ASSERT_FALSE(reconcile_settled());
  EXPECT_EQ(stored_vm(sids[0]).logs.size(), 2u);
  EXPECT_EQ(logs_.starting_with("Reconcile: ").size(), reported);
}

// A VM whose job may still run is its job monitor's to settle: what the
// driver sees in the middle of a start or a stop says nothing of the end.
TEST_F(ReconcileTest, AVmWhoseJobMayStillRunIsLeftToItsMonitor) {
  struct Case {
    VmState stored;
    bool job;
    std::optional<std::string> status;  // nullopt: the driver does not know the VM
    VmState expected;
    bool slice_freed;
  };
  const Case cases[] = {
      {VmState::Starting, true, "stopped", VmState::Starting, false},
      {VmState::Stopping, true, "running", VmState::Stopping, false},
      {VmState::Restarting, true, std::nullopt, VmState::Restarting, false},
      {VmState::Provisioning, true, "created", VmState::Provisioning, false},
      {VmState::Starting, false, "stopped", VmState::Stopped, true},  // no job: reconciled as ever
      {VmState::Running, true, "stopped", VmState::Stopped, true},    // no job in flight in that state
  };
  auto slices = register_node(std::size(cases));
  std::vector<std::string> sids;
  std::vector<Vm> before;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string hid = "hv" + std::to_string(i);
    sids.push_back(store_vm(cases[i].stored, hid, {"earlier"}));
    Vm vm = stored_vm(sids[i]);
    if (!cases[i].job) vm.job_id.reset();
    vm.ovalnet_ip = "fd00::1";
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    before.push_back(vm);
    driver_->set_status(hid, cases[i].status);
    bind(slices[i], sids[i]);
  }

  ASSERT_TRUE(reconcile_settled());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Vm vm = stored_vm(sids[i]);
    EXPECT_EQ(vm.state, cases[i].expected);
    if (cases[i].expected == cases[i].stored) {
      EXPECT_EQ(vm, before[i]);
    }
    EXPECT_EQ(stored_slice(slices[i]).status, cases[i].slice_freed ? SliceStatus::Free : SliceStatus::InUse);
  }
}

// A deployment cut short after the VM manager made its VM leaves that VM
// behind without its id in the record. Start-up removes it, so that it runs
// no longer on slices that are free again.
TEST_F(ReconcileTest, VmsOfFailedDeploymentsLeaveTheVmManager) {
  struct Case {
    VmState stored;
    bool hid;
    bool job;
    bool in_vm_manager;   // the VM manager has a VM under the VM's sid
    bool by_prefix_only;  // ... found only because its id begins with the sid
    bool removed;
  };
  const Case cases[] = {
      {VmState::Error, false, false, true, false, true},        {VmState::Error, false, true, true, false, true},
      {VmState::Provisioning, false, false, true, false, true},  // marked error by this very start-up
      {VmState::Error, false, false, false, false, false},       // nothing was made: nothing to say
      {VmState::Error, false, false, true, true, false},         // another VM's id
      {VmState::Error, true, false, true, false, false},         // its own hypervisor VM is the record's
      {VmState::Provisioning, false, true, true, false, false},  // its job may still finish it
      {VmState::Stopped, false, false, true, false, false},     {VmState::Running, false, false, true, false, false},
  };
  std::vector<std::string> sids;
  std::vector<Call> expected_deletes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::optional<std::string> hid = c.hid ? std::optional<std::string>("hv" + std::to_string(i)) : std::nullopt;
    sids.push_back(store_vm(c.stored, hid));
    const std::string& sid = sids.back();
    Vm vm = stored_vm(sid);
    if (!c.job) vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    if (hid) driver_->set_status(*hid, "running");
    if (c.in_vm_manager) {
      const std::string made = c.by_prefix_only ? sid + "0a0b0c0d" : "made" + std::to_string(i);
      driver_->set_status(sid, "running");
      driver_->set_external(sid, ExternalVm{made, "running", std::nullopt, std::nullopt, std::string(kNodeVmMark)});
      if (c.removed) expected_deletes.push_back({"delete_vm", made});
    }
  }

  ASSERT_TRUE(reconcile_settled());
  // In the store's listing order.
  EXPECT_THAT(driver_->calls_of("delete_vm"), ::testing::UnorderedElementsAreArray(expected_deletes));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string line = "Reconcile: removing hypervisor VM made" + std::to_string(i) +
                             " left by the failed deployment of VM " + sids[i];
    EXPECT_EQ(logs_.contains(line), cases[i].removed);
  }
  EXPECT_TRUE(logs_.starting_with("Reconcile: removing hypervisor VM " + sids[4]).empty());
  EXPECT_TRUE(logs_.starting_with("Reconcile: removing hypervisor VM " + sids[3]).empty());

  // A removal that fails is reported, and the next start-up tries again.
  driver_->fail("delete_vm", "VM directory busy");
  ASSERT_TRUE(reconcile_settled());
  EXPECT_TRUE(
      logs_.contains("Reconcile: failed to remove hypervisor VM made0 of VM " + sids[0] + ": VM directory busy"));
}

// A restart while a deployment's `job.create` was unanswered: the record
// names no job, yet the job may run. Found by its name, it is watched again;
// otherwise the VM made under the VM's id goes before the slices do.
TEST_F(ReconcileTest, ADeploymentWhoseSubmissionWasNotAnsweredIsFollowedOrCleanedUp) {
  const std::string socket = (dir_ / "pm.sock").string();
  auto pm = vorn_proc_standin::VornProcStandin::start(socket);
  ASSERT_TRUE(pm) << pm.error();

  struct Case {
    const char* label;
    bool job;                            // the process manager made its job
    std::optional<std::string> vm_made;  // the VM-manager VM under the VM's id
    bool removal_fails;
    bool followed, freed;
  };
  // Each case is one start-up; a later one leaves the earlier records be,
  // except that it frees the slices of a failed deployment, so the one whose
  // slices must stay bound comes last.
  const Case cases[] = {
      {"its job runs", true, std::string("hv-job"), false, true, false},
      {"no job, its VM left", false, std::string("hv-left"), false, false, true},
      {"no job, no VM", false, std::nullopt, false, false, true},
      {"no job, its VM cannot be removed", false, std::string("hv-stuck"), true, false, false},
  };
  auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    handler_ = std::make_shared<ComputeServiceHandler>(store_, driver_, socket, nullptr, 4, 1);
    store_->computeservice_handler.install(handler_);
    const std::string sid = store_vm(VmState::Provisioning, std::nullopt);
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[i], sid);
    std::string job;
    if (c.job) {
      auto made = vorn_proc_job_create(socket, "deploy_vm_" + sid, "sleep 1");
      ASSERT_TRUE(made) << made.error().display();
      job = std::to_string(*made);
    }
    if (c.vm_made) {
      driver_->set_external(sid, ExternalVm{*c.vm_made, "running", std::nullopt, sid, std::string(kNodeVmMark)});
    }
    if (c.removal_fails) driver_->fail("delete_vm", "IO error: Device or resource busy");

    if (c.followed) {
      // Its monitor follows the job from the VM's settling on.
      ASSERT_TRUE(reconcile(*handler_));
      const std::string found = "Reconcile: found job " + job + " (deploy_vm_" + sid + ") of VM " + sid + " by name";
      ASSERT_TRUE(eventually([&] { return logs_.contains(found); }));
      const Vm after = stored_vm(sid);
      EXPECT_EQ(after.state, VmState::Provisioning);
      EXPECT_EQ(after.job_id, job);
      EXPECT_TRUE(driver_->calls_of("delete_vm").empty());
      const auto monitors = interrupted_job_monitors(*handler_);
      ASSERT_EQ(monitors.size(), 1u);
      EXPECT_EQ(monitors[0].vm_sid, sid);
      EXPECT_EQ(std::to_string(monitors[0].job_id), job);
      ASSERT_TRUE(
          eventually([&] { return logs_.contains("deploy_vm monitor: job " + job + " succeeded for VM " + sid); }));
    } else {
      ASSERT_TRUE(reconcile_settled());
      const Vm after = stored_vm(sid);
      EXPECT_EQ(after.state, VmState::Error);
      EXPECT_EQ(after.logs.back(),
                "ERROR: Deployment interrupted by a daemon restart. Delete this VM and deploy a new one.");
      const auto deletes = driver_->calls_of("delete_vm");
      EXPECT_EQ(deletes.size(), c.vm_made ? 1u : 0u);
      if (c.vm_made && !deletes.empty()) {
        EXPECT_EQ(deletes[0].id, *c.vm_made);
      }
    }
    EXPECT_EQ(stored_slice(slices[i]).status, c.freed ? SliceStatus::Free : SliceStatus::InUse);
  }
}

// A power job that the record does not name (the daemon ended before the
// job's id was stored, or a request queued behind the job stored its own
// state first) is found by its name and followed: the record ends as the job
// leaves the VM, and no slice of a VM that a job may still start is freed
// meanwhile. A job that has ended, or none, leaves the record to the
// driver's view; a process manager that cannot tell keeps the slices.
TEST_F(ReconcileTest, APowerJobTheRecordDoesNotNameIsFollowed) {
  const std::string socket = pm_socket();
  const auto pm = start_process_manager();
  ASSERT_TRUE(pm);
  const std::string held = held_script();

  struct Case {
    const char* label;
    VmState stored;
    std::string job;            // the job's operation; "" for none
    std::string script;         // "true": ended before start-up
    std::string during, after;  // the VM's status while the job runs, once it ended
    VmState expected;
    bool followed, freed;
  };
  const Case cases[] = {
      {"a restart cut between its commands, a stop behind it", VmState::Stopping, "restart_vm", held, "stopped",
       "running", VmState::Running, true, false},
      {"a stop before its command, a start behind it", VmState::Starting, "stop_vm", held, "running", "stopped",
       VmState::Stopped, true, false},
      {"a job that has ended", VmState::Restarting, "restart_vm", "true", "stopped", "stopped", VmState::Stopped, false,
       true},
      {"no job", VmState::Stopping, "", "", "stopped", "stopped", VmState::Stopped, false, true},
  };
  auto slices = register_node(std::size(cases) + 1);
  std::vector<std::string> sids;
  std::vector<std::string> jobs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string hid = "hv" + std::to_string(i);
    sids.push_back(store_vm_without_job(c.stored, hid, slices[i], c.during));
    jobs.emplace_back();
    if (c.job.empty()) continue;
    const std::string name = c.job + "_" + sids[i];
    auto made = vorn_proc_job_create(socket, name, c.script);
    ASSERT_TRUE(made) << made.error().display();
    jobs[i] = std::to_string(*made);
    if (c.script == "true") {
      ASSERT_TRUE(eventually([&] {
        auto found = find_newest_job_named(socket, {name}, 0);
        return found && *found && (*found)->phase == "succeeded";
      }));
    }
  }

  ASSERT_TRUE(reconcile(*handler_));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    if (!c.followed) continue;
    const std::string found =
        "Reconcile: found job " + jobs[i] + " (" + c.job + "_" + sids[i] + ") of VM " + sids[i] + " by name";
    ASSERT_TRUE(eventually([&] { return logs_.contains(found); }));
    EXPECT_EQ(stored_vm(sids[i]).job_id, jobs[i]);
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::InUse);
  }
  std::filesystem::remove(hold_path());
  for (std::size_t i = 0; i < std::size(cases); ++i) driver_->set_status("hv" + std::to_string(i), cases[i].after);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(eventually([&] {
      const Vm vm = stored_vm(sids[i]);
      return vm.state == c.expected && !vm.job_id;
    })) << static_cast<int>(stored_vm(sids[i]).state);
  }
  wait_background_tasks();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(stored_vm(sids[i]).state, cases[i].expected);
    EXPECT_EQ(stored_slice(slices[i]).status, cases[i].freed ? SliceStatus::Free : SliceStatus::InUse);
  }

  // A process manager that cannot answer decides nothing: neither the
  // state nor the slices change until it answers; then the record is
  // settled from the VM.
  const std::string unknown = store_vm(VmState::Restarting, std::string("hv-unknown"));
  Vm vm = stored_vm(unknown);
  vm.job_id.reset();
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  bind(slices.back(), unknown);
  driver_->set_status("hv-unknown", std::string("stopped"));
  ASSERT_TRUE(pm->set_faults("error"));
  ASSERT_TRUE(reconcile_settled());
  EXPECT_EQ(stored_vm(unknown).state, VmState::Restarting);
  EXPECT_EQ(stored_slice(slices.back()).status, SliceStatus::InUse);
  ASSERT_TRUE(pm->set_faults(""));
  ASSERT_TRUE(eventually([&] { return stored_vm(unknown).state == VmState::Stopped; }));
  EXPECT_TRUE(eventually([&] { return stored_slice(slices.back()).status == SliceStatus::Free; }));
}

// A look-up that cannot tell whether a job acts on a VM (the process
// manager answers with an error, closes the connection, answers too late,
// or fails its reads) decides nothing: the record and its slices stay as
// they are, nothing is removed, it is said once, and the look-up is made
// again until it can tell. The deployment's job is then followed to its end,
// the power job likewise.
TEST_F(ReconcileTest, ALookUpThatCannotTellDecidesNothingUntilItCan) {
  const std::string socket = pm_socket();
  const auto pm = start_process_manager();
  ASSERT_TRUE(pm);
  handler_->job_submit_limits.timeout = std::chrono::milliseconds(300);
  struct Case {
    const char* label;
    bool deploy;  // a deployment's record; a stop's otherwise
    std::string fault;
    long fail_reads;
  };
  const Case cases[] = {
      {"deploy, error answers", true, "error", 0},    {"deploy, closed connections", true, "close", 0},
      {"deploy, no answer in time", true, "hang", 0}, {"deploy, failed reads", true, "", 1000},
      {"stop, error answers", false, "error", 0},     {"stop, no answer in time", false, "hang", 0},
  };
  auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string hid = "hv" + std::to_string(i);
    const std::string sid = store_vm(c.deploy ? VmState::Provisioning : VmState::Stopping,
                                     c.deploy ? std::nullopt : std::optional<std::string>(hid));
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[i], sid);
    driver_->set_status(hid, "running");
    const std::string name = (c.deploy ? "deploy_vm_" : "stop_vm_") + sid;
    auto made = vorn_proc_job_create(socket, name, held_script());
    ASSERT_TRUE(made) << made.error().display();
    const std::string job = std::to_string(*made);
    if (c.deploy) driver_->set_external(sid, ExternalVm{hid, "running", std::nullopt, sid, std::string(kNodeVmMark)});

    ASSERT_TRUE(pm->set_faults(c.fault, c.fail_reads));
    ASSERT_TRUE(reconcile_settled());
    const std::string warned = "Reconcile: could not look up the " +
                               std::string(c.deploy ? "deploy job" : "power jobs") + " of VM " + sid + ": ";
    ASSERT_TRUE(eventually([&] { return !logs_.starting_with(warned).empty(); }));
    // Asked again meanwhile, said once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    vm = stored_vm(sid);
    EXPECT_EQ(vm.state, c.deploy ? VmState::Provisioning : VmState::Stopping);
    EXPECT_FALSE(vm.job_id);
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::InUse);
    EXPECT_TRUE(driver_->calls_of("delete_vm").empty());
    EXPECT_EQ(logs_.starting_with(warned).size(), 1u);
    EXPECT_EQ(std::count_if(vm.logs.begin(), vm.logs.end(),
                            [](const std::string& l) { return l.starts_with("Cannot tell whether a vorn_proc job"); }),
              1);

    ASSERT_TRUE(pm->set_faults(""));
    const std::string found = "Reconcile: found job " + job + " (" + name + ") of VM " + sid + " by name";
    ASSERT_TRUE(eventually([&] { return logs_.contains(found); }));
    EXPECT_TRUE(logs_.contains("Reconcile: vorn_proc answers about VM " + sid + " again"));
    if (!c.deploy) driver_->set_status(hid, "stopped");
    std::filesystem::remove(hold_path());
    const VmState end = c.deploy ? VmState::Running : VmState::Stopped;
    ASSERT_TRUE(eventually([&] {
      const Vm now = stored_vm(sid);
      return now.state == end && !now.job_id;
    })) << nlohmann::json(stored_vm(sid).logs).dump();
    wait_background_tasks();
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::InUse);
  }
}

// The state a request stored is the request: one accepted before the daemon
// ended, whose work had not run (no job of its own), runs after the
// restart, and the client answered `stopping` gets its stop. A record from
// before request numbers is settled from its VM as it was.
TEST_F(ReconcileTest, AnAcceptedRequestRunsAfterARestart) {
  struct Case {
    const char* label;
    VmState stored;
    std::uint64_t request, job_request;
    std::string status;  // the VM's, found at start-up
    VmState expected;
    std::vector<std::string> calls;  // the driver's power calls
  };
  const Case cases[] = {
      {"a stop", VmState::Stopping, 2, 1, "running", VmState::Stopped, {"stop_vm"}},
      {"a start", VmState::Starting, 2, 1, "stopped", VmState::Running, {"start_vm"}},
      {"a restart", VmState::Restarting, 5, 4, "running", VmState::Running, {"stop_vm", "start_vm"}},
      {"a stop whose job had been named", VmState::Stopping, 3, 3, "running", VmState::Running, {}},
      {"a stop stored before request numbers", VmState::Stopping, 0, 0, "running", VmState::Running, {}},
  };
  auto slices = register_node(std::size(cases));
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string hid = "hv" + std::to_string(i);
    sids.push_back(store_vm_without_job(c.stored, hid, slices[i], c.status, c.request, c.job_request));
  }
  ASSERT_TRUE(reconcile_settled());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(stored_vm(sids[i]).state, c.expected);
    std::vector<std::string> calls;
    for (const auto& call : driver_->calls()) {
      if (call.id == "hv" + std::to_string(i) && (call.op == "start_vm" || call.op == "stop_vm")) {
        calls.push_back(call.op);
      }
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(stored_slice(slices[i]).status, c.expected == VmState::Running ? SliceStatus::InUse : SliceStatus::Free);
  }
}

// The monitors of jobs submitted before a restart ended with the daemon that
// ran them; started again, each settles its VM as if the job had just been
// submitted.
TEST_F(ReconcileTest, InterruptedJobsAreWatchedAgain) {
  const std::string socket = pm_socket();
  const auto pm = start_process_manager();
  ASSERT_TRUE(pm);

  struct Case {
    VmState stored;
    bool hid;
    std::string script;  // the job's; "" for a VM without job id
    VmState expected;
    std::string op;  // the monitor's operation; "" when none is started
    bool slice_freed;
  };
  const Case cases[] = {
      {VmState::Provisioning, false, "true", VmState::Running, "deploy_vm", false},
      {VmState::Provisioning, false, "exit 3", VmState::Error, "deploy_vm", true},
      {VmState::Starting, true, "true", VmState::Running, "start_vm", false},
      {VmState::Starting, true, "exit 3", VmState::Error, "start_vm", false},
      {VmState::Stopping, true, "true", VmState::Stopped, "stop_vm", false},
      {VmState::Restarting, true, "true", VmState::Running, "restart_vm", false},
      {VmState::Running, true, "true", VmState::Running, "", false},
      {VmState::Error, false, "true", VmState::Error, "", false},
      {VmState::Starting, true, "", VmState::Starting, "", false},
      // A record without hypervisor id names its deployment's job, whatever
      // a power request once stored.
      {VmState::Stopping, false, "true", VmState::Running, "deploy_vm", false},
      {VmState::Restarting, false, "exit 3", VmState::Error, "deploy_vm", true},
  };
  auto slices = register_node(std::size(cases));
  std::vector<std::string> sids;
  std::vector<std::string> job_ids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    sids.push_back(store_vm(c.stored, c.hid ? std::optional<std::string>("hv" + std::to_string(i)) : std::nullopt));
    const std::string& sid = sids.back();
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    if (!c.script.empty()) {
      auto job = vorn_proc_job_create(socket, "job_" + sid, c.script);
      ASSERT_TRUE(job) << job.error().display();
      vm.job_id = std::to_string(*job);
    }
    job_ids.push_back(vm.job_id.value_or(""));
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[i], sid);
    driver_->set_external(sid, ExternalVm{"hv-" + sid, "running", std::nullopt});
  }
  // Not a job id the process manager could have given: nothing to watch.
  const std::string odd = store_vm(VmState::Stopping, "hv-odd");
  Vm odd_vm = stored_vm(odd);
  odd_vm.job_id = "twelve";
  ASSERT_TRUE(wexo::db_set_vm(*store_, odd_vm));

  auto monitors = interrupted_job_monitors(*handler_);
  std::size_t expected_monitors = 0;
  for (const auto& c : cases) expected_monitors += c.op.empty() ? 0 : 1;
  EXPECT_EQ(monitors.size(), expected_monitors);
  for (auto& m : monitors) spawn_job_monitor(std::move(m));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    if (c.op.empty()) continue;
    EXPECT_TRUE(
        logs_.contains("Reconcile: resuming the " + c.op + " monitor of job " + job_ids[i] + " for VM " + sids[i]));
    const bool ok = c.expected != VmState::Error;
    ASSERT_TRUE(eventually([&] {
      const Vm vm = stored_vm(sids[i]);
      return vm.state == c.expected && !vm.job_id && vm.log_status == (ok ? "completed" : "failed");
    })) << nlohmann::json(stored_vm(sids[i]).logs).dump();
    const Vm vm = stored_vm(sids[i]);
    if (ok) {
      EXPECT_EQ(vm.logs.back(), c.op + " completed successfully");
    }
    if (!c.hid && ok) {
      EXPECT_EQ(vm.hypervisor_id, "hv-" + sids[i]);
    }
  }
  wait_background_tasks();
  EXPECT_EQ(logs_.starting_with("Reconcile: resuming the").size(), expected_monitors);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    if (cases[i].op.empty()) {
      EXPECT_EQ(stored_vm(sids[i]).state, cases[i].stored);
      EXPECT_EQ(stored_vm(sids[i]).job_id, job_ids[i].empty() ? std::nullopt : std::optional<std::string>(job_ids[i]));
    }
    EXPECT_EQ(stored_slice(slices[i]).status, cases[i].slice_freed ? SliceStatus::Free : SliceStatus::InUse);
  }
  EXPECT_EQ(stored_vm(odd).state, VmState::Stopping);
  EXPECT_TRUE(logs_.contains("Reconcile: VM " + odd + " names job 'twelve', which is no job id; it is not watched"));
}

// A power job followed again at start-up is queued under its own operation,
// whatever state a request queued behind it once stored: a later request
// of that state's kind runs after the job rather than being answered by it.
TEST_F(ReconcileTest, AResumedPowerJobIsQueuedUnderItsOwnOperation) {
  const std::string socket = pm_socket();
  const auto pm = start_process_manager();
  ASSERT_TRUE(pm);
  const std::string held = held_script();

  struct Case {
    VmState stored;
    std::string job;        // the job's operation
    std::string follow_up;  // the request made once its monitor runs
  };
  const Case cases[] = {
      {VmState::Stopping, "restart_vm", "stop_vm"},
      {VmState::Starting, "stop_vm", "start_vm"},
  };
  auto slices = register_node(std::size(cases));
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string hid = "hv" + std::to_string(i);
    sids.push_back(store_vm(c.stored, hid));
    bind(slices[i], sids[i]);
    driver_->set_status(hid, "running");
    auto job = vorn_proc_job_create(socket, c.job + "_" + sids[i], held);
    ASSERT_TRUE(job) << job.error().display();
    Vm vm = stored_vm(sids[i]);
    vm.job_id = std::to_string(*job);
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  }

  auto monitors = interrupted_job_monitors(*handler_);
  ASSERT_EQ(monitors.size(), std::size(cases));
  for (auto& m : monitors) spawn_job_monitor(std::move(m));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.job);
    call_ok("computeservice." + c.follow_up, {{"sid", sids[i]}, {"secret", "s3cret"}});
    EXPECT_FALSE(logs_.contains(c.follow_up + ": VM " + sids[i] + " has a " + c.follow_up +
                                " under way, which answers this one"));
  }
  std::filesystem::remove(hold_path());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.job);
    // The job's end is stored as its own operation's, then the follow-up
    // runs: its job is submitted.
    ASSERT_TRUE(eventually([&] {
      const auto& logs = stored_vm(sids[i]).logs;
      return std::find(logs.begin(), logs.end(), c.job + " completed successfully") != logs.end();
    })) << nlohmann::json(stored_vm(sids[i]).logs).dump();
    ASSERT_TRUE(eventually([&] {
      auto found = find_newest_job_named(socket, {c.follow_up + "_" + sids[i]}, 0);
      return found && *found;
    }));
  }
  wait_background_tasks();
}

// A record that is gone altogether (a damaged or hand-edited store) says
// nothing of what is wanted: the VM the node made for it (found by the VM's
// id, with the node's mark) keeps running on its slices and is named in an
// ERROR line at every start-up; no pass removes it. The slices go only when
// no VM of the node's is there (none, or only another's VM of the name);
// "cannot tell" keeps them with a WARN.
TEST_F(ReconcileTest, TheSlicesOfAGoneRecordGoOnlyWithItsVm) {
  struct Case {
    const char* label;
    bool stand_by;
    bool vm_left;                     // a VM under the gone record's id
    std::optional<std::string> mark;  // its mark
    bool lookup_fails;
    bool freed;
  };
  const Case cases[] = {
      {"no VM left", false, false, std::nullopt, false, true},
      {"the node's VM left", false, true, std::string(kNodeVmMark), false, false},
      {"another's VM of the name", false, true, std::nullopt, false, true},
      {"the look-up fails", false, true, std::string(kNodeVmMark), true, false},
      {"the stand-by driver", true, false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    if (c.stand_by) install(std::make_shared<StubDriver>());
    const auto slices = register_node(1);
    const std::string gone = store_vm(VmState::Running, std::nullopt);
    bind(slices[0], gone);
    ASSERT_TRUE(wexo::db_delete_vm(*store_, gone));
    if (c.vm_left) driver_->set_external(gone, ExternalVm{"left", "running", std::nullopt, gone, c.mark});
    if (c.lookup_fails) driver_->fail("vm_status", "IO error: Device or resource busy");
    const bool kept = c.vm_left && c.mark && !c.lookup_fails;
    const std::string named = "Reconcile: hypervisor VM left was made by this node for VM " + gone +
                              ", whose record is gone; it is left running and the slices of VM " + gone +
                              " stay bound. Restore the record of VM " + gone +
                              ", or remove the VM with `kavrik delete left`";

    const std::string stay = "Reconcile: the slices of VM " + gone + " stay bound while its hypervisor VM may run";
    // The log lines of earlier cases stay; their ids may come again.
    const std::size_t named_before = logs_.starting_with(named).size();
    const std::size_t stay_before = logs_.starting_with(stay).size();

    for (std::size_t start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      (void)reconcile_settled();
      EXPECT_EQ(stored_slice(slices[0]).status, c.freed ? SliceStatus::Free : SliceStatus::InUse);
      EXPECT_TRUE(driver_->calls_of("delete_vm").empty());
      const auto errors = logs_.starting_with(named);
      EXPECT_EQ(errors.size() - named_before, kept ? start : 0u);
      for (const auto& e : errors) EXPECT_EQ(e.first, vorn_common::log::Level::Error);
    }
    EXPECT_EQ(logs_.starting_with(stay).size() > stay_before, !c.freed && !kept);
  }
}

// A record that a deletion marked deleted while its creation ran, when the
// daemon stopped before that creation ended: start-up removes the VM its
// deployment made and then drops the record and frees the slices; while the
// VM may run, both stay. A job that may still make the VM is left to its
// monitor, which does the same once the job ends.
TEST_F(ReconcileTest, ARecordMarkedDeletedGoesWithItsVm) {
  struct Case {
    const char* label;
    std::optional<std::string> hid;
    bool job;
    bool vm_left;  // the node's VM under the VM's id
    bool removal_fails;
    bool dropped;
  };
  const Case cases[] = {
      {"nothing was made", std::nullopt, false, false, false, true},
      {"its VM was made", std::nullopt, false, true, false, true},
      {"its VM cannot be removed", std::nullopt, false, true, true, false},
      {"its hypervisor id is known", std::string("hv-known"), false, false, false, true},
      {"its job may still run", std::nullopt, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    const auto slices = register_node(1);
    const std::string sid = store_vm(VmState::Deleted, c.hid);
    Vm vm = stored_vm(sid);
    if (!c.job) vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[0], sid);
    if (c.vm_left) {
      driver_->set_external(sid, ExternalVm{"left", "running", std::nullopt, sid, std::string(kNodeVmMark)});
    }
    if (c.removal_fails) driver_->fail("delete_vm", "VM directory busy");

    ASSERT_TRUE(reconcile_settled());
    EXPECT_EQ(vm_exists(sid), !c.dropped);
    EXPECT_EQ(stored_slice(slices[0]).status, c.dropped ? SliceStatus::Free : SliceStatus::InUse);
    if (!c.dropped) {
      EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
    }
    std::vector<Call> removals;
    if (c.hid) removals.push_back({"delete_vm", *c.hid});
    if (c.vm_left && !c.job) removals.push_back({"delete_vm", "left"});
    EXPECT_EQ(driver_->calls_of("delete_vm"), removals);
    const auto monitors = interrupted_job_monitors(*handler_);
    EXPECT_EQ(monitors.size(), c.job ? 1u : 0u);
    if (c.job) {
      EXPECT_EQ(monitors[0].operation, "deploy_vm");
      EXPECT_TRUE(monitors[0].deploy);
    }
  }
}

TEST_F(ReconcileTest, AnEmptyStoreIsFine) {
  ASSERT_TRUE(reconcile_settled());
  EXPECT_TRUE(logs_.contains("reconcile: checking 0 VMs"));
}

}  // namespace
}  // namespace vorn_compute_server::cloud
