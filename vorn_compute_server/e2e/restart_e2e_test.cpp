// Restarts and crashes in the middle of deployments, end to end: the daemon
// binary with its real driver and VM manager on the stand-in hypervisor and
// virtiofsd, in fresh network and mount namespaces (root only), images from a
// local registry, jobs run by the process-manager stand-in with the real
// `kavrik` tool.
//
// - A deploy job that outlives the daemon that submitted it is followed to
//   its end by the next daemon.
#include "daemon_e2e.hpp"
#include "vm_host.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_common/process.hpp>
#include <vorn_proc_standin/launcher.hpp>
#include <vorn_test_support/root_test.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace e2e = vorn_compute_server::testing;
namespace ts = kavrik::oci::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using vorn_proc_standin::VornProcStandin;

namespace {

constexpr const char* kSecret = "s3cret";

json deploy_params(const std::string& name, const std::string& image) {
  return {{"name", name}, {"slice_count", 1}, {"secret", kSecret}, {"image", image}, {"ssh_keys", json::array()}};
}
json vm_params(const std::string& sid) { return {{"sid", sid}, {"secret", kSecret}}; }

// Small slices, so that the host's memory gives a slice to every deployment.
std::map<std::string, std::string> slice_knobs() {
  return {{"VORN_COMPUTE_SLICE_SIZE_GB", "1"}, {"VORN_COMPUTE_RESERVED_MEMORY_GB", "0"}};
}

e2e::DaemonProcess start_daemon(const fs::path& home, e2e::DaemonOptions options) {
  auto d = e2e::DaemonProcess::start(home, std::move(options));
  if (!d) throw std::runtime_error(d.error());
  if (!d->wait_for_socket()) throw std::runtime_error("daemon did not serve: " + d->stdout_text() + d->stderr_text());
  return std::move(*d);
}

// The node's bridge outlives every VM by design; it goes with the test's
// network namespace, but the left-behind check runs before that.
struct BridgeGone {
  ~BridgeGone() { (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", "kavrik0"})); }
};

void write_script(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

bool has_line(const json& logs, const std::string& line) {
  return logs.is_array() && std::find(logs.begin(), logs.end(), json(line)) != logs.end();
}

}  // namespace

// The monitor of a deploy job ends with the daemon that submitted it; the
// next daemon watches the job again and the VM ends up running under its
// hypervisor id, usable like any other.
TEST(RestartE2e, ADeployJobThatOutlivesItsDaemonIsFollowedToItsEnd) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("restart_e2e_job", [&](const fs::path& scratch) {
    BridgeGone bridge_gone;
    e2e::mark_private_mount_namespace();
    fs::create_directories(scratch / "registry");
    ts::LocalRegistry registry(scratch / "registry");
    const std::string image = e2e::push_guest_image(registry, scratch / "image");

    const fs::path home = scratch / "home";
    const fs::path socket = scratch / "pm.sock";
    // The job's tool waits while the hold file exists, so that the job is
    // still running when its daemon goes.
    const fs::path hold = scratch / "hold";
    const fs::path wrappers = scratch / "wrappers";
    fs::create_directories(wrappers);
    write_script(wrappers / "kavrik", "#!/bin/sh\nwhile [ -e '" + hold.string() + "' ]; do sleep 0.05; done\nexec '" +
                                          e2e::kavrik_tool().string() + "' \"$@\"\n");
    auto knobs = slice_knobs();
    knobs["CH_STANDIN_OVALNET_IP"] = "fd00:76:6f72::42";
    auto job_host = e2e::vm_host_options(home, knobs);
    job_host.env["PATH"] = wrappers.string() + ":" + job_host.env["PATH"];
    auto pm = VornProcStandin::start(socket, job_host.env, home);
    ASSERT_TRUE(pm) << pm.error();
    knobs["VORN_PROC_SOCKET"] = socket.string();
    knobs["VORN_COMPUTE_JOB_POLL_MS"] = "50";

    std::ofstream(hold) << "";
    std::string sid, job;
    {
      auto d = start_daemon(home, e2e::vm_host_options(home, knobs));
      ASSERT_TRUE(d.result("computeservice.node_register").is_object());
      json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
      ASSERT_TRUE(vm.is_object() && vm["job_id"].is_string()) << vm.dump();
      sid = vm["sid"];
      job = vm["job_id"];
      EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    }

    auto d = start_daemon(home, e2e::vm_host_options(home, knobs));
    EXPECT_NE(d.stdout_text().find("Reconcile: resuming the deploy_vm monitor of job " + job + " for VM " + sid),
              std::string::npos)
        << d.stdout_text();
    fs::remove(hold);
    json vm = e2e::wait_for_vm_state(d, sid, kSecret, "running", nullptr, std::chrono::seconds(60));
    ASSERT_EQ(vm.value("state", ""), "running") << vm.dump() << "\n" << d.stdout_text() << (*pm)->stderr_text();
    EXPECT_TRUE(std::regex_match(vm.value("hypervisor_id", ""), std::regex("[0-9a-f]{12}"))) << vm.dump();
    for (int i = 0; i < 3000 && vm.value("log_status", "") != "completed"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      vm = d.result("computeservice.get_vm", vm_params(sid));
    }
    EXPECT_TRUE(has_line(vm["logs"], "deploy_vm completed successfully")) << vm.dump();
    EXPECT_EQ(d.result("computeservice.vm_exec",
                       {{"sid", sid}, {"command", "exit"}, {"args", json{"4"}}, {"secret", kSecret}}),
              4);

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    pm->reset();
  });
}
