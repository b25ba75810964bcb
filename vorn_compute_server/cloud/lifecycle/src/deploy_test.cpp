#include "lifecycle_fixture.hpp"
#include "post_start.hpp"
#include "records.hpp"
#include "vorn_compute_server/cloud/lifecycle/deploy.hpp"

#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/service/ssh_keys.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <set>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;
using Calls = std::vector<std::vector<std::string>>;

class DeployTest : public testing::LifecycleFixture {
 protected:
  // Deploys and waits for the background task to finish.
  json deploy_and_wait(const json& params) {
    auto answer = call_ok("computeservice.deploy_vm", params);
    wait_background_tasks();
    return answer;
  }
  std::size_t vm_count() { return wexo::db_list_vm(*store_).size(); }
};

TEST_F(DeployTest, RequestsAreValidatedBeforeAnythingIsStored) {
  register_node(4);
  const std::string name64(64, 'a');
  const std::string name65(65, 'a');
  std::string two_byte_name;
  for (int i = 0; i < 33; ++i) two_byte_name += "\xC3\xA9";
  struct Case {
    json params;
    std::string error;
  };
  auto with = [&](const char* key, json value) {
    auto p = deploy_params();
    p[key] = std::move(value);
    return p;
  };
  const std::string chars =
      "Invalid input: VM name must start with a letter or digit and contain only letters, digits, dots, hyphens, or "
      "underscores";
  const Case cases[] = {
      {with("name", ""), "Invalid input: VM name is required"},
      {with("name", " \t "), "Invalid input: VM name is required"},
      {with("name", name65), "Invalid input: VM name must be 64 characters or less"},
      {with("name", two_byte_name), "Invalid input: VM name must be 64 characters or less"},
      {with("name", "-web"), chars},
      {with("name", "web server"), chars},
      {with("name", "web;id"), chars},
      {with("secret", "   "), "Invalid input: Secret is required"},
      {with("slice_count", 0), "Invalid input: slice_count must be at least 1"},
      {with("slice_count", 129), "Invalid input: slice_count cannot exceed 128"},
      {with("ssh_keys", json::array({"ssh-ed25519 AAAA a", "ssh-rsa X\nVORNKEYS\nreboot"})),
       "Invalid input: SSH key 2 is not a single public-key line"},
      {with("ssh_keys", json::array({"VORNKEYS"})), "Invalid input: SSH key 1 is not a single public-key line"},
      {with("slice_count", -1), "Missing required parameter: slice_count"},
      {with("slice_count", 1.5), "Missing required parameter: slice_count"},
      {with("ssh_keys", json::array({1})), "Missing required parameter: ssh_keys"},
      {json::array(), "Missing required parameter: name"},
      {with("slice_count", 5), "Invalid input: Requested 5 slices but only 4 free"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_error("computeservice.deploy_vm", c.params), c.error) << c.params;
  auto no_image = deploy_params();
  no_image.erase("image");
  EXPECT_EQ(call_error("computeservice.deploy_vm", no_image), "Missing required parameter: image");
  EXPECT_EQ(vm_count(), 0u);
  for (const auto& id : wexo::db_list_slice(*store_)) EXPECT_EQ(stored_slice(id).status, SliceStatus::Free);

  // The limits themselves are accepted; names are stored trimmed.
  auto answer = call_ok("computeservice.deploy_vm", with("name", "  " + name64 + " "));
  EXPECT_EQ(answer["name"], name64);
}

TEST_F(DeployTest, DeploymentRunsFromProvisioningToRunning) {
  auto slices = register_node(3, {3, 1, 2});
  auto params = deploy_params(" web-1 ", 2, {"ssh-ed25519 AAAA me@x"});
  params["secret"] = " s3cret ";
  driver_->close_gate("create_vm");
  auto answer = call_ok("computeservice.deploy_vm", params);

  // The answer is the record as created: provisioning, the secret, no log yet.
  const std::string sid = answer["sid"];
  EXPECT_EQ(answer["state"], "provisioning");
  EXPECT_EQ(answer["secret"], " s3cret ");
  EXPECT_EQ(answer["name"], "web-1");
  EXPECT_EQ(answer["slice_sid"], slices[1]);  // the free slice with the lowest index
  EXPECT_EQ(answer["config"]["cpu_count"], 2);
  EXPECT_EQ(answer["config"]["image"], "ubuntu-24.04:latest");
  EXPECT_EQ(answer["logs"], json::array());
  EXPECT_FALSE(answer.contains("job_id"));
  EXPECT_FALSE(answer.contains("hypervisor_id"));

  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  driver_->set_ovalnet_ip("hv-" + sid, std::string("fd00::5"));
  driver_->open_gate("create_vm");
  wait_background_tasks();

  const Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.state, VmState::Running);
  EXPECT_EQ(vm.hypervisor_id, "hv-" + sid);
  EXPECT_EQ(vm.ovalnet_ip, "fd00::5");
  EXPECT_EQ(vm.secret, " s3cret ");
  EXPECT_EQ(vm.log_status, "completed");
  const std::vector<std::string> lines = {
      "Starting deployment...",
      "Target node: node-a",
      "Allocating 2 slice(s)...",
      "Slice size: 50 GB disk, 4096 MB RAM",
      "Allocated slices: [\"" + slices[1] + "\", \"" + slices[2] + "\"]",
      "Pulling image and creating VM: ubuntu-24.04:latest",
      "This may take a minute (pull, create, start, detect IP)...",
      "VM created and started",
      "Ovalnet IP: fd00::5",
      "Hostname set: web-1",
      "Injected 1 SSH key(s)",
      "VM created: hv-" + sid,
  };
  EXPECT_EQ(vm.logs, lines);

  auto create = driver_->last_create();
  ASSERT_TRUE(create);
  EXPECT_EQ(create->id, sid);
  EXPECT_EQ(create->cpu, 2u);
  EXPECT_EQ(create->memory_mb, 8192u);
  EXPECT_EQ(create->disk_gb, 100u);

  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  for (auto i : {1, 2}) {
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::InUse);
    EXPECT_EQ(stored_slice(slices[i]).vm_sid, sid);
  }
  // The guest got its host name and the key through the VM-manager tool.
  auto calls = kavrik_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"exec", "--id", "--", "hv-" + sid, "sh", "-c",
                                                "hostname 'web-1' && echo 'web-1' > /etc/hostname"}));
  EXPECT_EQ(calls[1].back(), ssh_keys_script({"ssh-ed25519 AAAA me@x"}));
  EXPECT_TRUE(logs_.contains("deploy_vm background: VM " + sid + " ready, hypervisor_id=hv-" + sid));
}

// The first section, stored with the new record, shows in the daemon's log
// as the VM-log functions write it; the task's lines follow.
TEST_F(DeployTest, DeploymentLogLinesReachTheDaemonLog) {
  const auto slices = register_node(1);
  const std::string sid = deploy_and_wait(deploy_params())["sid"];
  const auto want = first_section_notes(sid, slices[0], {"Pulling image and creating VM: ubuntu-24.04:latest"});
  const auto notes = vm_log_notes(sid);
  ASSERT_GE(notes.size(), want.size());
  EXPECT_EQ(decltype(notes)(notes.begin(), notes.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  EXPECT_EQ(notes.size(), stored_vm(sid).logs.size());
}

TEST_F(DeployTest, AFailingDriverEndsInErrorWithEverySliceFree) {
  auto slices = register_node(2);
  driver_->fail("create_vm", "image pull failed");
  auto answer = deploy_and_wait(deploy_params("web", 2));
  const std::string sid = answer["sid"];
  const Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.state, VmState::Error);
  EXPECT_EQ(vm.log_status, "failed");
  ASSERT_GE(vm.logs.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(vm.logs.end() - 3, vm.logs.end()),
            (std::vector<std::string>{"Pulling image and creating VM: ubuntu-24.04:latest",
                                      "This may take a minute (pull, create, start, detect IP)...",
                                      "ERROR: image pull failed"}));
  for (const auto& id : slices) {
    EXPECT_EQ(stored_slice(id).status, SliceStatus::Free);
    EXPECT_FALSE(stored_slice(id).vm_sid);
    EXPECT_TRUE(logs_.contains("deploy_vm background: slice " + id + " rolled back to Free"));
  }
  auto log = call_ok("computeservice.get_deployment_logs", {{"deployment_id", sid}});
  EXPECT_EQ(log["status"], "failed");
  EXPECT_EQ(log["lines"].back(), "ERROR: image pull failed");
}

TEST_F(DeployTest, NoNodeIsAnInternalError) {
  EXPECT_EQ(call_error("computeservice.deploy_vm", deploy_params()),
            "Invalid input: Requested 1 slices but only 0 free");
  Slice orphan;
  orphan.memory_gb = 4;
  ASSERT_TRUE(wexo::db_set_slice(*store_, orphan));
  EXPECT_EQ(call_error("computeservice.deploy_vm", deploy_params()),
            "Internal error: No node registered. Call node_register first.");
  EXPECT_EQ(vm_count(), 0u);
}

TEST_F(DeployTest, ImageAndKeysDefaults) {
  register_node(3);
  SshKeyStore keys;
  keys.secret_hash = hash_secret("s3cret");
  keys.keys = {{"a", "key-a", true}, {"b", "key-b", false}, {"c", "key-c", true}};
  ASSERT_TRUE(wexo::db_set_ssh_key_store(*store_, keys));

  auto answer = call_ok("computeservice.deploy_vm", deploy_params("one"));
  EXPECT_EQ(answer["ssh_keys"], json::array({"key-a", "key-c"}));
  EXPECT_EQ(answer["config"]["image"], "ubuntu-24.04:latest");

  wait_background_tasks();  // no child process may start while the environment changes
  kavrik_.env().set("VORN_COMPUTE_DEFAULT_IMAGE", "");
  answer = call_ok("computeservice.deploy_vm", deploy_params("two", 1, {"own-key"}));
  EXPECT_EQ(answer["config"]["image"], "");
  EXPECT_EQ(answer["ssh_keys"], json::array({"own-key"}));

  wait_background_tasks();  // so that the last creation is this one's
  auto params = deploy_params("three");
  params["image"] = "debian:12 ; $(reboot)";
  EXPECT_EQ(call_ok("computeservice.deploy_vm", params)["config"]["image"], "debian:12 ; $(reboot)");
  wait_background_tasks();
  EXPECT_EQ(driver_->last_create()->image, "debian:12 ; $(reboot)");
}

TEST_F(DeployTest, ConcurrentDeploymentsNeverShareASlice) {
  auto slices = register_node(12);
  constexpr int kRequests = 16;
  std::vector<std::future<ServiceOutcome>> answers;
  for (int i = 0; i < kRequests; ++i) {
    answers.push_back(std::async(std::launch::async, [this, i] {
      return call("computeservice.deploy_vm", deploy_params("vm" + std::to_string(i)));
    }));
  }
  int ok = 0, refused = 0;
  for (auto& a : answers) {
    auto outcome = a.get();
    if (outcome) {
      ++ok;
    } else {
      ++refused;
      EXPECT_EQ(outcome.error().rfind("Invalid input: Requested 1 slices but only 0 free", 0), 0u) << outcome.error();
    }
  }
  wait_background_tasks();
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(refused, kRequests - 12);
  std::set<std::string> owners;
  for (const auto& id : slices) {
    auto s = stored_slice(id);
    ASSERT_TRUE(s.vm_sid);
    owners.insert(*s.vm_sid);
  }
  EXPECT_EQ(owners.size(), 12u);
}

TEST_F(DeployTest, AnUnreadableSliceFailsTheAssignmentAndRollsBack) {
  auto slices = register_node(2);
  Vm vm;
  vm.name = "web";
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  const std::string sid = wexo::sid_display(vm.sid);
  // The second slice becomes unreadable between the choice and the assignment.
  std::ofstream(store_->slice.root() / "slice" / (slices[1] + ".pelto")) << "not a slice";

  auto begun = [&] {
    auto bindings = lifecycle_detail::hold_slice_bindings();
    return lifecycle_detail::begin_creation(*store_, sid, slices);
  }();
  ASSERT_FALSE(begun);
  EXPECT_NE(begun.error().find("deserialization error"), std::string::npos) << begun.error();
  EXPECT_FALSE(lifecycle_detail::creation_in_flight(sid));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  EXPECT_FALSE(stored_slice(slices[0]).vm_sid);
  EXPECT_FALSE(vm_exists(sid));
}

TEST_F(DeployTest, AVmDeletedDuringCreationTakesItsHypervisorVmAlong) {
  auto slices = register_node(1);
  driver_->close_gate("create_vm");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  driver_->open_gate("create_vm");
  wait_background_tasks();

  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  const std::string hid = "hv-" + sid;
  // The deletion found no VM of the VM's id yet; the task removes the one it made.
  EXPECT_EQ(driver_->calls_of("delete_vm"), (std::vector<testing::ScriptedDriver::Call>{{"delete_vm", hid}}));
  EXPECT_TRUE(kavrik_.calls().empty());  // no guest commands for an unowned VM
}

// The in-process deployment that follows an unanswered job submission finds
// the VM that job made under the VM's id: it makes no second one, and the
// job's VM, which nobody would own, is removed before the slices go back.
TEST_F(DeployTest, AVmOfTheSameNameIsNeverMadeASecondTime) {
  const auto slices = register_node(1);
  driver_->close_gate("create_vm");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  const std::string made = "hv-job-" + sid;
  driver_->set_external(sid, ExternalVm{made, "running", std::nullopt, sid, std::string(kNodeVmMark)});
  DriverError exists = DriverError::with_message("VM already exists: " + sid);
  exists.kind = DriverError::Kind::AlreadyExists;
  driver_->fail("create_vm", exists);
  driver_->close_gate("delete_vm");
  driver_->open_gate("create_vm");
  ASSERT_TRUE(driver_->wait_for_calls("delete_vm", 1));
  EXPECT_EQ(driver_->calls_of("delete_vm")[0].id, made);
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::InUse);  // not while the job's VM may run
  driver_->open_gate("delete_vm");
  wait_background_tasks();

  EXPECT_EQ(driver_->calls_of("create_vm").size(), 1u);
  const Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.state, VmState::Error);
  EXPECT_EQ(vm.logs.back(), "ERROR: VM already exists: " + sid);
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
}

// A deletion while the creation may still make its VM keeps the record,
// marked deleted, and the slices bound: no other deployment gets them while
// two hypervisors could run on them. The creation, at its end, removes what
// it made, and only then are the slices free and the record gone.
TEST_F(DeployTest, ADeletionDuringCreationKeepsTheSlicesUntilTheCreationEnds) {
  struct Case {
    const char* label;
    std::optional<std::string> create_error;  // none: the creation succeeds
    bool vm_left;                             // a failed creation left its VM behind
  };
  const Case cases[] = {
      {"the creation succeeds", std::nullopt, false},
      {"the creation fails before any VM", std::string("image pull failed"), false},
      {"the creation fails after its VM started", std::string("save failed after start"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    const auto slices = register_node(1);
    driver_->close_gate("create_vm");
    const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
    ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
    EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
    // Whatever the deletion does on its own has ended; only the creation runs.
    ASSERT_TRUE(eventually([] { return background_tasks_running() == 1; }));
    EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
    EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
    EXPECT_EQ(call_error("computeservice.deploy_vm", deploy_params("web-2")),
              "Invalid input: Requested 1 slices but only 0 free");

    if (c.create_error) driver_->fail("create_vm", *c.create_error);
    if (c.vm_left) {
      driver_->set_external(sid, ExternalVm{"left-" + sid, "running", std::nullopt, sid, std::string(kNodeVmMark)});
    }
    driver_->open_gate("create_vm");
    wait_background_tasks();

    EXPECT_FALSE(vm_exists(sid));
    EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
    const auto removed = driver_->calls_of("delete_vm");
    if (!c.create_error) {
      EXPECT_EQ(removed, (std::vector<testing::ScriptedDriver::Call>{{"delete_vm", "hv-" + sid}}));
    } else if (c.vm_left) {
      EXPECT_EQ(removed, (std::vector<testing::ScriptedDriver::Call>{{"delete_vm", "left-" + sid}}));
    } else {
      EXPECT_TRUE(removed.empty());
    }
    const std::string other = call_ok("computeservice.deploy_vm", deploy_params("web-2"))["sid"];
    EXPECT_EQ(stored_slice(slices[0]).vm_sid, other);
  }
}

// A deletion that comes while the new record is stored but its creation is
// not under way yet either finds the creation (and leaves the rest to it) or
// drops the record before the creation begins, which then binds nothing and
// makes nothing: no slice stays bound to a record that is gone.
TEST_F(DeployTest, ADeletionBeforeTheCreationBeginsLeavesNothingBound) {
  const auto slices = register_node(2);
  ASSERT_NO_FATAL_FAILURE(use_seam());
  seam_.gate_directory_sync("/vm");
  auto deployed = std::async(std::launch::async, [&] { return call("computeservice.deploy_vm", deploy_params()); });
  ASSERT_TRUE(seam_.wait_at_gate());
  const auto sids = wexo::db_list_vm(*store_);
  ASSERT_EQ(sids.size(), 1u);
  const std::string sid = sids.front();
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  seam_.open_gate();
  const auto answer = deployed.get();
  wait_background_tasks();

  EXPECT_FALSE(answer) << *answer;
  EXPECT_FALSE(vm_exists(sid));
  for (const auto& id : slices) EXPECT_EQ(stored_slice(id).status, SliceStatus::Free) << id;
  EXPECT_TRUE(driver_->calls_of("create_vm").empty());
}

// A deletion that has marked the record, but not yet removed it, when the
// deployment's creation is about to begin: the creation sees the mark, binds
// nothing and makes nothing, and the deletion ends as usual.
TEST_F(DeployTest, ADeletionMarkingBeforeTheCreationBeginsIsSeenByIt) {
  const auto slices = register_node(2);
  ASSERT_NO_FATAL_FAILURE(use_seam());
  seam_.gate_directory_sync("/vm");
  auto deployed = std::async(std::launch::async, [&] { return call("computeservice.deploy_vm", deploy_params()); });
  ASSERT_TRUE(seam_.wait_at_gate());
  const auto sids = wexo::db_list_vm(*store_);
  ASSERT_EQ(sids.size(), 1u);
  const std::string sid = sids.front();
  // The deletion marks the record, then looks for the VM of its deployment.
  driver_->close_gate("vm_status", sid);
  auto deleted = std::async(std::launch::async, [&] {
    return call("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}});
  });
  ASSERT_TRUE(driver_->wait_for_calls("vm_status", 1));
  EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
  seam_.open_gate();
  const auto answer = deployed.get();
  wait_background_tasks();
  EXPECT_FALSE(answer) << *answer;
  for (const auto& id : slices) EXPECT_EQ(stored_slice(id).status, SliceStatus::Free) << id;

  driver_->open_gate("vm_status", sid);
  const auto removal = deleted.get();
  ASSERT_TRUE(removal) << removal.error();
  EXPECT_EQ(*removal, "true");
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(sid));
  for (const auto& id : slices) EXPECT_EQ(stored_slice(id).status, SliceStatus::Free) << id;
  EXPECT_TRUE(driver_->calls_of("create_vm").empty());
}

// A client that names a hypervisor VM on its record during the pull and then
// deletes it: the attachment is refused, the deletion waits for the
// creation, and the VM the creation makes goes with the record and its
// slices. No VM is left running that no record holds.
TEST_F(DeployTest, AnAttachmentDuringThePullLeavesTheCreationItsVm) {
  const auto slices = register_node(1);
  driver_->close_gate("create_vm");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  for (const std::string& hid : {std::string("x"), "hv-" + sid}) {
    EXPECT_EQ(
        call_error("computeservice.attach_hypervisor", {{"vm_sid", sid}, {"hypervisor_id", hid}, {"secret", "s3cret"}}),
        "Invalid input: VM is being created")
        << hid;
  }
  EXPECT_FALSE(stored_vm(sid).hypervisor_id);
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  driver_->open_gate("create_vm");
  wait_background_tasks();

  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  EXPECT_EQ(driver_->calls_of("delete_vm"), (std::vector<testing::ScriptedDriver::Call>{{"delete_vm", "hv-" + sid}}));
  EXPECT_TRUE(driver_->calls_of("stop_vm").empty());
}

// While the VM a deleted deployment made may still run (its removal fails),
// the record stays marked deleted with its slices; a later deletion that
// can remove it completes.
TEST_F(DeployTest, ADeletedDeploymentWhoseVmCannotBeRemovedKeepsItsRecord) {
  const auto slices = register_node(1);
  driver_->close_gate("create_vm");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  driver_->fail("delete_vm", "IO error: Device or resource busy");
  driver_->open_gate("create_vm");
  wait_background_tasks();

  const Vm kept = stored_vm(sid);
  EXPECT_EQ(kept.state, VmState::Deleted);
  EXPECT_EQ(kept.hypervisor_id, "hv-" + sid);  // what names the VM, for the next deletion
  // The deletion's mark keeps the state; the log still says what was made.
  EXPECT_NE(std::find(kept.logs.begin(), kept.logs.end(), "VM created and started"), kept.logs.end());
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
  EXPECT_EQ(call_error("computeservice.start_vm", {{"sid", sid}, {"secret", "s3cret"}}),
            "Invalid input: VM is being deleted");

  driver_->succeed("delete_vm");
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
}

// The deleted deployment's creation failed and its end gave the slice back;
// another deployment took it. A late release of the deleted VM (here the
// one of a start-up) leaves it with its new tenant.
TEST_F(DeployTest, AFailedCreationAfterADeleteLeavesATakenSliceAlone) {
  const auto slices = register_node(1);
  driver_->close_gate("create_vm");
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  driver_->fail("create_vm", "image pull failed");
  driver_->open_gate("create_vm");
  // The creation's end, which frees the slice and drops the record.
  wait_background_tasks();
  ASSERT_FALSE(vm_exists(sid));
  driver_->succeed("create_vm");
  const std::string other = call_ok("computeservice.deploy_vm", deploy_params("web-2"))["sid"];
  wait_background_tasks();
  lifecycle_detail::release_slices(*store_, sid, slices, "late");

  EXPECT_TRUE(logs_.contains("deploy_vm background: hypervisor failed for " + sid + ": image pull failed"));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::InUse);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, other);
  EXPECT_FALSE(logs_.contains("late: slice " + slices[0] + " rolled back to Free"));
}

// Two releases of one VM with a binding in between: the later release,
// whatever it read before, never frees the slice of the VM that took it.
// Each release and each binding is one compare-and-set under the lock that
// slice choice takes.
TEST_F(DeployTest, AReleaseNeverFreesASliceThatAnotherVmTook) {
  const auto slices = register_node(1);
  const std::string& slice = slices[0];
  constexpr int kRounds = 60;
  std::atomic<bool> done{false};
  // The stale releases of VM "a", as a deletion's and a failed creation's
  // may come one after the other.
  std::thread late([&] {
    while (!done.load()) lifecycle_detail::release_slices(*store_, "a", slices, "late");
  });
  int lost = 0;
  bool bound_every_time = true;
  for (int round = 0; round < kRounds && bound_every_time; ++round) {
    {
      auto bindings = lifecycle_detail::hold_slice_bindings();
      bound_every_time = static_cast<bool>(lifecycle_detail::bind_free_slices(*store_, slices, "a"));
    }
    (void)lifecycle_detail::free_slice_if_bound(*store_, slice, "a", false);
    const std::string tenant = "b" + std::to_string(round);
    {
      auto bindings = lifecycle_detail::hold_slice_bindings();
      bound_every_time = bound_every_time && lifecycle_detail::bind_free_slices(*store_, slices, tenant);
    }
    // Whatever "a"'s releases do now, the slice stays with its tenant.
    for (int look = 0; look < 3; ++look) {
      if (stored_slice(slice).vm_sid != tenant) ++lost;
    }
    (void)lifecycle_detail::free_slice_if_bound(*store_, slice, tenant, false);
  }
  done = true;
  late.join();
  EXPECT_TRUE(bound_every_time);
  EXPECT_EQ(lost, 0);
}

// Under the stand-by driver every creation is refused before any VM manager
// is asked: it made nothing, so its slices serve the next deployment at once,
// and its record can be deleted.
TEST_F(DeployTest, ACreationTheStandByDriverRefusedFreesItsSlices) {
  const auto slices = register_node(1);
  install(std::make_shared<StubDriver>());
  for (const char* name : {"web-1", "web-2", "web-3"}) {
    SCOPED_TRACE(name);
    const std::string sid = deploy_and_wait(deploy_params(name))["sid"];
    const Vm vm = stored_vm(sid);
    EXPECT_EQ(vm.state, VmState::Error);
    EXPECT_EQ(vm.logs.back(), "ERROR: " + std::string(kStubDriverError));
    EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
    EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
    EXPECT_FALSE(vm_exists(sid));
  }
}

TEST_F(DeployTest, FailedGuestStepsAreLoggedAsFailures) {
  register_node(1);
  kavrik_.env().set("PATH", (dir_ / "empty-bin").string());  // no VM-manager tool
  const std::string sid = deploy_and_wait(deploy_params("web", 1, {"ssh-ed25519 AAAA me@x"}))["sid"];
  const Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.state, VmState::Running);
  EXPECT_EQ(std::count(vm.logs.begin(), vm.logs.end(), "Failed to set hostname: No such file or directory"), 1);
  EXPECT_EQ(std::count(vm.logs.begin(), vm.logs.end(), "Failed to inject 1 SSH key(s): No such file or directory"), 1);
  for (const auto& line : vm.logs) {
    EXPECT_NE(line.rfind("Hostname set", 0), 0u);
    EXPECT_NE(line.rfind("Injected", 0), 0u);
  }
}

// A VM deleted while its guest is being named: the deletion cancels the
// command, which is not tried again, the keys are not sent, and neither a
// failure nor a "ready" line is logged for a VM nobody has any more.
TEST_F(DeployTest, AVmDeletedWhileItsGuestIsSetUpGetsNoFurtherGuestCommands) {
  register_node(1);
  handler_->guest.retry_pause = std::chrono::milliseconds(50);
  const auto calls = dir_ / "guest-calls";
  const auto release = dir_ / "release";
  // Each guest command is counted, then waits for the test and fails as a
  // command of a VM that went does.
  const std::string script = fmt::format(
      "echo \"$*\" >> '{}'\n"
      "for i in $(seq 6000); do [ -e '{}' ] && break; sleep 0.01; done\n"
      "echo 'VM not found' >&2; exit 1\n",
      calls.string(), release.string());
  kavrik_.env().prepend_path(kavrik_.write_tool("kavrik", script));
  const auto count_calls = [&] {
    std::ifstream in(calls);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  const std::string sid =
      call_ok("computeservice.deploy_vm", deploy_params("web", 1, {"ssh-ed25519 AAAA me@x"}))["sid"];
  ASSERT_TRUE(eventually([&] { return count_calls() == 1; }));
  auto deletion = std::async(std::launch::async, [&] {
    return call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}});
  });
  ASSERT_TRUE(eventually([&] {
    auto vm = get_vm_internal(*store_, sid);
    return !vm || vm->state == VmState::Deleted;
  }));
  std::ofstream(release).put('\n');
  EXPECT_EQ(deletion.get(), true);
  wait_background_tasks();

  EXPECT_EQ(count_calls(), 1);
  EXPECT_FALSE(vm_exists(sid));
  // The deletion ended the run: the set-up's command was cancelled.
  EXPECT_TRUE(logs_.contains("set_vm_hostname: VM hv-" + sid + ": cancelled, a later request ends its VM's run"));
  EXPECT_TRUE(logs_.contains("deploy_vm background: guest set-up of VM " + sid + " cancelled: delete_vm ends its run"));
  // That INFO line ends the steps: no "ready" line for a VM nobody has, and
  // no error from a VM log line written to a record that is no more.
  for (const auto& line : logs_.all()) {
    EXPECT_EQ(line.second.find("attempts failed"), std::string::npos) << line.second;
    EXPECT_EQ(line.second.find(" ready"), std::string::npos) << line.second;
    EXPECT_NE(line.first, vorn_common::log::Level::Error) << line.second;
  }
}

// A guest that answers the guest steps with control sequences, line ends, NUL
// and a line shaped like the daemon's own: each VM log entry holds its text
// escaped as the daemon's log escapes it, on one line.
TEST_F(DeployTest, GuestErrorTextReachesTheVmLogEscaped) {
  register_node(1);
  const std::filesystem::path guest_stderr = dir_ / "guest-stderr";
  const std::string forged = "2030-01-01T00:00:00Z ERROR vorn_compute_server::daemon: forged";
  std::ofstream(guest_stderr, std::ios::binary) << "\x1b[2J\x1b]0;t\x07\r\n" << forged << std::string(1, '\0') << "end";
  kavrik_.env().set("KAVRIK_STANDIN_EXEC_EXIT", "1");
  kavrik_.env().set("KAVRIK_STANDIN_EXEC_STDERR_FILE", guest_stderr.string());
  const std::string sid = deploy_and_wait(deploy_params("web", 1, {"ssh-ed25519 AAAA me@x"}))["sid"];
  const Vm vm = stored_vm(sid);
  const std::string escaped = "\\x1b[2J\\x1b]0;t\\x07\\r\\n" + forged + "\\x00end";
  EXPECT_EQ(std::count(vm.logs.begin(), vm.logs.end(), "Failed to set hostname: exit 1: " + escaped), 1);
  EXPECT_EQ(std::count(vm.logs.begin(), vm.logs.end(), "Failed to inject 1 SSH key(s): exit 1 \u2014 " + escaped), 1);
  for (const auto& line : vm.logs) {
    EXPECT_EQ(line.find_first_of(std::string("\x1b\x07\r\n\0", 5)), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
