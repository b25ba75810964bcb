// Restarts and crashes in the middle of deployments, end to end: the daemon
// binary with its real driver and VM manager on the stand-in hypervisor and
// virtiofsd, in fresh network and mount namespaces (root only), images from a
// local registry, jobs run by the process-manager stand-in with the real
// `kavrik` tool.
//
// - A deploy job that outlives the daemon that submitted it is followed to
//   its end by the next daemon.
// - A crash storm: SIGKILL at each phase of a deployment (pull, extraction,
//   block build, storage, network, launch, probe), once to the daemon and
//   once to the `kavrik` tool of a job, each followed by a restart. After the
//   last restart no VM of a failed deployment holds anything on the host;
//   after deleting every VM over the socket nothing is left at all (process,
//   mount, loop device, TAP device, VM directory, slice in use).
#include "job_path_support.hpp"
#include "standin_process.hpp"
#include "vm_host_support.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/procfs.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <vorn_proc_standin/launcher.hpp>
#include <vorn_test_support/root_test.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e = vorn_compute_server::testing;
namespace ts = kavrik::oci::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using vorn_proc_standin::VornProcStandin;
using namespace vorn_compute_server::testing::host;

namespace {

bool has_line(const json& logs, const std::string& line) {
  return logs.is_array() && std::find(logs.begin(), logs.end(), json(line)) != logs.end();
}

// A directory "<scratch>/wrappers" whose `kavrik` runs the real tool after
// waiting while `hold` exists (before every command, or, with `only`, before
// that command alone).
fs::path held_tool(const fs::path& scratch, const fs::path& hold, const std::string& only = "") {
  const fs::path wrappers = scratch / "wrappers";
  fs::create_directories(wrappers);
  const std::string wait = "while [ -e '" + hold.string() + "' ]; do sleep 0.05; done";
  write_script(wrappers / "kavrik", "#!/bin/sh\n" +
                                        (only.empty() ? wait : "if [ \"$1\" = " + only + " ]; then " + wait + "; fi") +
                                        "\nexec '" + e2e::kavrik_tool().string() + "' \"$@\"\n");
  return wrappers;
}

}  // namespace

// The monitor of a deploy job ends with the daemon that submitted it; the
// next daemon watches the job again and the VM ends up running under its
// hypervisor id, usable like any other.
TEST(RestartE2e, ADeployJobThatOutlivesItsDaemonIsFollowedToItsEnd) {
  VORN_SKIP_UNLESS_ROOT();
  on_vm_host("restart_e2e_job", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");

    const fs::path home = scratch / "home";
    // The job's tool waits while the hold file exists, so that the job is
    // still running when its daemon goes.
    const fs::path hold = scratch / "hold";
    auto knobs = slice_knobs();
    knobs["CH_STANDIN_OVALNET_IP"] = "fd00:76:6f72::42";
    auto jobs = job_path(scratch, home, knobs, held_tool(scratch, hold));

    std::ofstream(hold) << "";
    std::string sid, job;
    {
      auto d = start_daemon(home, jobs.daemon);
      ASSERT_TRUE(d.result("computeservice.node_register").is_object());
      json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
      ASSERT_TRUE(vm.is_object() && vm["job_id"].is_string()) << vm.dump();
      sid = vm["sid"];
      job = vm["job_id"];
      EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    }

    auto d = start_daemon(home, jobs.daemon);
    EXPECT_NE(d.stdout_text().find("Reconcile: resuming the deploy_vm monitor of job " + job + " for VM " + sid),
              std::string::npos)
        << d.stdout_text();
    fs::remove(hold);
    json vm = e2e::wait_for_vm_state(d, sid, kSecret, "running", nullptr, std::chrono::seconds(60));
    ASSERT_EQ(vm.value("state", ""), "running") << vm.dump() << "\n" << d.stdout_text() << jobs.pm->stderr_text();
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
    jobs.pm.reset();
  });
}

namespace {

// ---- the phases of a deployment and how each is made long enough to hit -------

// A phase, how the host is set up to make it long enough to hit, and how it
// is seen: by a line of the deployment's log, or by a holding of the kinds
// `view` that appears, its text beginning with `appears` and holding
// `appears_with`.
struct Phase {
  std::string name;
  std::map<std::string, std::string> knobs;  // for the stand-ins
  bool block_root = false;                   // no virtiofsd on the search path: a block-image root
  std::string slow_program;                  // the host program that lingers (see `StormHost`)
  std::string logged;
  unsigned view = 0;
  std::string appears, appears_with;

  [[nodiscard]] HostSetup setup() const { return {knobs, block_root, slow_program}; }
};

std::vector<Phase> phases() {
  return {
      // A large layer keeps the download and the extraction going for a while.
      {"pull", {}, false, "", "Downloading layer", 0, "", ""},
      // The root file system is unpacked next to the image's layers.
      {"extraction", {}, false, "", "Extracting layer", kImageEntries, "image entry ", "rootfs"},
      // The guest programs are staged, then written into the image being
      // built, which stays unfinished for a while.
      {"block build", {}, true, "debugfs", "Injected busybox", 0, "", ""},
      // The shared root's overlay (over its loop-mounted quota image) stays
      // a while before virtiofsd starts.
      {"storage", {}, false, "mount", "", kMounts, "mount ", "/merged"},
      // The new TAP device lingers unattached for a while.
      {"network", {}, false, "ip", "", kTapDevices, "network device tap-", ""},
      // The hypervisor never opens its API socket: the launch waits for it.
      {"launch", {{"CH_STANDIN_NO_SOCKET", "1"}}, false, "", "", kProcesses, "process cloud-hypervisor", ""},
      // No overlay address ever shows: the guest is probed again and again.
      {"probe", {}, false, "", "VM started", 0, "", ""},
  };
}

// The image of the storm: the small guest plus a large file.
std::string push_large_image(const ts::LocalRegistry& registry, const fs::path& work) {
  const fs::path tree = work / "tree";
  for (const char* d : {"bin", "etc", "root", "tmp", "opt"}) fs::create_directories(tree / d);
  ts::write_file(tree / "etc" / "hostname", "guest\n");
  ts::write_file(tree / "etc" / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
  ts::write_file(tree / "opt" / "payload", ts::random_bytes(std::size_t{96} << 20, 7));
  const fs::path layer = work / "layer.tar";
  ts::run_checked({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", tree.string(), "-cf", layer.string(), "."},
                  work / "tar.log");
  fs::remove_all(tree);
  ts::OciLayout layout(work / "layout");
  const auto image = layout.image("amd64", {ts::read_file(layer)});
  fs::remove(layer);
  layout.tags({{"1", image.digest, "application/vnd.oci.image.manifest.v1+json", image.size}});
  registry.push(layout.dir(), "1", "vorn/large:1");
  return registry.host() + "/vorn/large:1";
}

// the holdings of `home` before the deployment began.
bool wait_for_phase(const Phase& phase, const fs::path& home, const std::set<std::string>& before,
                    const std::function<std::string()>& log, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto appeared = [&] {
    for (const auto& h : host_holdings(home, phase.view)) {
      if (!before.count(h) && h.rfind(phase.appears, 0) == 0 && h.find(phase.appears_with) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (phase.view != 0 && appeared()) return true;
    if (!phase.logged.empty() && log().find(phase.logged) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The VMs of the VM manager in `home` named `name`, by their ids.
std::vector<std::string> vm_manager_vms_named(const fs::path& home, const std::string& name) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(home / "kavrik" / "vms", ec)) {
    const json state = json::parse(read_all(dir.path() / "state.json"), nullptr, false);
    if (state.is_object() && state.value("name", "") == name) out.push_back(dir.path().filename().string());
  }
  return out;
}

// The `kavrik` tool process a job of `home` runs for VM `sid`: named by the
// VM's id (its creation) or by the id of the VM made under it (its start).
std::optional<pid_t> kavrik_tool_of(const fs::path& home, const std::string& sid) {
  std::error_code ec;
  const fs::path tool = fs::canonical(e2e::kavrik_tool(), ec);
  const fs::path cwd = fs::canonical(home, ec);
  std::vector<std::string> names = vm_manager_vms_named(home, sid);
  names.push_back(sid);
  for (const auto& p : processes()) {
    const fs::path proc = fs::path("/proc") / std::to_string(p.pid);
    if (fs::read_symlink(proc / "exe", ec) != tool || ec) continue;
    if (fs::read_symlink(proc / "cwd", ec) != cwd || ec) continue;
    for (const auto& name : names) {
      if (std::find(p.argv.begin(), p.argv.end(), name) != p.argv.end()) return p.pid;
    }
  }
  return std::nullopt;
}

std::string job_stderr(const std::string& socket, std::int64_t job) {
  auto lines = vorn_compute_server::cloud::vorn_proc_job_logs(socket, job, 1000);
  std::string out;
  if (!lines) return out;
  for (const auto& l : *lines) {
    if (l.stream == "stderr" && l.line) out += *l.line + "\n";
  }
  return out;
}

struct StormFigures {
  std::map<std::string, int> kills;                // per phase, the kills made while the phase was seen
  std::vector<std::string> missed;                 // phases not reached in time
  std::set<std::string> after_restart, after_all;  // leftovers
};

// After the storm on `host`: a restart releases what the failed deployments
// held; deleting every VM leaves nothing at all.
void settle(StormHost& host, StormFigures& figures, const std::string& path_name) {
  host.wait_for_lingering_programs();
  auto d = start_daemon(host.home(), host.options());
  // Start-up settles the records beside serving: what it releases goes a
  // moment after the daemon answers.
  figures.after_restart = host_holdings(host.home(), kHostResources);
  for (int i = 0; i < 1500 && !figures.after_restart.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    figures.after_restart = host_holdings(host.home(), kHostResources);
  }
  EXPECT_TRUE(figures.after_restart.empty())
      << path_name << ": held after the restart:" << joined(figures.after_restart) << "\n"
      << d.stdout_text();
  const json vms = d.result("computeservice.list_vms", {{"secret", kSecret}});
  ASSERT_TRUE(vms.is_array()) << vms.dump();
  for (const auto& vm : vms) {
    json reply;
    for (int i = 0; i < 1500; ++i) {
      reply = d.call("computeservice.delete_vm", vm_params(vm["sid"]));
      if (reply.dump().find("VM is being settled") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(reply["result"], true) << vm.dump() << " " << reply.dump();
  }
  const json slices = d.result("computeservice.list_slices");
  ASSERT_TRUE(slices.is_array()) << slices.dump();
  for (const auto& s : slices) {
    if (s.value("status", "") != "free") figures.after_all.insert("slice " + s.dump());
  }
  // A deletion may finish its driver work in the background.
  std::set<std::string> left = host_holdings(host.home());
  for (int i = 0; i < 1500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = host_holdings(host.home());
  }
  figures.after_all.insert(left.begin(), left.end());
  std::string contents;  // what a VM directory left behind still holds, to tell whose it is
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(host.home() / "kavrik" / "vms", ec)) {
    if (!dir.is_directory()) continue;
    contents += "\n  " + dir.path().filename().string() + ":";
    for (const auto& entry : fs::directory_iterator(dir.path(), ec)) contents += " " + entry.path().filename().string();
  }
  EXPECT_TRUE(figures.after_all.empty()) << path_name << ": left after deleting every VM:" << joined(figures.after_all)
                                         << "\nVM directories:" << contents << "\n"
                                         << d.stdout_text();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
}

void report(const std::string& path_name, const StormFigures& f) {
  std::string kills;
  for (const auto& [phase, n] : f.kills) kills += " " + phase + "=" + std::to_string(n);
  std::cout << "crash storm, " << path_name << " path: kills" << kills << "; leftovers after the restart "
            << f.after_restart.size() << ", after deleting every VM " << f.after_all.size() << std::endl;
  EXPECT_TRUE(f.missed.empty()) << path_name << ": phases not reached:"
                                << joined(std::set<std::string>(f.missed.begin(), f.missed.end()));
}

}  // namespace

// SIGKILL at every phase of a deployment, to the daemon that runs it in
// process and to the `kavrik` tool of the job that runs it, each followed by
// a restart; then nothing of the failed deployments may hold the host.
TEST(RestartE2e, CrashStormLeavesNothingBehind) {
  VORN_SKIP_UNLESS_ROOT();
  on_vm_host("restart_e2e_storm", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = push_large_image(registry, scratch / "image");
    const VirtiofsKernelConfig virtiofs(scratch);

    {
      // The daemon runs each deployment itself and is killed.
      StormHost host(scratch, "home-daemon", virtiofs.kernel());
      StormFigures figures;
      bool registered = false;
      for (const auto& phase : phases()) {
        auto d = start_daemon(host.home(), host.options(phase.setup()));
        if (!registered) {
          ASSERT_TRUE(d.result("computeservice.node_register").is_object());
        }
        registered = true;
        const auto before = host_holdings(host.home(), kEverything | kImageEntries);
        const json vm = d.result("computeservice.deploy_vm", deploy_params("storm", image));
        ASSERT_TRUE(vm.is_object()) << vm.dump();
        const bool seen = wait_for_phase(phase, host.home(), before, [&] { return d.stdout_text(); });
        d.signal_and_wait(SIGKILL);
        if (seen) {
          ++figures.kills[phase.name];
        } else {
          figures.missed.push_back(phase.name + ": " + d.stdout_text());
        }
      }
      settle(host, figures, "daemon");
      report("daemon", figures);
    }
    {
      // A process-manager job runs the `kavrik` tool, which is killed.
      StormHost host(scratch, "home-job", virtiofs.kernel());
      const fs::path socket = scratch / "pm.sock";
      StormFigures figures;
      bool registered = false;
      for (const auto& phase : phases()) {
        auto pm = VornProcStandin::start(socket, host.options(phase.setup()).env, host.home());
        ASSERT_TRUE(pm) << pm.error();
        auto d = start_daemon(host.home(), host.options(phase.setup(), {{"VORN_PROC_SOCKET", socket.string()},
                                                                        {"VORN_COMPUTE_JOB_POLL_MS", "50"}}));
        if (!registered) {
          ASSERT_TRUE(d.result("computeservice.node_register").is_object());
        }
        registered = true;
        const auto before = host_holdings(host.home(), kEverything | kImageEntries);
        const json vm = d.result("computeservice.deploy_vm", deploy_params("storm", image));
        ASSERT_TRUE(vm.is_object() && vm["job_id"].is_string()) << vm.dump();
        const std::string sid = vm["sid"];
        const std::int64_t job = std::stoll(vm["job_id"].get<std::string>());
        bool seen = wait_for_phase(phase, host.home(), before, [&] { return job_stderr(socket.string(), job); });
        const auto tool = kavrik_tool_of(host.home(), sid);
        seen = seen && tool && ::kill(*tool, SIGKILL) == 0;
        if (seen) {
          ++figures.kills[phase.name];
        } else {
          figures.missed.push_back(phase.name + ": " + job_stderr(socket.string(), job));
        }
        // The job fails with its tool, and its monitor marks the VM.
        const json failed = e2e::wait_for_vm_state(d, sid, kSecret, "error", nullptr, std::chrono::seconds(60));
        EXPECT_EQ(failed.value("state", ""), "error") << phase.name << " " << failed.dump();
        EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
      }
      settle(host, figures, "job");
      report("job", figures);
    }
  });
}

// The `kavrik` tool of a deploy job killed once the hypervisor runs: the
// job fails, and its monitor removes the VM the job made before it gives the
// slice back, so that nothing of it runs on a slice free for the next tenant.
TEST(RestartE2e, AFailedDeployJobLeavesNothingRunningOnItsFreedSlice) {
  VORN_SKIP_UNLESS_ROOT();
  on_vm_host("restart_e2e_tool_killed", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");
    const fs::path home = scratch / "home";
    // No overlay address ever shows, so the tool probes for a while after the start.
    auto jobs = job_path(scratch, home);
    auto d = start_daemon(home, jobs.daemon);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());

    const json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
    ASSERT_TRUE(vm.is_object() && vm["job_id"].is_string()) << vm.dump();
    const std::string sid = vm["sid"];
    const Phase launch{"launch", {}, false, "", "", kProcesses, "process cloud-hypervisor", ""};
    ASSERT_TRUE(wait_for_phase(launch, home, {}, [] { return std::string(); })) << jobs.pm->stderr_text();
    const auto tool = kavrik_tool_of(home, sid);
    ASSERT_TRUE(tool);
    ASSERT_EQ(::kill(*tool, SIGKILL), 0);

    const json failed = e2e::wait_for_vm_state(d, sid, kSecret, "error", nullptr, std::chrono::seconds(60));
    ASSERT_EQ(failed.value("state", ""), "error") << failed.dump();
    const auto slice_free = [&] {
      const json slices = d.result("computeservice.list_slices");
      return std::all_of(slices.begin(), slices.end(), [](const json& s) { return s.value("status", "") == "free"; });
    };
    for (int i = 0; i < 1500 && !slice_free(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(slice_free()) << d.result("computeservice.list_slices").dump() << "\n" << d.stdout_text();
    // Once the slice is free, nothing of the VM holds the host any more.
    const auto held = host_holdings(home, kHostResources | kVmDirectories);
    EXPECT_TRUE(held.empty()) << "held with the slice free:" << joined(held) << "\n" << d.stdout_text();
    EXPECT_NE(d.stdout_text().find("deploy_vm monitor: removing hypervisor VM "), std::string::npos) << d.stdout_text();

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    jobs.pm.reset();
  });
}

// A submission that is never answered, and whose job cannot be found by
// name either, falls back to the in-process deployment while the job runs
// the real tool: whichever comes first, one VM-manager VM of that name at
// most, and after the deletion nothing is left.
TEST(RestartE2e, AnUnansweredSubmissionNeverGivesTwoVms) {
  VORN_SKIP_UNLESS_ROOT();
  on_vm_host("restart_e2e_unanswered", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");
    const fs::path home = scratch / "home";
    auto jobs = job_path(scratch, home);
    auto d = start_daemon(home, jobs.daemon);
    ASSERT_TRUE(d.result("computeservice.node_register").is_object());

    // The job is made and runs, its submission is never answered, and the
    // look-up by name that follows fails.
    ASSERT_TRUE(jobs.pm->set_faults("create_accepted_hang", 1));
    // The answer comes once the submission's time limit (30 s) has passed.
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "computeservice.deploy_vm"},
                          {"params", deploy_params("web-1", image)}};
    const auto reply = e2e::unix_request(d.socket_path(), request.dump(), std::chrono::seconds(90));
    ASSERT_TRUE(reply) << reply.error();
    const json answer = json::parse(*reply, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("result") && answer["result"].is_object()) << *reply;
    const std::string sid = answer["result"]["sid"];
    ASSERT_TRUE(jobs.pm->set_faults(""));
    json last;
    for (int i = 0; i < 3000; ++i) {
      last = d.result("computeservice.get_vm", vm_params(sid));
      const std::string status = last.value("log_status", "");
      if (status == "completed" || status == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(last.value("log_status", "") == "completed" || last.value("log_status", "") == "failed")
        << last.dump() << "\n"
        << d.stdout_text();
    EXPECT_LE(vm_manager_vms_named(home, sid).size(), 1u) << d.stdout_text();

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    const auto held = wait_until_nothing_held(home);
    EXPECT_TRUE(held.empty()) << "left after the deletion:" << joined(held) << "\n" << d.stdout_text();
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    jobs.pm.reset();
  });
}

// The daemon ends while a deployment's submission is unanswered, but the
// process manager made the job, which runs the real tool: the next daemon
// finds the job by its name and follows it, so the VM it made is the
// record's, running on the record's slice.
TEST(RestartE2e, ARestartWhileASubmissionIsUnansweredFollowsItsJob) {
  VORN_SKIP_UNLESS_ROOT();
  on_vm_host("restart_e2e_unanswered_restart", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");
    const fs::path home = scratch / "home";
    const fs::path socket = scratch / "pm.sock";
    auto jobs = job_path(scratch, home);
    {
      auto d = start_daemon(home, jobs.daemon);
      ASSERT_TRUE(d.result("computeservice.node_register").is_object());
      ASSERT_TRUE(jobs.pm->set_faults("create_accepted_hang"));
      const json request = {{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "computeservice.deploy_vm"},
                            {"params", deploy_params("web-1", image)}};
      auto pending = std::async(std::launch::async, [path = d.socket_path(), line = request.dump()] {
        return e2e::unix_request(path, line, std::chrono::seconds(60));
      });
      bool made = false;
      for (int i = 0; i < 1500 && !made; ++i) {
        auto listed = vorn_compute_server::cloud::list_jobs_blocking(socket.string());
        made = listed && !listed->empty();
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(made);
      d.signal_and_wait(SIGKILL);
      (void)pending.get();
    }
    ASSERT_TRUE(jobs.pm->set_faults(""));

    auto d = start_daemon(home, jobs.daemon);
    const json vms = d.result("computeservice.list_vms", {{"secret", kSecret}});
    ASSERT_TRUE(vms.is_array() && vms.size() == 1u) << vms.dump();
    const std::string sid = vms[0]["sid"];
    const json vm = e2e::wait_for_vm_state(d, sid, kSecret, "running", nullptr, std::chrono::seconds(60));
    ASSERT_EQ(vm.value("state", ""), "running") << vm.dump() << "\n" << d.stdout_text();
    EXPECT_TRUE(std::regex_match(vm.value("hypervisor_id", ""), std::regex("[0-9a-f]{12}"))) << vm.dump();
    EXPECT_NE(d.stdout_text().find("of VM " + sid + " by name"), std::string::npos) << d.stdout_text();
    const json slices = d.result("computeservice.list_slices");
    EXPECT_EQ(std::count_if(slices.begin(), slices.end(), [&](const json& s) { return s.value("vm_sid", "") == sid; }),
              1)
        << slices.dump();
    EXPECT_EQ(vm_manager_vms_named(home, sid).size(), 1u);

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    const auto held = wait_until_nothing_held(home);
    EXPECT_TRUE(held.empty()) << "left after the deletion:" << joined(held) << "\n" << d.stdout_text();
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    jobs.pm.reset();
  });
}

namespace {

// The status that VM `hid`'s state file in `home` gives, or "" while it
// cannot be read.
std::string vm_manager_status(const fs::path& home, const std::string& hid) {
  const json state = json::parse(read_all(home / "kavrik" / "vms" / hid / "state.json"), nullptr, false);
  return state.is_object() ? state.value("status", "") : std::string();
}

// When VM `hid`'s last start began, as its state file in `home` says ("" while
// it cannot be read).
std::string vm_manager_started_at(const fs::path& home, const std::string& hid) {
  const json state = json::parse(read_all(home / "kavrik" / "vms" / hid / "state.json"), nullptr, false);
  return state.is_object() ? state.value("started_at", "") : std::string();
}

}  // namespace

// A restart job cut by the daemon's end between its `kavrik stop` and its
// `kavrik start`, with a stop accepted behind it before the job's id was
// stored: the next daemon finds the job by its name and follows it rather
// than settle the VM as stopped, so the VM the job starts again runs on the
// record's slice; then the stop the client was answered `stopping` for
// runs, and the record ends as the VM is.
TEST(RestartE2e, ARestartJobCutBetweenItsCommandsKeepsItsVmsSlices) {
  VORN_SKIP_UNLESS_ROOT();
  on_vm_host("restart_e2e_power_job", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");
    const fs::path home = scratch / "home";
    // A job's `kavrik start` waits while the hold file exists.
    const fs::path hold = scratch / "hold";
    auto jobs = job_path(scratch, home, slice_knobs(), held_tool(scratch, hold, "start"));
    const auto& options = jobs.daemon;

    std::string sid, hid;
    {
      auto d = start_daemon(home, options);
      ASSERT_TRUE(d.result("computeservice.node_register").is_object());
      json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
      ASSERT_TRUE(vm.is_object()) << vm.dump();
      sid = vm["sid"];
      vm = e2e::wait_for_vm_state(d, sid, kSecret, "running", nullptr, std::chrono::seconds(60));
      ASSERT_EQ(vm.value("state", ""), "running") << vm.dump() << "\n" << d.stdout_text();
      hid = vm.value("hypervisor_id", "");

      // The restart's submission stays unanswered, so its record never
      // learns the job, which stops the VM and waits before its start.
      std::ofstream(hold) << "";
      ASSERT_TRUE(jobs.pm->set_faults("create_accepted_hang"));
      const json request = {
          {"jsonrpc", "2.0"}, {"id", 1}, {"method", "computeservice.restart_vm"}, {"params", vm_params(sid)}};
      auto pending = std::async(std::launch::async, [path = d.socket_path(), line = request.dump()] {
        return e2e::unix_request(path, line, std::chrono::seconds(60));
      });
      ASSERT_TRUE(e2e::eventually([&] { return vm_manager_status(home, hid) == "stopped"; }, std::chrono::seconds(60)))
          << d.stdout_text();
      const json stopping = d.result("computeservice.stop_vm", vm_params(sid));
      ASSERT_EQ(stopping.value("state", ""), "stopping") << stopping.dump();
      d.signal_and_wait(SIGKILL);
      (void)pending.get();
    }
    ASSERT_TRUE(jobs.pm->set_faults(""));

    auto d = start_daemon(home, options);
    const auto slice_bound = [&] {
      const json slices = d.result("computeservice.list_slices");
      return std::count_if(slices.begin(), slices.end(), [&](const json& s) {
               return s.value("vm_sid", "") == sid && s.value("status", "") != "free";
             }) == 1;
    };
    const std::string found = "(restart_vm_" + sid + ") of VM " + sid + " by name";
    ASSERT_TRUE(
        e2e::eventually([&] { return d.stdout_text().find(found) != std::string::npos; }, std::chrono::seconds(60)))
        << d.stdout_text();
    EXPECT_TRUE(slice_bound()) << d.result("computeservice.list_slices").dump() << "\n" << d.stdout_text();

    // The job's start runs; the stop behind it may follow at once, so the
    // start is seen by the time it stored rather than by a running state.
    const std::string started_before = vm_manager_started_at(home, hid);
    fs::remove(hold);
    ASSERT_TRUE(
        e2e::eventually([&] { return vm_manager_started_at(home, hid) != started_before; }, std::chrono::seconds(60)))
        << d.stdout_text();
    const std::string stop_runs = "stop_vm: VM " + sid + " holds request";
    ASSERT_TRUE(
        e2e::eventually([&] { return d.stdout_text().find(stop_runs) != std::string::npos; }, std::chrono::seconds(60)))
        << d.stdout_text();
    const json vm = e2e::wait_for_vm_state(d, sid, kSecret, "stopped", nullptr, std::chrono::seconds(60));
    EXPECT_EQ(vm.value("state", ""), "stopped") << vm.dump() << "\n" << d.stdout_text();
    EXPECT_EQ(vm_manager_status(home, hid), "stopped");
    EXPECT_TRUE(slice_bound()) << d.result("computeservice.list_slices").dump() << "\n" << d.stdout_text();

    EXPECT_EQ(d.result("computeservice.delete_vm", vm_params(sid)), true);
    const auto held = wait_until_nothing_held(home);
    EXPECT_TRUE(held.empty()) << "left after the deletion:" << joined(held) << "\n" << d.stdout_text();
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    jobs.pm.reset();
  });
}
