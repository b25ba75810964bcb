// Deployments end to end: the daemon binary with its real hypervisor driver
// and VM manager, on the stand-in hypervisor and virtiofsd, in fresh network
// and mount namespaces (root only). Images come from a local registry over
// TLS, or from an isolated podman. VMs are made in process, or by jobs of the
// process-manager stand-in running the real `kavrik` tool. Each test ends by
// checking that no process, mount, loop device or network device is left.
#include "daemon_e2e.hpp"
#include "vm_host.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/procfs.hpp>
#include <vorn_proc_standin/launcher.hpp>
#include <vorn_test_support/podman.hpp>
#include <vorn_test_support/root_test.hpp>
#include <wexo/db/store.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <algorithm>

namespace e2e = vorn_compute_server::testing;
namespace ts = kavrik::oci::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kSecret = "s3cret";
constexpr const char* kOverlayIp = "fd00:76:6f72::42";

json deploy_params(const std::string& name, const std::string& image) {
  return {{"name", name}, {"slice_count", 1}, {"secret", kSecret}, {"image", image}, {"ssh_keys", json::array()}};
}
json vm_params(const std::string& sid) { return {{"sid", sid}, {"secret", kSecret}}; }

std::map<std::string, std::string> host_knobs(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> knobs = {{"CH_STANDIN_OVALNET_IP", kOverlayIp},
                                              {"VORN_COMPUTE_SLICE_SIZE_GB", "1"},
                                              {"VORN_COMPUTE_RESERVED_MEMORY_GB", "0"}};
  for (auto& [k, v] : extra) knobs[k] = v;
  return knobs;
}

// A daemon on the VM host laid out in `home`.
e2e::DaemonProcess start_daemon(const fs::path& home, std::map<std::string, std::string> extra = {}) {
  auto d = e2e::DaemonProcess::start(home, e2e::vm_host_options(home, host_knobs(std::move(extra))));
  if (!d) throw std::runtime_error(d.error());
  if (!d->wait_for_socket()) throw std::runtime_error("daemon did not serve: " + d->stdout_text() + d->stderr_text());
  return std::move(*d);
}

// A VM "web-1" that a daemon on `home` deployed and left running when it
// ended: its sid and hypervisor id (empty when it did not come up).
std::pair<std::string, std::string> vm_left_running(const fs::path& home, const std::string& image) {
  auto d = start_daemon(home);
  EXPECT_TRUE(d.result("computeservice.node_register").is_object());
  json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
  const std::string sid = vm.value("sid", "");
  vm = e2e::wait_for_vm_state(d, sid, kSecret, "running");
  EXPECT_EQ(vm.value("state", ""), "running") << vm.dump() << d.stdout_text();
  EXPECT_EQ(d.interrupt_and_wait(), 0);
  return {sid, vm.value("hypervisor_id", "")};
}

// The daemon's record of the VM's hypervisor process, as the VM manager keeps it.
// An operator's `kavrik delete <hid>` on the host of `home`.
tl::expected<vorn_common::process::Output, vorn_common::process::Error> operator_removes(const fs::path& home,
                                                                                         const std::string& hid) {
  vorn_common::process::Command remove({e2e::kavrik_tool().string(), "delete", hid});
  for (const auto& [name, value] : e2e::vm_host_options(home, host_knobs()).env) remove.env.emplace_back(name, value);
  remove.timeout = std::chrono::seconds(60);
  return vorn_common::process::run(remove);
}

int vmm_pid_of(const fs::path& home, const std::string& hid) {
  std::ifstream in(home / "kavrik" / "vms" / hid / "state.json");
  json state = json::parse(in, nullptr, false);
  return state.is_object() ? state.value("vmm_pid", 0) : 0;
}

// The whole road of one VM: deploy, use, power operations, delete.
void exercise_vm(e2e::DaemonProcess& d, const fs::path& home, const std::string& image, const std::string& name) {
  json vm = d.result("computeservice.deploy_vm", deploy_params(name, image));
  ASSERT_TRUE(vm.is_object()) << vm.dump();
  const std::string sid = vm["sid"];
  EXPECT_EQ(vm["state"], "provisioning");

  std::vector<std::string> seen{"provisioning"};
  vm = e2e::wait_for_vm_state(d, sid, kSecret, "running", &seen);
  ASSERT_EQ(vm.value("state", ""), "running")
      << vm.dump() << "\n"
      << d.result("computeservice.get_deployment_logs", {{"deployment_id", sid}}).dump() << "\n"
      << d.stdout_text();
  EXPECT_EQ(seen, (std::vector<std::string>{"provisioning", "running"}));
  const std::string hid = vm.value("hypervisor_id", "");
  EXPECT_TRUE(std::regex_match(hid, std::regex("[0-9a-f]{12}"))) << vm.dump();
  EXPECT_EQ(vm.value("ovalnet_ip", ""), kOverlayIp) << vm.dump();
  EXPECT_TRUE(fs::exists(home / "kavrik" / "vms" / hid / "state.json"));

  // The guest answers: its exit code, its console, its statistics.
  EXPECT_EQ(
      d.result("computeservice.vm_exec", {{"sid", sid}, {"command", "exit"}, {"args", json{"3"}}, {"secret", kSecret}}),
      3);
  EXPECT_EQ(d.result("computeservice.vm_exec",
                     {{"sid", sid}, {"command", "true"}, {"args", json::array()}, {"secret", kSecret}}),
            0);
  const json console = d.result("computeservice.vm_logs", vm_params(sid));
  ASSERT_TRUE(console.is_string()) << console.dump();
  EXPECT_NE(console.get<std::string>().find("booting guest"), std::string::npos) << console;
  const json stats = d.result("computeservice.vm_stats", {{"vm_sid", sid}, {"secret", kSecret}});
  EXPECT_TRUE(stats.is_string()) << stats.dump();

  // Power operations, each with its state sequence.
  EXPECT_EQ(d.result("computeservice.stop_vm", vm_params(sid))["state"], "stopping");
  EXPECT_EQ(e2e::wait_for_vm_state(d, sid, kSecret, "stopped").value("state", ""), "stopped");
  EXPECT_EQ(d.result("computeservice.start_vm", vm_params(sid))["state"], "starting");
  EXPECT_EQ(e2e::wait_for_vm_state(d, sid, kSecret, "running").value("state", ""), "running");
  EXPECT_EQ(d.result("computeservice.restart_vm", vm_params(sid))["state"], "restarting");
  vm = e2e::wait_for_vm_state(d, sid, kSecret, "running");
  EXPECT_EQ(vm.value("state", ""), "running") << vm.dump();
  EXPECT_EQ(vm.value("hypervisor_id", ""), hid);
  EXPECT_EQ(
      d.result("computeservice.vm_exec", {{"sid", sid}, {"command", "exit"}, {"args", json{"5"}}, {"secret", kSecret}}),
      5);

  EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
  EXPECT_EQ(d.error("computeservice.get_vm", vm_params(sid)),
            "Redis operation error: Not found: object not found: " + sid);
  EXPECT_FALSE(fs::exists(home / "kavrik" / "vms" / hid));
}

// The node's bridge outlives every VM by design; it goes with the test's
// network namespace, but the left-behind check runs before that.
struct BridgeGone {
  ~BridgeGone() { (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", "kavrik0"})); }
};

// Runs `body(scratch, image)` as a root test on a VM host, with the guest
// image in a local registry under the reference `image`.
void with_registry_image(std::string_view prefix,
                         const std::function<void(const fs::path&, const std::string&)>& body) {
  vorn_test_support::run_root_test(prefix, [&](const fs::path& scratch) {
    BridgeGone bridge_gone;
    e2e::mark_private_mount_namespace();
    fs::create_directories(scratch / "registry");
    ts::LocalRegistry registry(scratch / "registry");
    body(scratch, e2e::push_guest_image(registry, scratch / "image"));
  });
}

}  // namespace

TEST(VmE2e, DeploymentFromTheRegistryOnVirtiofsAndBlock) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e", [&](const fs::path& scratch, const std::string& image) {
    {
      // virtiofsd found: the default virtiofs root.
      const fs::path home = scratch / "home-virtiofs";
      auto d = start_daemon(home);
      ASSERT_TRUE(d.result("computeservice.node_register").is_object());
      exercise_vm(d, home, image, "web-1");
      EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    }
    {
      // No virtiofsd on the search path: the block fallback.
      const fs::path home = scratch / "home-block";
      auto d =
          start_daemon(home, {{"PATH", e2e::kavrik_tool().parent_path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
      ASSERT_TRUE(d.result("computeservice.node_register").is_object());
      exercise_vm(d, home, image, "db-1");
      EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
      EXPECT_NE(d.stdout_text().find("Block image created"), std::string::npos);
    }
  });
}

bool has_line(const json& logs, const std::string& line) {
  return logs.is_array() && std::find(logs.begin(), logs.end(), json(line)) != logs.end();
}

// Every log line of `vm` that begins with `prefix`.
std::vector<std::string> lines_starting(const json& vm, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : vm.value("logs", json::array())) {
    if (l.is_string() && l.get<std::string>().rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Waits until the VM is in `want` and its monitor or task has finished
// (log status "completed" or "failed"); the last record.
json wait_until_done(e2e::DaemonProcess& d, const std::string& sid, const std::string& want) {
  json vm = e2e::wait_for_vm_state(d, sid, kSecret, want);
  for (int i = 0; i < 6000 && vm.value("state", "") == want; ++i) {
    const std::string status = vm.value("log_status", "");
    if (status == "completed" || status == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vm = d.result("computeservice.get_vm", vm_params(sid));
  }
  return vm;
}

// The process-manager stand-in on the VM host: its jobs see what the daemon
// sees (the real `kavrik` tool first on PATH, KAVRIK_HOME, the stand-ins) and
// run in the daemon's working directory.
std::unique_ptr<vorn_proc_standin::VornProcStandin> start_process_manager(const fs::path& home,
                                                                          const fs::path& socket) {
  const auto host = e2e::vm_host_options(home, host_knobs());
  auto pm = vorn_proc_standin::VornProcStandin::start(socket, host.env, home);
  if (!pm) throw std::runtime_error(pm.error());
  return std::move(*pm);
}

// A VM whose hypervisor died while the daemon was down is not running after
// the next start-up.
TEST(VmE2e, RestartReconcilesWithTheDriversView) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_restart", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    const auto left = vm_left_running(home, image);
    const std::string &sid = left.first, &hid = left.second;
    ASSERT_FALSE(hid.empty());
    const int pid = vmm_pid_of(home, hid);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The first daemon is gone, so the test (the subreaper) is the hypervisor's
    // parent now and reaps it.
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    auto d = start_daemon(home);
    // Start-up settles the record beside serving.
    json vm = e2e::wait_for_vm_state(d, sid, kSecret, "stopped");
    EXPECT_EQ(vm.value("state", ""), "stopped") << vm.dump() << d.stdout_text();
    // It can be started again (once its settling has ended), and deleted.
    json started;
    for (int i = 0; i < 200; ++i) {
      started = d.call("computeservice.start_vm", vm_params(sid));
      if (started.dump().find("VM is being settled") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(started["result"]["state"], "starting") << started.dump();
    EXPECT_EQ(e2e::wait_for_vm_state(d, sid, kSecret, "running").value("state", ""), "running");
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0);
  });
}

// A running VM whose record is lost (a damaged or hand-edited store) is a
// tenant's guest all the same: every start-up leaves it running on its slice
// and names it in an ERROR line with what an operator can do; the operator
// then removes it with the VM-manager tool.
TEST(VmE2e, ARunningVmWhoseRecordIsLostKeepsRunningAcrossRestarts) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_lost", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    const auto left = vm_left_running(home, image);
    const std::string &sid = left.first, &hid = left.second;
    ASSERT_FALSE(hid.empty());
    {
      auto store = wexo::open_object_store((home / "vorn/var/compute/data/root/cloud").string());
      ASSERT_TRUE(store) << store.error().display();
      ASSERT_TRUE(wexo::db_delete_vm(**store, sid));
    }
    const int pid = vmm_pid_of(home, hid);
    ASSERT_GT(pid, 0);
    const std::string named = "hypervisor VM " + hid + " was made by this node for VM " + sid +
                              ", whose record is gone; it is left running and the slices of VM " + sid +
                              " stay bound. Restore the record of VM " + sid +
                              ", or remove the VM with `kavrik delete " + hid + "`";

    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      auto d = start_daemon(home);
      // Start-up looks at the lost record's VM beside serving.
      EXPECT_TRUE(d.wait_for_output(named)) << d.stdout_text();
      const std::string out = d.stdout_text();
      const auto at = out.find(named);
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_NE(out.rfind("ERROR", at), std::string::npos);
      EXPECT_EQ(out.find("removing hypervisor VM " + hid), std::string::npos) << out;
      EXPECT_EQ(::kill(pid, 0), 0);
      EXPECT_EQ(vmm_pid_of(home, hid), pid);
      const json slices = d.result("computeservice.list_slices");
      EXPECT_EQ(std::count_if(slices.begin(), slices.end(),
                              [&](const json& slice) {
                                return slice.value("vm_sid", json()) == sid && slice.value("status", "") == "in_use";
                              }),
                1)
          << slices.dump();
      EXPECT_EQ(d.interrupt_and_wait(), 0);
    }

    // What the ERROR line offers: the VM-manager tool removes the VM.
    const auto removed = operator_removes(home, hid);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->success()) << removed->err;
    // The first daemon is gone, so the test (the subreaper) reaps the hypervisor.
    EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(fs::exists(home / "kavrik" / "vms" / hid));
  });
}

// An image that no registry serves but a local podman holds is imported
// from podman (the registry pull fails first).
TEST(VmE2e, DeploymentFromPodman) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("vm_e2e_podman", [&](const fs::path& scratch) {
    BridgeGone bridge_gone;
    const vorn_test_support::PodmanCacheShadow shadow;
    const auto podman_env = vorn_test_support::isolated_podman_env(scratch / "podman");
    const fs::path layout = e2e::write_guest_layout(scratch / "image", "localhost/vorn-guest:1");
    vorn_common::process::Command tar({"tar", "-C", layout.string(), "-cf", (scratch / "image.tar").string(), "."});
    auto packed = vorn_common::process::run(tar);
    ASSERT_TRUE(packed && packed->success());
    vorn_common::process::Command load({"podman", "load", "-i", (scratch / "image.tar").string()});
    for (const auto& [k, v] : podman_env) load.env.emplace_back(k, v);
    auto loaded = vorn_common::process::run(load);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->success()) << loaded->err;

    const fs::path home = scratch / "home";
    auto d = start_daemon(home, podman_env);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    json vm = d.result("computeservice.deploy_vm", deploy_params("pod-1", "localhost/vorn-guest:1"));
    ASSERT_TRUE(vm.is_object()) << vm.dump();
    const std::string sid = vm["sid"];
    vm = e2e::wait_for_vm_state(d, sid, kSecret, "running");
    EXPECT_EQ(vm.value("state", ""), "running") << vm.dump() << d.stdout_text();
    EXPECT_NE(d.stdout_text().find("Registry pull failed, importing from local podman"), std::string::npos);
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0);
  });
}

// With the process manager's socket present, deploy, stop, start and restart
// are jobs running the real `kavrik` tool, followed by the job monitor.
TEST(VmE2e, DeploymentsThroughProcessManagerJobs) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_jobs", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    const fs::path socket = scratch / "pm.sock";
    auto pm = start_process_manager(home, socket);
    auto d = start_daemon(home, {{"VORN_PROC_SOCKET", socket.string()}, {"VORN_COMPUTE_JOB_POLL_MS", "50"}});
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());

    json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
    ASSERT_TRUE(vm.is_object()) << vm.dump();
    const std::string sid = vm["sid"];
    ASSERT_TRUE(vm["job_id"].is_string()) << vm.dump();
    const std::string deploy_job = vm["job_id"];
    EXPECT_TRUE(!vm.contains("secret") || vm["secret"].is_null() || vm["secret"] == "") << vm.dump();
    EXPECT_TRUE(has_line(vm["logs"], "Provisioning via vorn_proc job " + deploy_job)) << vm.dump();

    vm = wait_until_done(d, sid, "running");
    ASSERT_EQ(vm.value("state", ""), "running") << vm.dump() << "\n" << d.stdout_text() << pm->stderr_text();
    EXPECT_EQ(vm.value("log_status", ""), "completed") << vm.dump();
    const std::string hid = vm.value("hypervisor_id", "");
    EXPECT_TRUE(std::regex_match(hid, std::regex("[0-9a-f]{12}"))) << vm.dump();
    EXPECT_EQ(vm.value("ovalnet_ip", ""), kOverlayIp) << vm.dump();
    for (const std::string& line :
         std::vector<std::string>{"Resolving hypervisor container...", "Container " + hid + " (status: running)",
                                  "Ovalnet IP: " + std::string(kOverlayIp), "deploy_vm completed successfully"}) {
      EXPECT_TRUE(has_line(vm["logs"], line)) << line << "\n" << vm.dump();
    }
    EXPECT_EQ(d.result("computeservice.vm_exec",
                       {{"sid", sid}, {"command", "exit"}, {"args", json{"4"}}, {"secret", kSecret}}),
              4);

    // Power operations are jobs too, each with its state sequence.
    const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
        {"stop_vm", "stopping", "stopped"},
        {"start_vm", "starting", "running"},
        {"restart_vm", "restarting", "running"}};
    for (const auto& [method, answered, final_state] : steps) {
      json a = d.result("computeservice." + method, vm_params(sid));
      // The job is submitted when the VM's earlier work has ended: at once,
      // or once the last steps of the one before (its settling, a start's
      // guest steps) are done; the answer then holds the state alone.
      EXPECT_EQ(a["state"], answered) << method << " " << a.dump();
      EXPECT_TRUE(a["job_id"].is_string() || a.contains("secret")) << method << " " << a.dump();
      vm = wait_until_done(d, sid, final_state);
      EXPECT_EQ(vm.value("state", ""), final_state) << method << " " << vm.dump();
      EXPECT_TRUE(has_line(vm["logs"], method + " completed successfully")) << vm.dump();
    }
    EXPECT_EQ(vm.value("hypervisor_id", ""), hid);
    EXPECT_EQ(d.result("computeservice.vm_exec",
                       {{"sid", sid}, {"command", "exit"}, {"args", json{"6"}}, {"secret", kSecret}}),
              6);

    const json jobs = json::parse(d.result("computeservice.list_jobs").get<std::string>());
    std::vector<std::string> names;
    for (const auto& j : jobs) names.push_back(j.value("name", ""));
    EXPECT_EQ(names,
              (std::vector<std::string>{"deploy_vm_" + sid, "stop_vm_" + sid, "start_vm_" + sid, "restart_vm_" + sid}));
    const json deploy_log =
        json::parse(d.result("computeservice.job_logs", {{"proc_job_id", std::stoll(deploy_job)}}).get<std::string>());
    EXPECT_TRUE(deploy_log.is_array() && !deploy_log.empty()) << deploy_log.dump();

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_FALSE(fs::exists(home / "kavrik" / "vms" / hid));

    // A job that fails: the VM is in error with the tool's last standard
    // error lines, and its slice is free again.
    vm = d.result("computeservice.deploy_vm", deploy_params("bad-1", "Bad Image!"));
    ASSERT_TRUE(vm.is_object()) << vm.dump();
    const std::string bad = vm["sid"];
    vm = wait_until_done(d, bad, "error");
    ASSERT_EQ(vm.value("state", ""), "error") << vm.dump();
    EXPECT_FALSE(lines_starting(vm, "ERROR: ").empty()) << vm.dump();
    EXPECT_FALSE(lines_starting(vm, "  > ").empty()) << vm.dump();
    auto bound_to_bad = [&] {
      const json slices = d.result("computeservice.list_slices");
      return std::count_if(slices.begin(), slices.end(),
                           [&](const json& s) { return s.value("vm_sid", json()) == bad; });
    };
    for (int i = 0; i < 500 && bound_to_bad() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(bound_to_bad(), 0) << d.result("computeservice.list_slices").dump();
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(bad)), true);

    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    pm.reset();
  });
}

// A deployment whose job cannot be submitted runs in process instead.
TEST(VmE2e, FailedJobSubmissionDeploysInProcess) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_no_pm", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    // A file where the socket should be: it exists, but nobody listens.
    std::ofstream(scratch / "pm.sock") << "";
    auto d = start_daemon(home, {{"VORN_PROC_SOCKET", (scratch / "pm.sock").string()}});
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
    ASSERT_TRUE(vm.is_object()) << vm.dump();
    const std::string sid = vm["sid"];
    EXPECT_EQ(vm.value("secret", ""), kSecret);
    vm = e2e::wait_for_vm_state(d, sid, kSecret, "running");
    EXPECT_EQ(vm.value("state", ""), "running") << vm.dump() << d.stdout_text();
    EXPECT_NE(d.stdout_text().find("vorn_proc job creation failed, falling back to in-process task"),
              std::string::npos);
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0);
  });
}

namespace {

// Deploys `name` and waits until it runs; its sid and hypervisor id.
std::pair<std::string, std::string> running_vm(e2e::DaemonProcess& d, const std::string& image,
                                               const std::string& name) {
  json vm = d.result("computeservice.deploy_vm", deploy_params(name, image));
  if (!vm.is_object()) return {};
  const std::string sid = vm["sid"];
  vm = e2e::wait_for_vm_state(d, sid, kSecret, "running");
  return {sid, vm.value("hypervisor_id", "")};
}

std::string exec_line(const std::string& sid, const std::string& command, const json& args) {
  return json{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "computeservice.vm_exec"},
              {"params", {{"sid", sid}, {"command", command}, {"args", args}, {"secret", kSecret}}}}
      .dump();
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (at most a minute) until the deployment's guest steps after its start
// have ended, so that no `kavrik` process of theirs outlives the test.
void wait_deployment_done(e2e::DaemonProcess& d, const std::string& sid) {
  for (int i = 0; i < 600; ++i) {
    const json got = d.result("computeservice.get_vm", vm_params(sid));
    const std::string status = got.is_object() ? got.value("log_status", "") : "";
    if (status == "completed" || status == "failed") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The guest commands one VM may run at once.
constexpr std::size_t kSlotsPerVm = 8;

// How many of the VM's guest commands have said "hanging" (waiting until
// `n` have, at most 30 s).
std::size_t wait_hanging(e2e::DaemonProcess& d, const std::string& hid, std::size_t n) {
  const std::string line = "\nguest " + hid + " output: hanging\n";
  for (int i = 0; i < 3000 && occurrences(d.stdout_text(), line) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return occurrences(d.stdout_text(), line);
}

}  // namespace

// One tenant's guest floods, forges daemon lines, sends control bytes and
// hangs 100 commands; another tenant's VM answers its commands, console and
// statistics throughout, and the daemon's output holds the first guest's
// bytes only marked as its own, escaped and capped.
TEST(VmE2e, AHostileGuestForgesNoDaemonLineAndHoldsUpNoOtherVm) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_hostile", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    auto d = start_daemon(home);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    const auto hostile_vm = running_vm(d, image, "hostile-1");
    const auto other_vm = running_vm(d, image, "other-1");
    const std::string& hostile = hostile_vm.first;
    const std::string& hostile_hid = hostile_vm.second;
    const std::string& other = other_vm.first;
    const std::string& other_hid = other_vm.second;
    ASSERT_FALSE(hostile_hid.empty()) << d.stdout_text();
    ASSERT_FALSE(other_hid.empty()) << d.stdout_text();

    const std::string forged = "2026-01-01T00:00:00.000000Z ERROR vorn_compute_server::cloud: forged";
    const fs::path transcript = scratch / "transcript";
    std::ofstream(transcript, std::ios::binary)
        << "OUTPUT:" << forged << "\n"
        << "OUTPUT:\x1b]0;owned\x07\x1b[2J nul " << std::string(1, '\0') << " bad \xff\n"
        << "[0]\n";
    auto exec = [&](const std::string& sid, const std::string& command, const json& args) {
      return d.result("computeservice.vm_exec",
                      {{"sid", sid}, {"command", command}, {"args", args}, {"secret", kSecret}});
    };
    EXPECT_EQ(exec(hostile, "replay", json{transcript.string()}), 0);
    EXPECT_EQ(exec(hostile, "flood", json{std::to_string(200u << 20), std::to_string(200u << 20), "9"}), 9);
    EXPECT_EQ(exec(hostile, "flood", json{std::to_string(64u << 20), "1000", "8"}), 8);

    std::vector<std::future<tl::expected<std::string, std::string>>> hanging;
    for (int i = 0; i < 100; ++i) {
      hanging.push_back(std::async(std::launch::async, [&] {
        return e2e::unix_request(d.socket_path(), exec_line(hostile, "hang", json::array()), std::chrono::seconds(60));
      }));
    }
    // All but one VM's worth are refused at once; those keep hanging.
    auto answered = [&] {
      return static_cast<std::size_t>(std::count_if(hanging.begin(), hanging.end(), [](auto& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
    };
    for (int i = 0; i < 3000 && answered() < 92; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answered(), 92u);

    // The other tenant is served meanwhile.
    EXPECT_EQ(exec(other, "exit", json{"3"}), 3);
    EXPECT_TRUE(d.result("computeservice.vm_logs", vm_params(other)).is_string());
    EXPECT_TRUE(d.result("computeservice.vm_stats", {{"vm_sid", other}, {"secret", kSecret}}).is_string());

    // Deleting the hostile VM ends its guest and so its hanging commands.
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(hostile)), true);
    std::map<std::string, int> answers;
    for (auto& f : hanging) {
      auto reply = f.get();
      const json r = json::parse(reply.value_or(""), nullptr, false);
      if (!r.is_object()) {
        ++answers["no answer: " + (reply ? *reply : reply.error())];
      } else {
        ++answers[r.contains("error") ? r["error"].value("message", "") : r.value("result", json()).dump()];
      }
    }
    EXPECT_EQ(answers["Redis operation error: Internal error: guest commands busy: too many guest commands running "
                      "in this VM"],
              92)
        << json(answers).dump();

    const std::string out = d.stdout_text();
    EXPECT_EQ(occurrences(out, "\nguest " + hostile_hid + " output: hanging\n"), 8u);
    EXPECT_NE(out.find("\nguest " + hostile_hid + " output: " + forged + "\n"), std::string::npos);
    EXPECT_EQ(out.find("\n" + forged), std::string::npos);
    EXPECT_NE(out.find("guest " + hostile_hid + " output: \\x1b]0;owned\\x07\\x1b[2J nul \\x00 bad \\xff\n"),
              std::string::npos);
    EXPECT_EQ(out.find_first_of(std::string("\x1b\x07\0", 3)), std::string::npos);
    EXPECT_NE(out.find(" [line cut at 2048 bytes]\n"), std::string::npos);
    EXPECT_NE(out.find("guest " + hostile_hid + " output dropped: "), std::string::npos);
    EXPECT_LT(out.size(), std::size_t{8} << 20);

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(other)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
  });
}

// Callers of a hanging guest command that close their connection give its
// slot back at once, so the VM's next command runs.
TEST(VmE2e, HangingCommandsEndWithTheirCallers) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_gone", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    auto d = start_daemon(home);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    const auto [sid, hid] = running_vm(d, image, "gone-1");
    ASSERT_FALSE(hid.empty()) << d.stdout_text();
    wait_deployment_done(d, sid);
    std::vector<int> callers;
    const std::string hang = exec_line(sid, "hang", json::array()) + "\n";
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, d.socket_path().c_str(), d.socket_path().size() + 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::send(fd, hang.data(), hang.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hang.size()));
      callers.push_back(fd);
    }
    ASSERT_EQ(wait_hanging(d, hid, kSlotsPerVm), kSlotsPerVm);
    for (const int fd : callers) ::close(fd);
    // The callers are gone: their commands are abandoned and the VM's slots
    // are free again well before the exchange's 10-minute limit.
    json code;
    for (int i = 0; i < 200 && code != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      code = d.result("computeservice.vm_exec",
                      {{"sid", sid}, {"command", "true"}, {"args", json::array()}, {"secret", kSecret}});
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
  });
}

// Whether a guest command holding `word` in one of its arguments runs.
bool guest_command_runs(const std::string& word) {
  for (const auto pid : vorn_common::procfs::list_pids()) {
    const auto args = vorn_common::procfs::read_command_line("/proc", pid);
    if (!args || args->size() < 2 || (*args)[1] != "exec") continue;
    for (const auto& arg : *args) {
      if (arg.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

// Whether no such command runs any more (waiting at most 30 s: a deletion
// answers before its VM's set-up has ended).
bool guest_command_ends(const std::string& word) {
  for (int i = 0; i < 300 && guest_command_runs(word); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !guest_command_runs(word);
}

// A VM whose guest set-up hangs (its key is one the stand-in guest accepts
// and never answers): a stop, a restart or a deletion waits for none of it.
// The hanging command is killed, and the request ends well before the set-up
// would have given up (three attempts of a minute each).
TEST(VmE2e, ARequestThatEndsARunWaitsForNoneOfItsGuestSetUp) {
  VORN_SKIP_UNLESS_ROOT();
  struct Case {
    std::string method;
    std::string state;  // "" once deleted
  };
  const Case cases[] = {{"stop_vm", "stopped"}, {"restart_vm", "running"}, {"delete_vm", ""}};
  with_registry_image("vm_e2e_setup", [&](const fs::path& scratch, const std::string& image) {
    auto d = start_daemon(scratch / "home");
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    int n = 0;
    std::string restarted;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method);
      const std::string key = "ssh-ed25519 AAAA standin-hang-" + std::to_string(++n);
      json params = deploy_params("held-" + std::to_string(n), image);
      params["ssh_keys"] = json::array({key});
      json vm = d.result("computeservice.deploy_vm", params);
      ASSERT_TRUE(vm.is_object()) << vm.dump();
      const std::string sid = vm["sid"];
      ASSERT_EQ(e2e::wait_for_vm_state(d, sid, kSecret, "running").value("state", ""), "running");
      // Its keys go in last: that command of its set-up holds.
      for (int i = 0; i < 600 && !guest_command_runs(key); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(guest_command_runs(key)) << d.stdout_text();
      if (c.method == "restart_vm") restarted = sid;

      const json answer = d.result("computeservice." + c.method, vm_params(sid));
      ASSERT_FALSE(answer.is_null()) << d.stdout_text();
      if (c.state.empty()) {
        EXPECT_EQ(answer, true);
      } else {
        vm = e2e::wait_for_vm_state(d, sid, kSecret, c.state, nullptr, std::chrono::seconds(45));
        EXPECT_EQ(vm.value("state", ""), c.state) << vm.dump() << d.stdout_text();
        const json logs = d.result("computeservice.get_deployment_logs", {{"deployment_id", sid}});
        EXPECT_NE(logs.dump().find("Guest set-up cancelled: " + c.method + " ends this run"), std::string::npos)
            << logs.dump();
      }
      if (c.method != "restart_vm") {
        EXPECT_TRUE(guest_command_ends(key));
      }
    }
    // The restarted VM's set-up hangs again: its deletion ends that one too.
    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(restarted)), true);
    EXPECT_TRUE(guest_command_ends("standin-hang"));
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
  });
}

// SIGINT ends a daemon whose guest commands hang within a few seconds, each
// caller answered that its command was abandoned.
TEST(VmE2e, SigintEndsADaemonWhoseGuestCommandsHang) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_sigint", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    auto d = start_daemon(home);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    const auto [sid, hid] = running_vm(d, image, "hang-1");
    ASSERT_FALSE(hid.empty()) << d.stdout_text();
    wait_deployment_done(d, sid);
    std::vector<std::future<tl::expected<std::string, std::string>>> waiting;
    for (std::size_t i = 0; i < kSlotsPerVm; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] {
        return e2e::unix_request(d.socket_path(), exec_line(sid, "hang", json::array()), std::chrono::seconds(60));
      }));
    }
    ASSERT_EQ(wait_hanging(d, hid, kSlotsPerVm), kSlotsPerVm);
    EXPECT_EQ(d.interrupt_and_wait(std::chrono::seconds(10)), 0) << d.stderr_text();
    for (auto& f : waiting) {
      const auto reply = f.get();
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_NE(reply->find("guest exchange abandoned"), std::string::npos) << *reply;
    }

    // A second daemon on the same home removes the VM.
    auto again = start_daemon(home);
    EXPECT_EQ(again.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(again.interrupt_and_wait(), 0) << again.stderr_text();
  });
}

namespace {

// Whether a process's command line names `word` (a hypervisor names its VM's
// API socket).
bool process_names(const std::string& word) {
  for (const auto pid : vorn_common::procfs::list_pids()) {
    const auto args = vorn_common::procfs::read_command_line("/proc", pid);
    if (args && std::find(args->begin(), args->end(), word) != args->end()) return true;
  }
  return false;
}

// The process whose command line names `word`; 0 when none does.
pid_t process_naming(const std::string& word) {
  for (const auto pid : vorn_common::procfs::list_pids()) {
    const auto args = vorn_common::procfs::read_command_line("/proc", pid);
    if (args && std::find(args->begin(), args->end(), word) != args->end()) return pid;
  }
  return 0;
}

}  // namespace

// The daemon ends (SIGKILL, or SIGINT with its shutdown) while a start of one
// of its VMs waits for a hypervisor that is slow to make its API socket. The
// hypervisor runs on; the daemon started again finds it running: the VM is
// not taken for stopped and keeps its slice, and its deletion ends it.
TEST(VmE2e, ADaemonEndedDuringAStartFindsTheHypervisorOnItsRestart) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_cut_start", [&](const fs::path& scratch, const std::string& image) {
    for (const int sig : {SIGKILL, SIGINT}) {
      const std::string label = sig == SIGKILL ? "kill" : "int";
      SCOPED_TRACE(label);
      const fs::path home = scratch / ("home-" + label);
      const fs::path vms = home / "kavrik" / "vms";
      std::string sid, hid, api;
      pid_t hypervisor = 0;
      {
        auto d = start_daemon(home, {{"CH_STANDIN_HOLD_API", "hold-api"}});
        ASSERT_TRUE(d.result("computeservice.node_register").is_object());
        std::tie(sid, hid) = running_vm(d, image, "cut-" + label);
        ASSERT_FALSE(hid.empty()) << d.stdout_text();
        wait_deployment_done(d, sid);
        EXPECT_EQ(d.result("computeservice.stop_vm", vm_params(sid))["state"], "stopping");
        ASSERT_EQ(e2e::wait_for_vm_state(d, sid, kSecret, "stopped").value("state", ""), "stopped");
        std::ofstream(vms / hid / "hold-api").put('\n');
        EXPECT_EQ(d.result("computeservice.start_vm", vm_params(sid))["state"], "starting");
        api = (vms / hid / "api.sock").string();
        for (int i = 0; i < 3000 && hypervisor == 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          hypervisor = process_naming(api);
        }
        ASSERT_GT(hypervisor, 0);
        // The start goes on waiting; the daemon ends meanwhile.
        for (int i = 0; i < 300 && vmm_pid_of(home, hid) != hypervisor; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        (void)d.signal_and_wait(sig, std::chrono::seconds(60));
      }
      ASSERT_EQ(process_naming(api), hypervisor) << "the hypervisor went with the daemon";

      auto again = start_daemon(home, {{"CH_STANDIN_HOLD_API", "hold-api"}});
      const json vm = again.result("computeservice.get_vm", vm_params(sid));
      EXPECT_NE(vm.value("state", ""), "stopped") << vm.dump() << again.stdout_text();
      const json slices = again.result("computeservice.list_slices");
      EXPECT_EQ(std::count_if(slices.begin(), slices.end(),
                              [&](const json& slice) { return slice.value("vm_sid", json()) == sid; }),
                1)
          << slices.dump();
      EXPECT_EQ(process_naming(api), hypervisor);

      fs::remove(vms / hid / "hold-api");
      EXPECT_EQ(again.result("computeservice.delete_vm", vm_params(sid)), true);
      // This process is the orphan's subreaper: it reaps it, as init would.
      for (int i = 0; i < 3000 && ::waitpid(hypervisor, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(process_naming(api), 0);
      EXPECT_EQ(again.interrupt_and_wait(), 0) << again.stderr_text();
    }
  });
}

// An operator removes a running VM of the node with the VM-manager tool.
// The first request that finds it gone (a guest command, or a start) settles
// its record as a lost VM at once: it says error with the reason in its log,
// a start is answered that the VM no longer exists, and its deletion frees
// its slice.
TEST(VmE2e, ARecordFollowsAnOperatorsRemovalOfItsRunningVm) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_removed", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    auto d = start_daemon(home);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    for (const std::string first : {"vm_exec", "start_vm"}) {
      SCOPED_TRACE(first);
      const auto [sid, hid] = running_vm(d, image, first == "vm_exec" ? "gone-1" : "gone-2");
      ASSERT_FALSE(hid.empty()) << d.stdout_text();
      wait_deployment_done(d, sid);
      const int pid = vmm_pid_of(home, hid);
      ASSERT_GT(pid, 0);

      const auto removed = operator_removes(home, hid);
      ASSERT_TRUE(removed);
      ASSERT_TRUE(removed->success()) << removed->err;
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) {
        (void)::waitpid(pid, nullptr, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_NE(::kill(pid, 0), 0) << "the removal left the hypervisor running";

      const std::string lost = "Hypervisor VM " + hid + " no longer exists. Delete this VM and deploy a new one.";
      json params = vm_params(sid);
      if (first == "vm_exec") params.update({{"command", "true"}, {"args", json::array()}});
      EXPECT_NE(d.error("computeservice." + first, params).find(first == "vm_exec" ? "not found" : lost),
                std::string::npos);
      const json vm = d.result("computeservice.get_vm", vm_params(sid));
      EXPECT_EQ(vm.value("state", ""), "error") << vm.dump();
      EXPECT_TRUE(vm["logs"].is_array() && !vm["logs"].empty() && vm["logs"].back() == "ERROR: " + lost) << vm.dump();
      EXPECT_NE(d.error("computeservice.start_vm", vm_params(sid)).find(lost), std::string::npos);
      EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
      const json slices = d.result("computeservice.list_slices");
      EXPECT_EQ(std::count_if(slices.begin(), slices.end(),
                              [&](const json& slice) { return slice.value("vm_sid", json()) == sid; }),
                0)
          << slices.dump();
    }
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
  });
}

// One VM's long steps hold up no other VM. While one VM's start waits for a
// hypervisor that does not answer on its API socket, and another process
// holds a second VM's lock (as a job's `kavrik start` does), a third VM
// answers its guest command, console and statistics, and a fourth is
// deployed, stopped and started again; each call completes while the first
// VM's start is still waiting, so none waited for it. The busy VMs' own
// operations complete once they are free.
TEST(VmE2e, OneVmsLongStepsHoldUpNoOtherVm) {
  VORN_SKIP_UNLESS_ROOT();
  with_registry_image("vm_e2e_slow", [&](const fs::path& scratch, const std::string& image) {
    const fs::path home = scratch / "home";
    auto d = start_daemon(home, {{"CH_STANDIN_HOLD_API", "hold-api"}});
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());
    const auto slow_vm = running_vm(d, image, "slow-1");
    const auto held_vm = running_vm(d, image, "held-1");
    const auto other_vm = running_vm(d, image, "other-1");
    const std::string &slow = slow_vm.first, &slow_hid = slow_vm.second;
    const std::string &held = held_vm.first, &held_hid = held_vm.second;
    const std::string &other = other_vm.first, &other_hid = other_vm.second;
    ASSERT_FALSE(slow_hid.empty() || held_hid.empty() || other_hid.empty()) << d.stdout_text();
    const fs::path vms = home / "kavrik" / "vms";

    // The slow VM's hypervisor comes up silent; its start waits for it.
    EXPECT_EQ(d.result("computeservice.stop_vm", vm_params(slow))["state"], "stopping");
    ASSERT_EQ(e2e::wait_for_vm_state(d, slow, kSecret, "stopped").value("state", ""), "stopped");
    std::ofstream(vms / slow_hid / "hold-api").put('\n');
    EXPECT_EQ(d.result("computeservice.start_vm", vm_params(slow))["state"], "starting");
    const std::string slow_api = (vms / slow_hid / "api.sock").string();
    for (int i = 0; i < 3000 && !process_names(slow_api); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(process_names(slow_api));

    // Another process at work on the held VM: its deletion waits for it.
    const int owner = ::open((vms / held_hid / "vm.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(owner, 0);
    ASSERT_EQ(::flock(owner, LOCK_EX), 0);
    auto deletion = std::async(std::launch::async, [&] {
      return e2e::unix_request(
          d.socket_path(),
          json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "computeservice.delete_vm"}, {"params", vm_params(held)}}
              .dump(),
          std::chrono::seconds(120));
    });

    EXPECT_EQ(d.result("computeservice.vm_exec",
                       {{"sid", other}, {"command", "exit"}, {"args", json{"3"}}, {"secret", kSecret}}),
              3);
    EXPECT_TRUE(d.result("computeservice.vm_logs", vm_params(other)).is_string());
    EXPECT_TRUE(d.result("computeservice.vm_stats", {{"vm_sid", other}, {"secret", kSecret}}).is_string());
    const auto fourth_vm = running_vm(d, image, "fourth-1");
    const std::string& fourth = fourth_vm.first;
    EXPECT_FALSE(fourth_vm.second.empty());
    EXPECT_EQ(d.result("computeservice.stop_vm", vm_params(fourth))["state"], "stopping");
    EXPECT_EQ(e2e::wait_for_vm_state(d, fourth, kSecret, "stopped").value("state", ""), "stopped");
    EXPECT_EQ(d.result("computeservice.start_vm", vm_params(fourth))["state"], "starting");
    EXPECT_EQ(e2e::wait_for_vm_state(d, fourth, kSecret, "running").value("state", ""), "running");

    // All of that happened while the slow start and the held VM still waited.
    EXPECT_EQ(d.result("computeservice.get_vm", vm_params(slow))["state"], "starting") << d.stdout_text();
    EXPECT_NE(deletion.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    fs::remove(vms / slow_hid / "hold-api");
    EXPECT_EQ(e2e::wait_for_vm_state(d, slow, kSecret, "running").value("state", ""), "running");
    ::close(owner);
    const json deleted = json::parse(deletion.get().value_or(""), nullptr, false);
    EXPECT_EQ(deleted.value("result", json()), true) << deleted.dump();
    EXPECT_FALSE(fs::exists(vms / held_hid));

    for (const auto& sid : {slow, other, fourth}) EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
  });
}
