// End-to-end tests of deployment, the power methods and deletion on the built
// daemon binary, made to run with the stand-by driver (its VM-manager home
// cannot be created): what a client sees over the daemon's socket when VM
// operations fail. Deployments on a working VM manager are tested with the
// daemon's end-to-end tests on the stand-in hypervisor.
#include "daemon_e2e.hpp"

#include <kavrik/utils/file_lock.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <kavrik/vm/state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace e2e = vorn_compute_server::testing;
namespace cloud = vorn_compute_server::cloud;
using nlohmann::json;

namespace {

constexpr const char* kStubError = "VM operations require Linux (drel-lib)";

class LifecycleE2e : public e2e::DaemonTest {
 protected:
  void SetUp() override { start_daemon(); }

  // With the stand-by driver unless `working_driver`: then the VM manager of
  // the home, which knows no VM.
  void start_daemon(bool working_driver = false) {
    e2e::DaemonOptions options;
    options.env["VORN_COMPUTE_SLICE_SIZE_GB"] = "1";
    options.env["VORN_COMPUTE_RESERVED_MEMORY_GB"] = "0";
    if (!working_driver) e2e::use_standby_driver(options, home_.path());
    start(std::move(options));
  }
  void restart(bool working_driver = false) {
    ASSERT_EQ(daemon_->interrupt_and_wait(), 0) << daemon_->stderr_text();
    daemon_.reset();
    start_daemon(working_driver);
  }
  static json deploy(json changes = json::object()) {
    json p = {{"name", "web-1"}, {"slice_count", 1}, {"secret", "s3cret"}, {"image", ""}, {"ssh_keys", json::array()}};
    p.update(changes);
    return p;
  }
  // Polls the deployment log until its status is `status` (bounded).
  // With `last_line`, also until the log ends with that line: a status
  // that was already reached before says nothing about a later task.
  json log_when(const std::string& sid, const std::string& status, const std::string& last_line = {}) {
    json log;
    for (int i = 0; i < 300; ++i) {
      log = result("computeservice.get_deployment_logs", {{"deployment_id", sid}});
      const bool line_ok =
          last_line.empty() || (log.contains("lines") && !log["lines"].empty() && log["lines"].back() == last_line);
      if (log.value("status", "") == status && line_ok) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
  }

  // A node and `count` free slices, stored through the object operations so
  // that their number does not depend on the host's memory.
  void store_node(std::uint32_t count) {
    cloud::ComputeNode node;
    node.hostname = "node-a";
    node.slice_count = count;
    const json node_sid = result("computenode.set", {{"obj", *cloud::encode_compute_node_pelto(node)}});
    ASSERT_TRUE(node_sid.is_string()) << node_sid.dump();
    for (std::uint32_t i = 0; i < count; ++i) {
      cloud::Slice slice;
      slice.node_sid = node_sid.get<std::string>();
      slice.index = i;
      slice.memory_gb = 1;
      slice.disk_gb = 10;
      ASSERT_TRUE(result("slice.set", {{"obj", *cloud::encode_slice_pelto(slice)}}).is_string());
    }
  }
};

TEST_F(LifecycleE2e, DeployValidationErrors) {
  result("computeservice.node_register");
  const std::string prefix = "Redis operation error: ";
  struct Case {
    json params;
    std::string message;
  };
  json no_keys = deploy();
  no_keys.erase("ssh_keys");
  const Case cases[] = {
      {deploy({{"name", "  "}}), "Invalid input: VM name is required"},
      {deploy({{"name", std::string(65, 'x')}}), "Invalid input: VM name must be 64 characters or less"},
      {deploy({{"name", "-web"}}),
       "Invalid input: VM name must start with a letter or digit and contain only letters, digits, dots, hyphens, "
       "or underscores"},
      {deploy({{"secret", " "}}), "Invalid input: Secret is required"},
      {deploy({{"slice_count", 0}}), "Invalid input: slice_count must be at least 1"},
      {deploy({{"slice_count", 129}}), "Invalid input: slice_count cannot exceed 128"},
      {deploy({{"slice_count", -1}}), "Missing required parameter: slice_count"},
      {deploy({{"ssh_keys", {"ssh-rsa A\nVORNKEYS\nreboot"}}}),
       "Invalid input: SSH key 1 is not a single public-key line"},
      {no_keys, "Missing required parameter: ssh_keys"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("computeservice.deploy_vm", c.params), prefix + c.message);
  EXPECT_EQ(result("computeservice.list_vms", {{"secret", "s3cret"}}), json::array());
}

TEST_F(LifecycleE2e, DeploymentWithoutHypervisorEndsInErrorAndIsDeleted) {
  result("computeservice.node_register");
  json vm = result("computeservice.deploy_vm", deploy({{"slice_count", 1}}));
  ASSERT_TRUE(vm.is_object());
  const std::string sid = vm["sid"];
  EXPECT_EQ(vm["state"], "provisioning");
  EXPECT_EQ(vm["secret"], "s3cret");
  EXPECT_EQ(vm["logs"], json::array());

  json log = log_when(sid, "failed");
  ASSERT_EQ(log["status"], "failed") << log.dump();
  EXPECT_EQ(log["lines"].front(), "Starting deployment...");
  EXPECT_EQ(log["lines"].back(), std::string("ERROR: ") + kStubError);
  // The task logs the failure first, then marks the VM. The stand-by driver
  // refused the creation before any VM manager was asked: nothing was made,
  // so the slice is free again for the next deployment.
  for (int i = 0; i < 300 && result("computeservice.get_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"] != "error";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(result("computeservice.get_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"], "error");
  int kept = 0;
  for (const auto& slice : result("computeservice.list_slices")) {
    if (slice["status"] == "in_use" && slice.value("vm_sid", "") == sid) ++kept;
  }
  EXPECT_EQ(kept, 0);

  // Without a hypervisor VM no power request can act on it: each is refused
  // before it binds anything.
  for (const char* method : {"computeservice.start_vm", "computeservice.stop_vm", "computeservice.restart_vm"}) {
    EXPECT_EQ(error(method, {{"sid", sid}, {"secret", "s3cret"}}),
              "Redis operation error: Invalid input: VM has no hypervisor ID \u2014 it may not have been provisioned "
              "successfully. Delete and redeploy.")
        << method;
  }
  for (const auto& slice : result("computeservice.list_slices")) EXPECT_EQ(slice["status"], "free");

  EXPECT_EQ(error("computeservice.delete_vm", {{"sid", sid}, {"secret", "nope"}}),
            "Redis operation error: Not found: VM not found or secret does not match");
  EXPECT_EQ(result("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  EXPECT_EQ(error("computeservice.get_vm", {{"sid", sid}, {"secret", "s3cret"}}),
            "Redis operation error: Not found: object not found: " + sid);
}

// Start-up marks a VM gone only when a working driver says it does not
// exist; the stand-by driver knows no VM, so under it the record stays.
TEST_F(LifecycleE2e, StartUpMarksVmsTheDriverDoesNotKnow) {
  cloud::Vm vm;
  vm.name = "old";
  vm.state = cloud::VmState::Running;
  vm.config.cpu_count = 1;
  vm.config.image = "alpine";
  vm.secret = "s3cret";
  vm.hypervisor_id = "hv-from-before";
  auto text = cloud::encode_vm_pelto(vm);
  ASSERT_TRUE(text);
  const std::string sid = result("vm.set", {{"obj", *text}});
  vm.hypervisor_id.reset();
  const std::string untouched = result("vm.set", {{"obj", *cloud::encode_vm_pelto(vm)}});

  restart();
  EXPECT_TRUE(daemon_->wait_for_output(
      "Reconcile: VM " + sid +
      " left as it is, the driver cannot tell about hypervisor VM hv-from-before: " + kStubError))
      << daemon_->stdout_text();
  EXPECT_EQ(result("computeservice.get_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"], "running");
  EXPECT_EQ(result("computeservice.get_deployment_logs", {{"deployment_id", sid}})["lines"], json::array());

  restart(true);
  EXPECT_TRUE(daemon_->wait_for_output("VM " + sid + " not found in drel, marking Error")) << daemon_->stdout_text();
  // Settled in the background, the record a moment after the line.
  json log = log_when(sid, "failed", "ERROR: Hypervisor VM no longer exists. Delete this VM and deploy a new one.");
  EXPECT_EQ(log["status"], "failed");
  EXPECT_EQ(log["lines"], json::array({"ERROR: Hypervisor VM no longer exists. Delete this VM and deploy a new one."}));
  EXPECT_EQ(result("computeservice.get_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"], "error");
  EXPECT_EQ(result("computeservice.get_vm", {{"sid", untouched}, {"secret", "s3cret"}})["state"], "running");
}

// Start-up serves first. Another process holds the lock of the VM of a
// record marked deleted while the daemon starts: the daemon answers at once
// (another VM's record, the node's slices, a deployment), tells a request
// for that VM that it is being settled, and completes the deletion once the
// other process is done.
TEST_F(LifecycleE2e, StartUpServesWhileAnotherProcessHoldsAVm) {
  store_node(2);
  cloud::Vm vm;
  vm.name = "busy";
  vm.state = cloud::VmState::Deleted;
  vm.config.cpu_count = 1;
  vm.config.image = "alpine";
  vm.secret = "s3cret";
  vm.hypervisor_id = "abc123def456";
  const std::string marked = result("vm.set", {{"obj", *cloud::encode_vm_pelto(vm)}});
  vm.name = "other";
  vm.state = cloud::VmState::Stopped;
  vm.hypervisor_id.reset();
  const std::string other = result("vm.set", {{"obj", *cloud::encode_vm_pelto(vm)}});
  ASSERT_EQ(daemon_->interrupt_and_wait(), 0) << daemon_->stderr_text();
  daemon_.reset();

  // The VM as the node made it, and another process at work on it.
  const std::filesystem::path kavrik_home = home_.path() / "kavrik-home";
  ASSERT_TRUE(kavrik::create_home_directories(kavrik_home));
  const std::filesystem::path dir = kavrik_home / "vms" / "abc123def456";
  std::filesystem::create_directories(dir);
  auto state = kavrik::testing::sample_state("abc123def456", "busy");
  state.made_by = std::string(cloud::kNodeVmMark);
  ASSERT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
  std::optional<kavrik::DirLock> held = kavrik::acquire_dir_lock(dir / "vm").value();

  e2e::DaemonOptions options;
  options.env["VORN_COMPUTE_SLICE_SIZE_GB"] = "1";
  options.env["VORN_COMPUTE_RESERVED_MEMORY_GB"] = "0";
  options.env["KAVRIK_HOME"] = kavrik_home.string();
  start(std::move(options));
  EXPECT_TRUE(daemon_->wait_for_output("Reconcile: VM " + marked +
                                       " is held by another process; it is settled once that is done"))
      << daemon_->stdout_text();
  EXPECT_EQ(result("computeservice.get_vm", {{"sid", other}, {"secret", "s3cret"}})["name"], "other");
  EXPECT_EQ(result("computeservice.list_slices").size(), 2u);
  EXPECT_EQ(error("computeservice.deploy_vm", deploy({{"slice_count", 3}})),
            "Redis operation error: Invalid input: Requested 3 slices but only 2 free");
  EXPECT_EQ(error("computeservice.delete_vm", {{"sid", marked}, {"secret", "s3cret"}}),
            "Redis operation error: Invalid input: VM is being settled");
  EXPECT_EQ(result("computeservice.get_vm", {{"sid", marked}, {"secret", "s3cret"}})["state"], "deleted");

  held.reset();
  EXPECT_TRUE(daemon_->wait_for_output("Reconcile: VM " + marked + " deleted, its hypervisor VM is gone"))
      << daemon_->stdout_text();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The daemon killed while deployments are under way, ten times over: their
// in-process tasks die with it, and each start-up settles them: none is left
// deploying, and a slice stays bound only to a VM in error whose VM may still
// run (the stand-by driver cannot tell, so it keeps them).
TEST_F(LifecycleE2e, CrashesDuringDeploymentsLeaveNoSliceBound) {
  constexpr int kRounds = 10;
  constexpr int kDeploysPerRound = 2;
  store_node(4);
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kDeploysPerRound; ++i) {
      json reply = call("computeservice.deploy_vm", deploy({{"name", "storm-" + std::to_string(round)}}));
      if (!reply.contains("result")) ++refused;
    }
    // Right after the last answer, while that deployment's task is still at work.
    ASSERT_EQ(daemon_->signal_and_wait(SIGKILL), -SIGKILL);
    daemon_.reset();
    start_daemon();
  }

  std::map<std::string, json> vms;
  int interrupted = 0;
  for (const auto& vm : result("computeservice.list_vms", {{"secret", "s3cret"}})) {
    vms[vm["sid"]] = vm;
    const bool deploying = vm["state"] == "provisioning" && !vm.contains("hypervisor_id") && !vm.contains("job_id");
    EXPECT_FALSE(deploying) << "left deploying: " << vm.dump();
    if (!vm["logs"].empty() && vm["logs"].back() ==
                                   "ERROR: Deployment interrupted by a daemon restart. Delete this "
                                   "VM and deploy a new one.") {
      ++interrupted;
    }
  }
  int bound = 0;
  for (const auto& slice : result("computeservice.list_slices")) {
    if (slice["status"] != "in_use") continue;
    ++bound;
    auto owner = slice.contains("vm_sid") ? vms.find(slice["vm_sid"]) : vms.end();
    if (owner == vms.end()) {
      ADD_FAILURE() << "slice held by a VM that no longer exists: " << slice.dump();
      continue;
    }
    const json& vm = owner->second;
    EXPECT_TRUE(vm.contains("hypervisor_id") || vm["state"] == "error")
        << "slice " << slice["sid"] << " held by " << vm.dump();
  }
  EXPECT_GT(bound, 0);
  // The storm did cut deployments off (the stand-by driver fails every
  // creation at once, so a finished deployment ends in error on its own).
  EXPECT_GT(interrupted, 0) << "refused deployments: " << refused;
}

// A client value with a line feed or terminal controls must not forge a line
// of the daemon's log: one event is one line, controls escaped.
TEST_F(LifecycleE2e, AClientValueCannotForgeALogLine) {
  store_node(1);
  const std::string forged = "img\n2026-01-01T00:00:00.000000Z  INFO vorn_compute_server: FORGED\r\x1b[2K\xc2\x9b";
  const std::string escaped = R"(img\n2026-01-01T00:00:00.000000Z  INFO vorn_compute_server: FORGED\r\x1b[2K\u{9b})";
  json vm = result("computeservice.deploy_vm", deploy({{"image", forged}}));
  ASSERT_TRUE(vm.is_object()) << vm.dump();
  // The VM's log holds it escaped too, one entry on one line.
  EXPECT_EQ(log_when(vm["sid"], "failed")["lines"][5], "Pulling image and creating VM: " + escaped);
  ASSERT_EQ(daemon_->interrupt_and_wait(), 0) << daemon_->stderr_text();
  const std::string out = daemon_->stdout_text();
  daemon_.reset();

  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  const std::regex event(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [A-Za-z0-9_:-]+: .*)");
  std::istringstream lines(out);
  std::vector<std::string> carrying;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, event)) << "not one event: " << line;
    if (line.find("FORGED") != std::string::npos) carrying.push_back(line);
  }
  // The request line and the task's creation line carry the image, escaped.
  ASSERT_EQ(carrying.size(), 2u) << out;
  EXPECT_NE(carrying[0].find(
                " INFO vorn_compute_server::cloud::server::rpc: deploy_vm: name=web-1 slice_count=1 image=" + escaped),
            std::string::npos)
      << carrying[0];
  EXPECT_NE(carrying[1].find("deploy_vm background: creating VM " + vm["sid"].get<std::string>() + " image=" + escaped),
            std::string::npos)
      << carrying[1];
}

}  // namespace
