#include "lifecycle_fixture.hpp"
#include "vorn_compute_server/cloud/lifecycle/power.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include "settle.hpp"

#include <vorn_compute_server/cloud/guest/guest.hpp>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;
using Call = testing::ScriptedDriver::Call;

class PowerTest : public testing::LifecycleFixture {
 protected:
  // Free slices, which a start binds to a VM that has none.
  void SetUp() override {
    LifecycleFixture::SetUp();
    slices_ = register_node(4);
  }
  json params(const std::string& sid, const std::string& secret = "s3cret") {
    return {{"sid", sid}, {"secret", secret}};
  }
  std::vector<std::string> slices_;
  // The slices bound to VM `sid`.
  std::vector<std::string> slices_of(const std::string& sid) {
    std::vector<std::string> out;
    for (const auto& id : slices_) {
      if (stored_slice(id).vm_sid == sid) out.push_back(id);
    }
    return out;
  }

  // The stored log after the lines a test started with.
  std::vector<std::string> new_lines(const std::string& sid, std::size_t before) {
    auto logs = stored_vm(sid).logs;
    return std::vector<std::string>(logs.begin() + static_cast<std::ptrdiff_t>(before), logs.end());
  }
};

// One row per accepted request: what the handler stores and answers, and
// where the task leaves the VM.
TEST_F(PowerTest, AcceptedRequestsStoreTheIntermediateStateThenTheOutcome) {
  struct Case {
    std::string method;
    VmState from;
    std::string status;                     // what the driver says the VM is
    std::optional<std::string> failing_op;  // driver operation that fails
    std::string answered_state;
    VmState final_state;             // the task's outcome, settled from the driver's status
    std::vector<Call> driver_calls;  // from the request's status check on
    std::vector<std::string> lines;
    std::string log_status;
  };
  const std::vector<Case> cases = {
      {"start_vm",
       VmState::Stopped,
       "stopped",
       std::nullopt,
       "starting",
       VmState::Running,
       {{"vm_status", "hv"}, {"start_vm", "hv"}, {"get_ovalnet_ip", "hv"}, {"vm_status", "hv"}},
       {"---", "Starting VM web...", "VM started successfully"},
       "completed"},
      {"start_vm",
       VmState::Error,
       "stopped",
       std::string("start_vm"),
       "starting",
       VmState::Stopped,  // as the VM is
       // The failed start asks whether the VM runs all the same, and again
       // before it gives the slices bound for it back.
       {{"vm_status", "hv"}, {"start_vm", "hv"}, {"vm_status", "hv"}, {"vm_status", "hv"}, {"vm_status", "hv"}},
       {"---", "Starting VM web...", "ERROR: boom"},
       "failed"},
      // A start whose VM runs all the same (a restart before it brought it
      // up) has what it asked for.
      {"start_vm",
       VmState::Stopped,
       "running",
       std::string("start_vm"),
       "starting",
       VmState::Running,
       {{"vm_status", "hv"}, {"start_vm", "hv"}, {"vm_status", "hv"}, {"get_ovalnet_ip", "hv"}, {"vm_status", "hv"}},
       {"---", "Starting VM web...", "VM started successfully"},
       "completed"},
      {"stop_vm",
       VmState::Running,
       "stopped",
       std::nullopt,
       "stopping",
       VmState::Stopped,
       {{"vm_status", "hv"}, {"stop_vm", "hv"}, {"vm_status", "hv"}},
       {"---", "Stopping VM web...", "VM stopped"},
       "completed"},
      {"stop_vm",
       VmState::Error,
       "running",
       std::string("stop_vm"),
       "stopping",
       VmState::Running,
       {{"vm_status", "hv"}, {"stop_vm", "hv"}, {"vm_status", "hv"}, {"vm_status", "hv"}},
       {"---", "Stopping VM web...", "ERROR: boom"},
       "failed"},
      {"stop_vm",
       VmState::Running,
       "stopped",
       std::string("stop_vm"),
       "stopping",
       VmState::Stopped,
       {{"vm_status", "hv"}, {"stop_vm", "hv"}, {"vm_status", "hv"}, {"vm_status", "hv"}},
       {"---", "Stopping VM web...", "VM stopped"},
       "completed"},
      {"restart_vm",
       VmState::Stopped,
       "stopped",
       std::string("stop_vm"),
       "restarting",
       VmState::Running,
       {{"vm_status", "hv"}, {"stop_vm", "hv"}, {"start_vm", "hv"}, {"get_ovalnet_ip", "hv"}, {"vm_status", "hv"}},
       {"---", "Restarting VM web...", "VM restarted successfully"},
       "completed"},
      {"restart_vm",
       VmState::Running,
       "stopped",
       std::string("start_vm"),
       "restarting",
       VmState::Stopped,
       {{"vm_status", "hv"}, {"stop_vm", "hv"}, {"start_vm", "hv"}, {"vm_status", "hv"}, {"vm_status", "hv"}},
       {"---", "Restarting VM web...", "ERROR: boom"},
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " from " + std::string(vm_state_text(c.from)) + " of a VM " + c.status);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    driver_->set_status("hv", c.status);
    if (c.failing_op) driver_->fail(*c.failing_op, "boom");
    const std::string sid = store_vm(c.from, "hv", {"earlier line"});

    auto answer = call_ok("computeservice." + c.method, params(sid));
    EXPECT_EQ(answer["state"], c.answered_state);
    EXPECT_EQ(answer["secret"], "s3cret");
    EXPECT_EQ(answer["job_id"], "7");
    EXPECT_EQ(answer["logs"], json::array({"earlier line"}));
    wait_background_tasks();

    const Vm vm = stored_vm(sid);
    EXPECT_EQ(vm.state, c.final_state);
    EXPECT_FALSE(vm.job_id);
    EXPECT_EQ(vm.secret, "s3cret");
    EXPECT_EQ(new_lines(sid, 1), c.lines);
    EXPECT_EQ(vm.log_status, c.log_status);
    EXPECT_EQ(driver_->calls(), c.driver_calls);
  }
}

// "Is this VM gone?" has one answer: a working driver's "not there". A start,
// restart or stop whose look at the VM fails any other way (the driver busy, a
// state it cannot read, the stand-by driver, which knows no VM) is answered
// with that failure (a start of a record that says running: "already
// running") and leaves the record as it was; a lost VM's record becomes
// error only from running or stopped, never over work under way.
TEST_F(PowerTest, OnlyTheDriversNotThereMakesAVmLost) {
  const std::string lost = "Invalid input: Hypervisor VM hv no longer exists. Delete this VM and deploy a new one.";
  const std::string already_running = "Invalid input: VM is already running";
  const DriverError not_there = DriverError::not_found("no VM hv");
  const DriverError busy = DriverError::with_message("VM hv is busy: another process holds its lock");
  const DriverError io = DriverError::with_message("IO error: Input/output error (os error 5)");
  struct Case {
    std::string kind, method;
    VmState from;
    DriverError failure;
    bool stand_by;
    std::string answer;
    bool lost;  // the record now says error, and its log why
  };
  const Case cases[] = {
      {"not there", "start_vm", VmState::Stopped, not_there, false, lost, true},
      {"not there", "start_vm", VmState::Running, not_there, false, lost, true},
      {"not there", "restart_vm", VmState::Stopped, not_there, false, lost, true},
      {"not there", "restart_vm", VmState::Running, not_there, false, lost, true},
      {"not there, a start under way", "start_vm", VmState::Starting, not_there, false, lost, false},
      {"not there, a restart under way", "restart_vm", VmState::Restarting, not_there, false, lost, false},
      {"not there, already error", "restart_vm", VmState::Error, not_there, false, lost, false},
      {"busy", "start_vm", VmState::Stopped, busy, false, "Internal error: " + busy.message, false},
      {"busy", "restart_vm", VmState::Running, busy, false, "Internal error: " + busy.message, false},
      {"I/O", "start_vm", VmState::Stopped, io, false, "Internal error: " + io.message, false},
      {"I/O", "restart_vm", VmState::Stopped, io, false, "Internal error: " + io.message, false},
      {"stand-by", "start_vm", VmState::Stopped, not_there, true, "Internal error: no VM hv", false},
      {"stand-by", "restart_vm", VmState::Running, not_there, true, "Internal error: no VM hv", false},
      // A stop whose VM's state cannot be read is refused the same way.
      {"busy", "stop_vm", VmState::Running, busy, false, "Internal error: " + busy.message, false},
      {"I/O", "stop_vm", VmState::Running, io, false, "Internal error: " + io.message, false},
      {"stand-by", "stop_vm", VmState::Running, not_there, true, "Internal error: no VM hv", false},
      // A record that says running keeps its refusal unless the VM is gone.
      {"busy", "start_vm", VmState::Running, busy, false, already_running, false},
      {"I/O", "start_vm", VmState::Running, io, false, already_running, false},
      {"stand-by", "start_vm", VmState::Running, not_there, true, already_running, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " of a VM " + std::string(vm_state_text(c.from)) + ", its driver: " + c.kind);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    driver_->set_stand_by(c.stand_by);
    driver_->fail("vm_status", c.failure);
    const std::string sid = store_vm(c.from, "hv", {"earlier line"});
    const Vm before = stored_vm(sid);

    EXPECT_EQ(call_error("computeservice." + c.method, params(sid)), c.answer);
    wait_background_tasks();
    const Vm vm = stored_vm(sid);
    if (c.lost) {
      EXPECT_EQ(vm.state, VmState::Error);
      EXPECT_EQ(
          new_lines(sid, 1),
          std::vector<std::string>{"ERROR: Hypervisor VM hv no longer exists. Delete this VM and deploy a new one."});
      EXPECT_EQ(vm.log_status, "failed");
    } else {
      EXPECT_EQ(vm, before);
    }
    EXPECT_TRUE(driver_->calls_of("start_vm").empty());
    EXPECT_TRUE(driver_->calls_of("stop_vm").empty());
    EXPECT_TRUE(slices_of(sid).empty());
  }
}

// Starts of a VM whose record says running each hold one of its tickets
// while they ask the driver: a flood of them is bounded by its VM's limit,
// and the driver is asked no more than that many times at once.
TEST_F(PowerTest, StartsOfARunningVmAreBoundedByItsTickets) {
  driver_->set_status("hv", "running");
  const std::string sid = store_vm(VmState::Running, "hv");
  driver_->close_gate("vm_status");
  const testing::GatesOpenedAtEnd open(*driver_, {{"vm_status"}});
  std::vector<std::future<ServiceOutcome>> waiting;
  for (std::size_t i = 0; i < DriverCallLimit::kDefaultPerVm; ++i) {
    waiting.push_back(call_async("computeservice.start_vm", params(sid)));
  }
  ASSERT_TRUE(driver_->wait_for_calls("vm_status", DriverCallLimit::kDefaultPerVm));
  EXPECT_EQ(call_error("computeservice.start_vm", params(sid)),
            "Internal error: VM " + sid + " is busy: too many operations waiting for it");
  EXPECT_EQ(driver_->calls_of("vm_status").size(), DriverCallLimit::kDefaultPerVm);
  driver_->open_gate("vm_status");
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), ServiceOutcome(tl::unexpect, "Invalid input: VM is already running"));
  }
}

TEST_F(PowerTest, RefusedRequestsChangeNothing) {
  struct Case {
    std::string method;
    VmState state;
    std::optional<std::string> hid;
    std::string secret;
    std::string error;
  };
  const Case cases[] = {
      {"start_vm", VmState::Running, "hv", "s3cret", "Invalid input: VM is already running"},
      {"start_vm", VmState::Stopped, std::nullopt, "s3cret",
       "Invalid input: VM has no hypervisor ID \u2014 it may not have been provisioned successfully. Delete and "
       "redeploy."},
      {"stop_vm", VmState::Stopped, "hv", "s3cret", "Invalid input: VM is already stopped"},
      // No hypervisor id outside a creation: nothing any power request could act on.
      {"stop_vm", VmState::Running, std::nullopt, "s3cret",
       "Invalid input: VM has no hypervisor ID \u2014 it may not have been provisioned successfully. Delete and "
       "redeploy."},
      {"restart_vm", VmState::Error, std::nullopt, "s3cret",
       "Invalid input: VM has no hypervisor ID \u2014 it may not have been provisioned successfully. Delete and "
       "redeploy."},
      {"restart_vm", VmState::Running, "hv", "wrong", "Not found: VM not found or secret does not match"},
      {"stop_vm", VmState::Running, "hv", "", "Not found: VM not found or secret does not match"},
  };
  driver_->set_status("hv", "running");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string sid = store_vm(c.state, c.hid, {"earlier line"});
    const Vm before = stored_vm(sid);
    EXPECT_EQ(call_error("computeservice." + c.method, params(sid, c.secret)), c.error);
    EXPECT_EQ(stored_vm(sid), before);
  }
  // Only the start of a VM that its record says runs asks whether it does.
  EXPECT_EQ(driver_->calls(), (std::vector<Call>{{"vm_status", "hv"}}));
  EXPECT_EQ(call_error("computeservice.start_vm", params("zzzz")), "Not found: object not found: zzzz");
  EXPECT_EQ(call_error("computeservice.stop_vm", json{{"sid", "zzzz"}}), "Missing required parameter: secret");
}

TEST_F(PowerTest, StartOfALostVmMarksItError) {
  const std::string sid = store_vm(VmState::Stopped, "hv-gone");
  const std::string message = "Hypervisor VM hv-gone no longer exists. Delete this VM and deploy a new one.";
  EXPECT_EQ(call_error("computeservice.start_vm", params(sid)), "Invalid input: " + message);
  const Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.state, VmState::Error);
  EXPECT_EQ(vm.logs.back(), "ERROR: " + message);
  EXPECT_EQ(vm.log_status, "failed");
  EXPECT_TRUE(
      logs_.contains("start_vm: hypervisor VM hv-gone of VM " + sid + " no longer exists; its record now says error"));
  EXPECT_TRUE(driver_->calls_of("start_vm").empty());
}

TEST_F(PowerTest, StartRecordsTheAddressAndInjectsTheKeys) {
  driver_->set_status("hv", "stopped");
  driver_->set_ovalnet_ip("hv", std::string("fd00::9"));
  const std::string sid = store_vm(VmState::Stopped, "hv");
  Vm vm = stored_vm(sid);
  vm.ssh_keys = {"key-one", "key-two"};
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));

  call_ok("computeservice.start_vm", params(sid));
  wait_background_tasks();
  vm = stored_vm(sid);
  EXPECT_EQ(vm.ovalnet_ip, "fd00::9");
  EXPECT_EQ(new_lines(sid, 0), (std::vector<std::string>{"Starting VM web...", "Ovalnet IP: fd00::9",
                                                         "Injected 2 SSH key(s)", "VM started successfully"}));
  EXPECT_TRUE(logs_.contains("start_vm background: ovalnet_ip=fd00::9"));
  auto calls = kavrik_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(), ssh_keys_script({"key-one", "key-two"}));
}

TEST_F(PowerTest, RestartStoresTheAddressWithoutALogLineAndClearsAnOldOne) {
  driver_->set_status("hv", "running");
  driver_->set_ovalnet_ip("hv", std::string("fd00::1"));
  const std::string sid = store_vm(VmState::Running, "hv");
  call_ok("computeservice.restart_vm", params(sid));
  wait_background_tasks();
  EXPECT_EQ(stored_vm(sid).ovalnet_ip, "fd00::1");
  EXPECT_EQ(new_lines(sid, 0), (std::vector<std::string>{"Restarting VM web...", "VM restarted successfully"}));
  EXPECT_TRUE(logs_.contains("restart_vm background: ovalnet_ip=fd00::1"));

  // No address now (and a failing query): the former one was the earlier
  // run's, and goes.
  driver_->set_ovalnet_ip("hv", std::nullopt);
  driver_->fail_ovalnet_ip(true);
  call_ok("computeservice.restart_vm", params(sid));
  wait_background_tasks();
  EXPECT_EQ(stored_vm(sid).ovalnet_ip, std::nullopt);
  EXPECT_TRUE(kavrik_.calls().empty());  // no keys, no guest command
}

// The guest names its address: only one another host can reach it at and
// that no other VM holds is stored; any other claim, like no answer at all,
// leaves the VM without the address of its earlier run.
TEST_F(PowerTest, StartStoresOnlyAnAddressTheGuestMayClaim) {
  const std::string neighbour = store_vm(VmState::Running, "hv-n", {}, std::string("db"));
  Vm n = stored_vm(neighbour);
  n.ovalnet_ip = "fd00::42";
  ASSERT_TRUE(wexo::db_set_vm(*store_, n));
  driver_->set_status("hv", "stopped");
  struct Case {
    std::optional<std::string> claim;
    std::optional<std::string> stored;
    std::string warning;  // the WARN after "start_vm background: VM <sid> claims overlay address "
  };
  const Case cases[] = {
      {"fd00::9", "fd00::9", ""},
      {"FD00:0:0::9", "fd00::9", ""},
      {"fd00::7", "fd00::7", ""},  // its own earlier address
      {"::1", std::nullopt, "\"::1\", which is not a usable address; not stored"},
      {"127.0.0.1", std::nullopt, "\"127.0.0.1\", which is not a usable address; not stored"},
      {"::", std::nullopt, "\"::\", which is not a usable address; not stored"},
      {"ff02::1", std::nullopt, "\"ff02::1\", which is not a usable address; not stored"},
      {"fe80::1", std::nullopt, "\"fe80::1\", which is not a usable address; not stored"},
      {"::ffff:10.0.0.5", std::nullopt, "\"::ffff:10.0.0.5\", which is not a usable address; not stored"},
      {"fd00::1; reboot", std::nullopt, "\"fd00::1; reboot\", which is not a usable address; not stored"},
      {"fd00::42", std::nullopt, "fd00::42, which VM " + neighbour + " holds; not stored"},
      {"fd00:0::42", std::nullopt, "fd00::42, which VM " + neighbour + " holds; not stored"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim.value_or("(none)"));
    const std::string sid = store_vm(VmState::Stopped, "hv");
    bind(slices_[0], sid);  // the slice of the record deleted below
    Vm vm = stored_vm(sid);
    vm.ovalnet_ip = "fd00::7";  // of its earlier run
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    driver_->set_ovalnet_ip("hv", c.claim);
    call_ok("computeservice.start_vm", params(sid));
    wait_background_tasks();
    vm = stored_vm(sid);
    EXPECT_EQ(vm.ovalnet_ip, c.stored);
    const auto logged = std::find(vm.logs.begin(), vm.logs.end(), "Ovalnet IP: " + c.stored.value_or(""));
    EXPECT_EQ(logged != vm.logs.end(), c.stored.has_value());
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs_.contains("start_vm background: VM " + sid + " claims overlay address " + c.warning));
    }
    ASSERT_TRUE(wexo::db_delete_vm(*store_, sid));
  }
  EXPECT_EQ(stored_vm(neighbour).ovalnet_ip, "fd00::42");
}

// A deployment that failed before its VM was made leaves a record without
// hypervisor id and gives its slices back. No power request may bind them
// again: it is refused as a start is, and the slices stay free for the next
// deployment.
TEST_F(PowerTest, ARestartOfAFailedDeploymentBindsNothing) {
  driver_->fail("create_vm", "image not found");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params("gone", 2))["sid"];
  wait_background_tasks();
  ASSERT_EQ(stored_vm(sid).state, VmState::Error);
  ASSERT_FALSE(stored_vm(sid).hypervisor_id);
  ASSERT_TRUE(slices_of(sid).empty());
  const Vm before = stored_vm(sid);
  for (const std::string method : {"restart_vm", "stop_vm", "start_vm"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call_error("computeservice." + method, params(sid)),
              "Invalid input: VM has no hypervisor ID \u2014 it may not have been provisioned successfully. Delete "
              "and redeploy.");
    wait_background_tasks();
    EXPECT_EQ(stored_vm(sid), before);
    EXPECT_TRUE(slices_of(sid).empty());
  }
  for (const auto& id : slices_) EXPECT_EQ(stored_slice(id).status, SliceStatus::Free);
  driver_->succeed("create_vm");
  EXPECT_EQ(call_ok("computeservice.deploy_vm", deploy_params("next", 4))["state"], "provisioning");
}

TEST_F(PowerTest, AVmDeletedWhileItsTaskRunsIsNotWrittenBack) {
  const std::string sid = store_vm(VmState::Running, "hv");
  driver_->close_gate("stop_vm");
  call_ok("computeservice.stop_vm", params(sid));
  ASSERT_TRUE(driver_->wait_for_calls("stop_vm", 1));
  ASSERT_TRUE(wexo::db_delete_vm(*store_, sid));
  driver_->open_gate("stop_vm");
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_TRUE(
      logs_.contains("stop_vm background: VM " + sid + " stopped in drel but vm_get failed: object not found: " + sid));
}

// A VM never runs without its slices. Start-up frees the slices of a VM it
// finds stopped; a start of it then binds as many again as its deployment
// did, or is refused with the deployment's error text when too few are free.
TEST_F(PowerTest, AStartOfAVmWithoutSlicesBindsThemAgain) {
  struct Case {
    const char* method;
    std::size_t taken;         // of the four free slices, by other VMs
    std::string error;         // "" when the start goes ahead
    bool start_fails = false;  // the slices bound for it are then given back
  };
  const Case cases[] = {
      {"start_vm", 0, ""},
      {"restart_vm", 2, ""},
      {"start_vm", 3, "Invalid input: Requested 2 slices but only 1 free"},
      {"restart_vm", 4, "Invalid input: Requested 2 slices but only 0 free"},
      {"start_vm", 1, "", true},
      {"restart_vm", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.taken) + " taken");
    TearDown();
    SetUp();
    driver_->set_status("hv", "stopped");
    const std::string sid = store_vm(VmState::Running, "hv");
    Vm vm = stored_vm(sid);
    vm.config.cpu_count = 2;  // a deployment of two slices
    vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices_[0], sid);
    bind(slices_[1], sid);
    ASSERT_TRUE(reconcile_settled());  // a daemon restart finds it stopped
    ASSERT_EQ(stored_vm(sid).state, VmState::Stopped);
    for (std::size_t i = 0; i < c.taken; ++i) bind(slices_[i], "other" + std::to_string(i));

    if (!c.error.empty()) {
      const Vm before = stored_vm(sid);
      EXPECT_EQ(call_error(std::string("computeservice.") + c.method, params(sid)), c.error);
      EXPECT_EQ(stored_vm(sid), before);
      EXPECT_TRUE(driver_->calls_of("start_vm").empty());
      for (std::size_t i = c.taken; i < slices_.size(); ++i)
        EXPECT_EQ(stored_slice(slices_[i]).status, SliceStatus::Free);
      continue;
    }
    if (c.start_fails) driver_->fail("start_vm", "boom");
    call_ok(std::string("computeservice.") + c.method, params(sid));
    wait_background_tasks();
    if (c.start_fails) {
      EXPECT_EQ(stored_vm(sid).state, VmState::Stopped);  // as the VM is
      EXPECT_TRUE(slices_of(sid).empty());
      for (std::size_t i = c.taken; i < slices_.size(); ++i)
        EXPECT_EQ(stored_slice(slices_[i]).status, SliceStatus::Free);
      continue;
    }
    EXPECT_EQ(stored_vm(sid).state, VmState::Running);
    // The lowest free ones, as its deployment chose.
    EXPECT_EQ(stored_slice(slices_[c.taken]).vm_sid, sid);
    EXPECT_EQ(stored_slice(slices_[c.taken + 1]).vm_sid, sid);
    EXPECT_EQ(stored_vm(sid).slice_sid, slices_[c.taken]);
    for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(stored_slice(slices_[i]).vm_sid, "other" + std::to_string(i));
  }
}

// One VM's start never comes back (its hypervisor hangs). A flood of starts
// of it waits for that one task, so another VM's start, stop, restart and a
// new deployment run meanwhile as they would alone; once the stuck start
// ends, one start has answered them all.
// A request that a task of its VM answers is answered by that task's
// outcome: a start queued behind a restart (which brings the VM up) finds the
// VM running and succeeds, as does a start behind a start and a stop behind
// a stop. The driver refuses a redundant start or stop as the VM manager
// does; no reader ever sees the record say error.
TEST_F(PowerTest, ARequestBehindATaskThatDidItsWorkEndsAsAskedNeverInError) {
  struct Case {
    std::vector<std::string> methods;
    VmState from;
    std::string status;  // what the VM is at first
    std::string held;    // the driver step the first task waits at
    VmState last;
    std::string done_line;
  };
  const Case cases[] = {
      {{"restart_vm", "start_vm"},
       VmState::Stopped,
       "stopped",
       "start_vm",
       VmState::Running,
       "VM started successfully"},
      {{"restart_vm", "start_vm"},
       VmState::Running,
       "running",
       "start_vm",
       VmState::Running,
       "VM started successfully"},
      {{"start_vm", "start_vm"}, VmState::Stopped, "stopped", "start_vm", VmState::Running, "VM started successfully"},
      {{"stop_vm", "stop_vm"}, VmState::Running, "running", "stop_vm", VmState::Stopped, "VM stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.methods).dump() + " of a VM " + c.status);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    driver_->refuse_redundant(true);
    driver_->set_status("hv", c.status);
    driver_->close_gate(c.held, "hv");
    const std::string sid = store_vm(c.from, "hv");
    std::atomic<bool> done{false}, saw_error{false};
    std::thread watcher([&] {
      while (!done) {
        const Vm vm = stored_vm(sid);
        if (vm.state == VmState::Error || vm.log_status == "failed") saw_error = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    call_ok("computeservice." + c.methods[0], params(sid));
    ASSERT_TRUE(driver_->wait_for_calls(c.held, 1));
    for (std::size_t i = 1; i < c.methods.size(); ++i) call_ok("computeservice." + c.methods[i], params(sid));
    driver_->open_gate(c.held, "hv");
    wait_background_tasks();
    done = true;
    watcher.join();

    const Vm vm = stored_vm(sid);
    EXPECT_FALSE(saw_error) << json(vm.logs).dump();
    EXPECT_EQ(vm.state, c.last);
    EXPECT_EQ(vm.log_status, "completed");
    ASSERT_FALSE(vm.logs.empty());
    EXPECT_EQ(vm.logs.back(), c.done_line);
    for (const auto& line : vm.logs) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
  }
}

TEST_F(PowerTest, AStuckVmsQueuedTasksHoldUpNoOtherVm) {
  constexpr int kFlood = 72;
  register_node(1);
  const std::string stuck = store_vm(VmState::Stopped, "hv-stuck");
  const std::string stopped = store_vm(VmState::Stopped, "hv-b");
  const std::string running = store_vm(VmState::Running, "hv-c");
  const std::string restarted = store_vm(VmState::Running, "hv-d");
  for (const std::string hid : {"hv-stuck", "hv-b"}) driver_->set_status(hid, "stopped");
  for (const std::string hid : {"hv-c", "hv-d"}) driver_->set_status(hid, "running");
  driver_->close_gate("start_vm", "hv-stuck");
  for (int i = 0; i < kFlood; ++i) EXPECT_EQ(call_ok("computeservice.start_vm", params(stuck))["state"], "starting");
  ASSERT_TRUE(driver_->wait_for_calls("start_vm", 1));

  call_ok("computeservice.start_vm", params(stopped));
  call_ok("computeservice.stop_vm", params(running));
  call_ok("computeservice.restart_vm", params(restarted));
  const std::string deployed = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  const auto reaches = [&](const std::string& sid, VmState state) {
    return eventually([&] { return stored_vm(sid).state == state && stored_vm(sid).log_status == "completed"; });
  };
  EXPECT_TRUE(reaches(stopped, VmState::Running));
  EXPECT_TRUE(reaches(running, VmState::Stopped));
  EXPECT_TRUE(reaches(restarted, VmState::Running));
  EXPECT_TRUE(reaches(deployed, VmState::Running));
  // All the while the stuck VM had one task under way.
  EXPECT_EQ(stored_vm(stuck).state, VmState::Starting);
  EXPECT_EQ(driver_->calls_of("start_vm").size(), 3u);  // the stuck VM's, b's and d's

  driver_->open_gate("start_vm", "hv-stuck");
  wait_background_tasks();
  const Vm vm = stored_vm(stuck);
  EXPECT_EQ(vm.state, VmState::Running);
  EXPECT_EQ(vm.logs, (std::vector<std::string>{"Starting VM web...", "VM started successfully"}));
  EXPECT_EQ(driver_->calls_of("start_vm").size(), 3u);
}

// When a VM's tasks end, its record says what the VM's state and process
// say, whatever a task stored: a start that found the VM started by another
// process, a hypervisor that died once started, another process's stop
// during a restart.
TEST_F(PowerTest, WhenAVmsTasksEndItsRecordSaysWhatTheVmIs) {
  struct Case {
    std::string label;
    std::string method;
    VmState from;
    std::string status;                       // the driver's, before the request
    std::optional<std::string> failure;       // of the driver's start
    std::optional<std::string> status_later;  // once the VM is up, before the task ends
    VmState settled;
  };
  const Case cases[] = {
      {"started by another process", "start_vm", VmState::Stopped, "running", "VM is already running", std::nullopt,
       VmState::Running},
      {"died once started", "start_vm", VmState::Stopped, "stopped", std::nullopt, "stopped", VmState::Stopped},
      {"stopped by another process during a restart", "restart_vm", VmState::Running, "running", std::nullopt,
       "stopped", VmState::Stopped},
      {"as its task left it", "start_vm", VmState::Stopped, "stopped", std::nullopt, std::nullopt, VmState::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    driver_->set_status("hv", c.status);
    if (c.failure) driver_->fail("start_vm", *c.failure);
    if (c.status_later) driver_->close_gate("get_ovalnet_ip", "hv");
    const std::string sid = store_vm(c.from, "hv");
    call_ok("computeservice." + c.method, params(sid));
    if (c.status_later) {
      ASSERT_TRUE(driver_->wait_for_calls("get_ovalnet_ip", 1));
      driver_->set_status("hv", *c.status_later);
      driver_->open_gate("get_ovalnet_ip", "hv");
    }
    wait_background_tasks();
    EXPECT_EQ(stored_vm(sid).state, c.settled);
  }
}

// While its creation may still make the VM (on the record's slices, under
// its id), a VM without hypervisor id takes no power request: the creation
// alone decides what becomes of it, and a deletion meanwhile waits for it.
TEST_F(PowerTest, NoPowerRequestWhileACreationMayStillMakeTheVm) {
  driver_->close_gate("create_vm");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  const auto refuse_all = [&](const std::string& error) {
    const Vm before = stored_vm(sid);
    for (const std::string method : {"start_vm", "stop_vm", "restart_vm"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(call_error("computeservice." + method, params(sid)), error);
      EXPECT_EQ(stored_vm(sid), before);
    }
  };
  refuse_all("Invalid input: VM is being created");
  EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
  EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
  refuse_all("Invalid input: VM is being deleted");

  driver_->open_gate("create_vm");
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_TRUE(slices_of(sid).empty());
  EXPECT_EQ(driver_->calls_of("delete_vm"), (std::vector<Call>{{"delete_vm", "hv-" + sid}}));
  EXPECT_TRUE(driver_->calls_of("stop_vm").empty());
  EXPECT_TRUE(driver_->calls_of("start_vm").empty());
}

// Clients restart a running VM while its owner deletes it. The deletion
// marks the record before it frees the slices, and a start binds slices
// only under the record lock to a record that is not marked: whatever the
// order, no slice stays bound to the deleted VM.
TEST_F(PowerTest, RestartsRacingADeletionBindNothingToIt) {
  constexpr int kClients = 4;
  constexpr int kRequests = 3;
  ASSERT_NO_FATAL_FAILURE(use_seam());
  driver_->set_status("hv", "running");
  const std::string sid = store_vm(VmState::Running, "hv");
  bind(slices_[0], sid);
  // The deletion waits with the record's removal, its slices already free.
  seam_.gate_removal("/vm/" + sid + ".pelto");
  auto deleted = std::async(std::launch::async, [&] { return call("computeservice.delete_vm", params(sid)); });
  ASSERT_TRUE(seam_.wait_at_gate());
  EXPECT_TRUE(slices_of(sid).empty());

  std::vector<std::future<std::vector<std::string>>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> answers;
      for (int r = 0; r < kRequests; ++r) {
        auto answer = call("computeservice.restart_vm", params(sid));
        answers.push_back(answer ? "accepted" : answer.error());
      }
      return answers;
    }));
  }
  // Requests that wait behind the deletion get their answers once it ends.
  for (auto& client : clients) (void)client.wait_for(std::chrono::seconds(5));
  seam_.open_gate();
  const auto outcome = deleted.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "true");
  for (auto& client : clients) {
    for (const auto& answer : client.get()) {
      EXPECT_TRUE(answer == "Invalid input: VM is being deleted" || answer == "Not found: object not found: " + sid)
          << answer;
    }
  }
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_TRUE(slices_of(sid).empty());
  for (const auto& id : slices_) EXPECT_EQ(stored_slice(id).status, SliceStatus::Free) << id;
  EXPECT_TRUE(driver_->calls_of("start_vm").empty());
}

// A start that cannot read which slices its VM holds is refused with the
// store's error: it never takes "cannot read" for "holds none" and binds
// more. A slice that cannot be read does not matter to a VM whose own slice
// can.
TEST_F(PowerTest, AStartWhoseSlicesCannotBeReadIsRefusedWithTheCause) {
  ASSERT_NO_FATAL_FAILURE(use_seam());
  driver_->set_status("hv", "stopped");
  const std::string emfile = "Internal error: io error: " + std::error_code(EMFILE, std::generic_category()).message();
  struct Case {
    const char* label;
    const char* method;
    std::string failing;  // the paths whose opening fails
    std::string error;    // "" when the request is accepted
  };
  const Case cases[] = {
      {"the listing", "start_vm", "/slice", emfile},
      {"the VM's own slice", "restart_vm", "/slice/" + slices_[0] + ".pelto", emfile},
      {"another slice", "start_vm", "/slice/" + slices_[1] + ".pelto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sid = store_vm(VmState::Stopped, "hv");
    bind(slices_[0], sid);
    const Vm before = stored_vm(sid);
    seam_.fail_opening(c.failing);
    if (c.error.empty()) {
      EXPECT_EQ(call_ok(std::string("computeservice.") + c.method, params(sid))["state"], "starting");
      wait_background_tasks();
    } else {
      EXPECT_EQ(call_error(std::string("computeservice.") + c.method, params(sid)), c.error);
      EXPECT_EQ(stored_vm(sid), before);
    }
    seam_.fail_opening("");
    EXPECT_EQ(slices_of(sid), std::vector<std::string>{slices_[0]});
    ASSERT_TRUE(wexo::db_delete_vm(*store_, sid));
    Slice freed = stored_slice(slices_[0]);
    freed.status = SliceStatus::Free;
    freed.vm_sid.reset();
    ASSERT_TRUE(wexo::db_set_slice(*store_, freed));
  }
  EXPECT_EQ(driver_->calls_of("start_vm").size(), 1u);  // the accepted one's
}

// A task's end is stored only while the record holds the state its request
// stored: a deletion's mark, or the state of a request that came after it,
// stays; so it does when the VM's queue has drained and the record is
// settled.
TEST_F(PowerTest, ATaskEndOverwritesNeitherADeletionNorANewerRequest) {
  struct Case {
    const char* label;
    bool stop_fails;
    bool deletion;  // else a start follows the stop
  };
  const Case cases[] = {
      {"stopped, then a deletion's mark", false, true},
      {"failed, then a deletion's mark", true, true},
      {"stopped, then a start", false, false},
      {"failed, then a start", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    driver_->set_status("hv", "running");
    if (c.stop_fails) driver_->fail("stop_vm", "boom");
    const std::string sid = store_vm(VmState::Running, "hv");
    bind(slices_[0], sid);
    driver_->close_gate("stop_vm");
    call_ok("computeservice.stop_vm", params(sid));
    ASSERT_TRUE(driver_->wait_for_calls("stop_vm", 1));
    VmState meanwhile = VmState::Deleted;
    if (c.deletion) {
      // What a deletion stores before it stops and removes the VM.
      Vm vm = stored_vm(sid);
      vm.state = VmState::Deleted;
      ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    } else {
      meanwhile = VmState::Starting;
      driver_->close_gate("start_vm");
      EXPECT_EQ(call_ok("computeservice.start_vm", params(sid))["state"], "starting");
    }
    driver_->open_gate("stop_vm");
    if (c.deletion) {
      wait_background_tasks();
    } else {
      // The stop task has ended once the start task reaches the driver.
      ASSERT_TRUE(driver_->wait_for_calls("start_vm", 1));
    }
    EXPECT_EQ(stored_vm(sid).state, meanwhile);
    EXPECT_TRUE(logs_.contains("stop_vm background: VM " + sid + " is " +
                               (c.deletion ? std::string("Deleted") : std::string("Starting")) +
                               " now; its outcome is not stored"));
    driver_->open_gate("start_vm");
    wait_background_tasks();
    EXPECT_EQ(stored_vm(sid).state, c.deletion ? VmState::Deleted : VmState::Running);
    ASSERT_TRUE(wexo::db_delete_vm(*store_, sid));
  }
}

// The record of a VM whose queue has drained is brought into line with the
// VM, but never when a deletion has marked it: the deletion removes both.
TEST_F(PowerTest, SettlingLeavesADeletionsMarkAlone) {
  for (const std::string status : {"running", "stopped"}) {
    SCOPED_TRACE(status);
    driver_->set_status("hv", status);
    const std::string sid = store_vm(VmState::Deleted, "hv");
    lifecycle_detail::settle_vm_record(*store_, *driver_, sid, "test", std::nullopt);
    EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
  }
}

// Many VMs' starts or creations released together do their heavy steps
// (here, the driver's start or creation) only as many at once as the node
// has places for, one per processor; the others wait for a place, not in the
// driver, and all end. A task that waits for its guest (its address) holds
// no place: every VM's lookup goes on at once.
TEST_F(PowerTest, ABurstOfVmTasksRunsOnlyAsManyHeavyStepsAtOnceAsTheNodeHasPlacesFor) {
  vorn_common::WorkGate& gate = arms::heavy_vm_steps();
  const std::size_t places = gate.places();
  const std::size_t count = places + 3;
  register_node(2 * count);  // for the starts' VMs and the creations'
  struct Case {
    const char* label;
    std::string step;  // the driver's heavy call
    std::function<std::string(std::size_t)> ask;
  };
  const Case cases[] = {
      {"starts", "start_vm",
       [&](std::size_t i) {
         const std::string hid = "hv-" + std::to_string(i);
         driver_->set_status(hid, "stopped");
         const std::string sid = store_vm(VmState::Stopped, hid);
         call_ok("computeservice.start_vm", params(sid));
         return sid;
       }},
      {"creations", "create_vm",
       [&](std::size_t i) {
         return call_ok("computeservice.deploy_vm", deploy_params("burst-" + std::to_string(i)))["sid"]
             .get<std::string>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    driver_->close_gate(c.step);
    driver_->close_gate("get_ovalnet_ip");
    // Whatever fails below, nothing is left waiting at a gate.
    const testing::GatesOpenedAtEnd open(*driver_, {{c.step}, {"get_ovalnet_ip"}});
    const std::size_t lookups = driver_->calls_of("get_ovalnet_ip").size();
    std::vector<std::string> sids;
    for (std::size_t i = 0; i < count; ++i) sids.push_back(c.ask(i));

    ASSERT_TRUE(driver_->wait_for_calls(c.step, places));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == count - places; })) << gate.waiting() << " waiting";
    EXPECT_EQ(driver_->calls_of(c.step).size(), places);
    EXPECT_EQ(gate.taken(), places);

    driver_->open_gate(c.step);
    EXPECT_TRUE(driver_->wait_for_calls(c.step, count));
    EXPECT_TRUE(driver_->wait_for_calls("get_ovalnet_ip", lookups + count))
        << driver_->calls_of("get_ovalnet_ip").size() - lookups << " lookups";
    EXPECT_EQ(gate.taken(), 0u);

    driver_->open_gate("get_ovalnet_ip");
    wait_background_tasks();
    for (const auto& sid : sids) EXPECT_EQ(stored_vm(sid).state, VmState::Running) << sid;
    EXPECT_EQ(gate.taken(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
