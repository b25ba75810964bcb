// Deploy, start, stop and restart through the process-manager stand-in, and
// the job monitor that follows each job. The job scripts run a small `kavrik`
// script of the test's own (first on the stand-in's PATH) that records its
// arguments, waits while a "hold" file exists (or "hold-<subcommand>") and fails with colourful
// standard error while a "fail" file exists (one test runs the real tool
// instead); the guest commands of the monitor reach the `kavrik` stand-in of
// the fixture.
#include "lifecycle_fixture.hpp"
#include "scripted_unix_server.hpp"
#include "vorn_compute_server/cloud/lifecycle/delete.hpp"
#include "vorn_compute_server/cloud/lifecycle/deploy.hpp"
#include "post_start.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"

#include <kavrik/oci/cache.hpp>
#include <kavrik/oci/image_ref.hpp>
#include <kavrik/utils/file_lock.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/resolve_image.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/cancel.hpp>
#include <vorn_common/process.hpp>
#include <vorn_compute_server/cloud/hypervisor/drel_driver.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <vorn_proc_sdk/records.hpp>
#include <vorn_proc_standin/launcher.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorn_proc_sdk::JobLogLine;
using vorn_proc_standin::VornProcStandin;

TEST(JobPhaseText, ExactReading) {
  const std::vector<std::pair<std::optional<std::string>, JobPhase>> cases = {
      {"pending", JobPhase::Pending},     {"waiting", JobPhase::Waiting},     {"running", JobPhase::Running},
      {"retrying", JobPhase::Retrying},   {"succeeded", JobPhase::Succeeded}, {"failed", JobPhase::Failed},
      {"cancelled", JobPhase::Cancelled}, {"Succeeded", JobPhase::Unknown},   {"done", JobPhase::Unknown},
      {std::nullopt, JobPhase::Unknown},
  };
  for (const auto& [text, phase] : cases) EXPECT_EQ(parse_job_phase(text), phase) << text.value_or("<none>");
  EXPECT_EQ(job_phase_name(JobPhase::Unknown), "Unknown");
  EXPECT_EQ(job_phase_name(JobPhase::Retrying), "Retrying");
}

JobLogLine log_line(std::optional<std::string> stream, std::optional<std::string> line) {
  return JobLogLine{std::move(line), std::move(stream), 1};
}

TEST(FailedJobExcerpt, LastThreeStderrLinesCleaned) {
  struct Case {
    std::vector<JobLogLine> lines;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{log_line("stderr", "e1"), log_line("stdout", "o1"), log_line("stderr", "e2"), log_line("stderr", "e3"),
        log_line("stdout", "o2"), log_line("stderr", "e4"), log_line("stderr", "e5")},
       {"e3", "e4", "e5"}},
      {{log_line("stderr", "\x1b[31mboom\x1b[0m")}, {"boom"}},
      {{log_line("stderr", "\x1b[1m\x1b[0m")}, {""}},
      {{log_line("stderr", "  \t "), log_line("stderr", std::nullopt), log_line(std::nullopt, "x")}, {}},
      {{log_line("stderr", " left \x1b[12;3"), log_line("STDERR", "caps")}, {"left"}},
      {{log_line("stderr", "caf\xc3\xa9 \x1b[2K ok ")}, {"caf\xc3\xa9  ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_excerpt(c.lines), c.want);
}

class JobPathTest : public testing::LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    scripts_ = dir_ / "job-bin";
    fs::create_directories(scripts_);
    const fs::path tool = scripts_ / "kavrik";
    std::ofstream(tool) << "#!/bin/sh\n"
                           "d='"
                        << scripts_.string()
                        << "'\n"
                           "echo \"$*\" >> \"$d/calls\"\n"
                           // A run that begins while another runs is noted.
                           "if [ -e \"$d/busy\" ]; then echo \"$*\" >> \"$d/overlaps\"; fi\n"
                           ": > \"$d/busy\"\n"
                           "while [ -e \"$d/hold\" ]; do sleep 0.01; done\n"
                           "while [ -e \"$d/hold-$1\" ]; do sleep 0.01; done\n"
                           "rm -f \"$d/busy\"\n"
                           "if [ -e \"$d/fail\" ]; then\n"
                           "  echo 'pulling layers'\n"
                           "  for l in one two three four; do printf '\\033[31merror %s\\033[0m\\n' $l >&2; done\n"
                           "  printf '   \\n' >&2\n"
                           "  exit 3\n"
                           "fi\n"
                           // A creation prints its VM's id, as the tool does.
                           "if [ \"$1\" = create ]; then echo \"hv-$3\"; fi\n";
    fs::permissions(tool, fs::perms::owner_all);
    socket_ = (dir_ / "pm.sock").string();
  }

  void TearDown() override {
    fs::remove(scripts_ / "hold");
    LifecycleFixture::TearDown();
    pm_.reset();
  }

  // The process manager on the handler's socket; `extra` joins its knobs.
  // Its jobs find `kavrik` in `tools` (the recording script by default).
  void start_pm(VornProcStandin::Env extra = {}, const fs::path& tools = {}) {
    const char* path = std::getenv("PATH");
    extra["PATH"] = (tools.empty() ? scripts_ : tools).string() + ":" + (path ? path : "/usr/bin:/bin");
    auto pm = VornProcStandin::start(socket_, extra);
    ASSERT_TRUE(pm) << pm.error();
    pm_ = std::move(*pm);
    use_process_manager(socket_);
  }
  // The process manager, whose jobs run the real tool on the VM-manager home
  // `kavrik_home` once the test lets them (no "hold" file).
  void start_pm_with_the_real_tool(const fs::path& kavrik_home) {
    const fs::path tools = dir_ / "real-tool";
    fs::create_directories(tools);
    std::ofstream(tools / "kavrik") << "#!/bin/sh\nwhile [ -e '" << (scripts_ / "hold").string()
                                    << "' ]; do sleep 0.01; done\nexec '" << KAVRIK_TOOL_DIR << "/kavrik' \"$@\"\n";
    fs::permissions(tools / "kavrik", fs::perms::owner_all);
    start_pm({{"KAVRIK_HOME", kavrik_home.string()}}, tools);
  }

  void hold() { std::ofstream(scripts_ / "hold") << ""; }
  // A deployment with the default parameters whose job script is held.
  struct HeldDeploy {
    std::string sid;
    std::string job;
  };
  HeldDeploy deploy_held() {
    hold();
    const json answer = call_ok("computeservice.deploy_vm", deploy_params());
    return {answer["sid"], answer["job_id"]};
  }
  void release() { fs::remove(scripts_ / "hold"); }
  void fail_scripts() { std::ofstream(scripts_ / "fail") << ""; }
  std::vector<std::string> script_calls() {
    std::vector<std::string> out;
    std::ifstream in(scripts_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  bool reaches(const std::string& sid, VmState state, const std::string& log_status) {
    return eventually([&] {
      auto vm = stored_vm(sid);
      return vm.state == state && vm.log_status == log_status && !vm.job_id;
    });
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  json jobs_text(const std::string& method, const json& params = json::object()) {
    auto text = call_ok(method, params);
    EXPECT_TRUE(text.is_string()) << text.dump();
    return text.is_string() ? json::parse(text.get<std::string>()) : json();
  }

  fs::path scripts_;
  std::string socket_;
  std::unique_ptr<VornProcStandin> pm_;
};

TEST_F(JobPathTest, DeployStopStartRestartRunAsJobs) {
  ASSERT_NO_FATAL_FAILURE(start_pm({{"VORN_PROC_STANDIN_FIRST_ID", "4294967297"}}));
  register_node(2);
  hold();
  const json answer = call_ok("computeservice.deploy_vm", deploy_params("web-1", 2, {"ssh-ed25519 AAAA k"}));
  const std::string sid = answer["sid"];
  EXPECT_EQ(answer["job_id"], "4294967297");
  EXPECT_TRUE(!answer.contains("secret") || answer["secret"].is_null() || answer["secret"] == "") << answer.dump();
  EXPECT_EQ(answer["state"], "provisioning");
  EXPECT_EQ(answer["log_status"], "running");
  const std::vector<std::string> first = answer["logs"];
  ASSERT_EQ(first.size(), 7u) << answer.dump();
  EXPECT_EQ(first[5], "Pulling VM image: ubuntu-24.04:latest");
  EXPECT_EQ(first[6], "Provisioning via vorn_proc job 4294967297");
  EXPECT_TRUE(logs_.contains("deploy_vm: VM " + sid + " provisioning via vorn_proc job 4294967297 (deploy_vm_" + sid +
                             ") with 2 slices"));

  // No overlay address: the health check then probes nothing on the host's network.
  driver_->set_external(sid, ExternalVm{"hv-" + sid, "running", std::nullopt});
  driver_->set_status("hv-" + sid, "stopped");
  release();
  ASSERT_TRUE(reaches(sid, VmState::Running, "completed")) << json(stored_vm(sid).logs).dump();
  Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.hypervisor_id, "hv-" + sid);
  EXPECT_FALSE(vm.ovalnet_ip);
  EXPECT_EQ(vm.secret, "s3cret");
  const std::vector<std::string> tail(vm.logs.begin() + 7, vm.logs.end());
  const std::vector<std::string> want = {"Resolving hypervisor container...",
                                         "Container hv-" + sid + " (status: running)",
                                         "Detecting Ovalnet IP...",
                                         "Ovalnet IP not available yet \u2014 may take a moment after boot",
                                         "Hostname set: web-1",
                                         "Injecting 1 SSH key(s)...",
                                         "Injected 1 SSH key(s) into /root/.ssh/authorized_keys",
                                         "Running health check...",
                                         "Health: No Ovalnet IP ... skipping health check | Exec (vsock): OK",
                                         "deploy_vm completed successfully"};
  EXPECT_EQ(tail, want);
  EXPECT_EQ(driver_->calls_of("get_ovalnet_ip").size(), 1u);
  ASSERT_FALSE(script_calls().empty());
  EXPECT_EQ(script_calls()[0], "create --name " + sid + " --cpus 2 --memory 8192 --storage-quota 100G --disk-size " +
                                   "100G --made-by vorn_compute_server -- ubuntu-24.04:latest");
  EXPECT_EQ(script_calls()[1], "start --id -- hv-" + sid);

  // Power operations go through jobs named by operation and VM.
  const json params = {{"sid", sid}, {"secret", "s3cret"}};
  struct Step {
    std::string method, answered;
    VmState final_state;
    std::vector<std::string> script;
    std::string done_line;
  };
  const std::vector<Step> steps = {
      {"stop_vm",
       "stopping",
       VmState::Stopped,
       {"stop --id --if-needed -- hv-" + sid},
       "stop_vm completed successfully"},
      {"start_vm",
       "starting",
       VmState::Running,
       {"start --id --if-needed -- hv-" + sid},
       "start_vm completed successfully"},
      {"restart_vm",
       "restarting",
       VmState::Running,
       {"stop --id -- hv-" + sid, "start --id -- hv-" + sid},
       "restart_vm completed successfully"},
  };
  for (const auto& step : steps) {
    const std::size_t calls_before = script_calls().size();
    hold();
    const json a = call_ok("computeservice." + step.method, params);
    EXPECT_EQ(a["state"], step.answered) << step.method;
    EXPECT_TRUE(a["job_id"].is_string()) << a.dump();
    EXPECT_TRUE(!a.contains("secret") || a["secret"].is_null() || a["secret"] == "") << a.dump();
    // What the job's tool leaves the VM as, which the record settles on.
    driver_->set_status("hv-" + sid, step.final_state == VmState::Running ? "running" : "stopped");
    release();
    ASSERT_TRUE(reaches(sid, step.final_state, "completed")) << step.method;
    const auto calls = script_calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end()),
              step.script);
    EXPECT_EQ(stored_vm(sid).logs.back(), step.done_line);
  }
  // The stop left the address and id as they were: no lookups for it.
  EXPECT_TRUE(driver_->calls_of("resolve_external_vm").size() == 1u);

  const json jobs = jobs_text("computeservice.list_jobs");
  ASSERT_EQ(jobs.size(), 4u) << jobs.dump();
  EXPECT_EQ(jobs[0]["name"], "deploy_vm_" + sid);
  EXPECT_EQ(jobs[1]["name"], "stop_vm_" + sid);
  EXPECT_EQ(jobs[2]["name"], "start_vm_" + sid);
  EXPECT_EQ(jobs[3]["name"], "restart_vm_" + sid);
  EXPECT_EQ(jobs[0]["phase"], "succeeded");
  EXPECT_EQ(jobs[0]["id"], 4294967297);
}

// The first section of a deployment's VM log, written with the record and
// the job id, shows in the daemon's log as the VM-log functions write it.
TEST_F(JobPathTest, DeploymentLogLinesReachTheDaemonLog) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  const auto [sid, job] = deploy_held();
  const auto want = first_section_notes(
      sid, slices[0], {"Pulling VM image: ubuntu-24.04:latest", "Provisioning via vorn_proc job " + job});
  EXPECT_EQ(vm_log_notes(sid), want);
  EXPECT_EQ(stored_vm(sid).logs.size(), want.size());
}

// A guest that answers each probe of the health check (the exec probe's
// error output, ping's error text, the SSH banner) with line ends, terminal
// controls and a line shaped like the daemon's own: the "Health" entry that
// clients read holds every answer escaped, on one line.
TEST_F(JobPathTest, TheHealthEntryHoldsTheGuestsAnswersEscaped) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  register_node(1);
  const std::string forged = "2030-01-01T00:00:00.000000Z ERROR vorn_compute_server::daemon: forged";
  const fs::path answer = dir_ / "guest-answer";
  std::ofstream(answer, std::ios::binary) << "a\x1b[2J\x07\r\n"
                                          << forged << "\xc2\x9b"
                                          << "31mb";
  const std::string escaped = "a\\x1b[2J\\x07\\r\\n" + forged + "\\u{9b}31mb";
  kavrik_.env().set("KAVRIK_STANDIN_EXEC_EXIT", "1");
  kavrik_.env().set("KAVRIK_STANDIN_EXEC_STDERR_FILE", answer.string());
  kavrik_.write_tool("ping", "cat '" + answer.string() + "' >&2\nexit 1\n");
  kavrik_.env().prepend_path(kavrik_.write_tool("nc", "printf 'SSH-2.0-x\\033]0;t\\007\\r\\302\\233y\\r\\n'\n"));

  const auto [sid, job] = deploy_held();
  driver_->set_external(sid, ExternalVm{"hv-" + sid, "running", std::string("fd00:e5c::7")});
  release();
  ASSERT_TRUE(reaches(sid, VmState::Running, "completed")) << json(stored_vm(sid).logs).dump();

  const std::string want = "Health: Ping fd00:e5c::7: FAILED (" + escaped +
                           ") | SSH port 22: OK (SSH-2.0-x\\x1b]0;t\\x07\\r\\u{9b}y) | Exec (vsock): FAILED (" +
                           escaped + ")";
  const auto shaped_like_a_log_line = [](std::string_view piece) {
    const std::string_view shape = "dddd-dd-ddT";
    if (piece.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = piece[i] >= '0' && piece[i] <= '9';
      if (shape[i] == 'd' ? !digit : piece[i] != shape[i]) return false;
    }
    return true;
  };
  const json vm = call_ok("computeservice.get_vm", {{"sid", sid}, {"secret", "s3cret"}});
  const json deployment = call_ok("computeservice.get_deployment_logs", {{"deployment_id", sid}});
  for (const json& lines : {vm["logs"], deployment["lines"]}) {
    ASSERT_TRUE(lines.is_array()) << lines.dump();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << lines.dump();
    for (const std::string entry : lines) {
      EXPECT_EQ(entry.find_first_of("\n\r\x1b\x07"), std::string::npos) << entry;
      EXPECT_EQ(entry.find("\xc2\x9b"), std::string::npos) << entry;
      std::size_t from = 0;
      for (std::size_t end; (end = entry.find_first_of("\n\r", from)) != std::string::npos; from = end + 1) {
        EXPECT_FALSE(shaped_like_a_log_line(std::string_view(entry).substr(from, end - from))) << entry;
      }
      EXPECT_FALSE(shaped_like_a_log_line(std::string_view(entry).substr(from))) << entry;
    }
  }
}

TEST_F(JobPathTest, FailingDeployJobMarksErrorQuotesStderrAndFreesSlices) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(3);
  fail_scripts();
  const json answer = call_ok("computeservice.deploy_vm", deploy_params("web-1", 2));
  const std::string sid = answer["sid"];
  ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
  const Vm vm = stored_vm(sid);
  const std::vector<std::string> tail(vm.logs.end() - 4, vm.logs.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"ERROR: exit status 3", "  > error two", "  > error three", "  > error four"}));
  EXPECT_FALSE(vm.hypervisor_id);
  ASSERT_TRUE(eventually([&] {
    return stored_slice(slices[0]).status == SliceStatus::Free && stored_slice(slices[1]).status == SliceStatus::Free;
  }));
  EXPECT_FALSE(stored_slice(slices[0]).vm_sid);
  EXPECT_TRUE(
      eventually([&] { return logs_.contains("deploy_vm monitor: slice " + slices[1] + " rolled back to Free"); }));
  EXPECT_EQ(stored_slice(slices[2]).status, SliceStatus::Free);
  EXPECT_TRUE(driver_->calls_of("resolve_external_vm").empty());

  // The job log of the failed job, through the compute service.
  const json lines =
      jobs_text("computeservice.job_logs", {{"proc_job_id", std::stoll(answer["job_id"].get<std::string>())}});
  ASSERT_EQ(lines.size(), 6u) << lines.dump();
  // The two streams are read apart, so only their count is certain.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& l) { return l["stream"] == "stdout"; }), 1);
}

// A deploy job whose tool died after the hypervisor started leaves the VM it
// made running: the monitor removes it before the slices go back, and keeps
// them bound while it cannot.
TEST_F(JobPathTest, AFailedDeployJobsVmIsRemovedBeforeItsSlicesAreFreed) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  fail_scripts();

  std::string sid = deploy_held().sid;
  const std::string made = "hv-" + sid;
  driver_->set_external(sid, ExternalVm{made, "running", std::nullopt, sid, std::string(kNodeVmMark)});
  driver_->close_gate("delete_vm");
  release();
  ASSERT_TRUE(driver_->wait_for_calls("delete_vm", 1));
  EXPECT_EQ(driver_->calls_of("delete_vm")[0].id, made);
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::InUse);  // not while it may still run
  driver_->open_gate("delete_vm");
  ASSERT_TRUE(eventually([&] { return stored_slice(slices[0]).status == SliceStatus::Free; }));
  EXPECT_EQ(stored_vm(sid).state, VmState::Error);
  EXPECT_TRUE(logs_.contains("deploy_vm monitor: removing hypervisor VM " + made +
                             " left by the failed deployment of VM " + sid));

  // A removal that fails keeps the slices bound.
  hold();
  sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  driver_->set_external(sid, ExternalVm{"hv-" + sid, "running", std::nullopt, sid, std::string(kNodeVmMark)});
  driver_->fail("delete_vm", "IO error: Device or resource busy");
  release();
  ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
  const std::string kept = "deploy_vm monitor: the slices of VM " + sid + " stay bound while its hypervisor VM may run";
  ASSERT_TRUE(eventually([&] { return logs_.contains(kept); }));
  wait_background_tasks();
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::InUse);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
}

TEST_F(JobPathTest, FailedStopJobLeavesSlicesAlone) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  const std::string sid = store_vm(VmState::Running, std::string("hv"));
  bind(slices[0], sid);
  fail_scripts();
  const json a = call_ok("computeservice.stop_vm", {{"sid", sid}, {"secret", "s3cret"}});
  EXPECT_EQ(a["state"], "stopping");
  ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::InUse);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
}

// A job is over only when the process manager says so. While it cannot
// tell (it fails, closes the connection or answers with an error), however
// long that lasts, the record keeps naming the job in the state its request
// stored, the slice stays bound, and the monitor asks again; once it
// answers, the job's real end is what the record takes.
TEST_F(JobPathTest, AMonitorFollowsItsJobThroughPollsThatCannotTell) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  struct Case {
    const char* label;
    std::string fault;
    long fail_reads;
  };
  const Case cases[] = {
      {"reads answered 503", "", 1000},
      {"an error answer", "error", 0},
      {"closed connections", "close", 0},
  };
  const auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string hid = "hv" + std::to_string(i);
    const std::string sid = store_vm(VmState::Running, hid);
    bind(slices[i], sid);
    driver_->set_status(hid, "running");
    hold();
    const json answer = call_ok("computeservice.stop_vm", {{"sid", sid}, {"secret", "s3cret"}});
    ASSERT_EQ(answer["state"], "stopping");
    const std::string job = answer["job_id"];
    ASSERT_TRUE(pm_->set_faults(c.fault, c.fail_reads));
    const std::string eighth = "stop_vm monitor: failed to poll job " + job + " for VM " + sid + " (8 in a row)";
    ASSERT_TRUE(eventually([&] { return !logs_.starting_with(eighth).empty(); }));
    Vm vm = stored_vm(sid);
    EXPECT_EQ(vm.state, VmState::Stopping);
    EXPECT_EQ(vm.job_id, job);
    EXPECT_EQ(stored_slice(slices[i]).vm_sid, sid);
    // Said once per run of failures, in the daemon log and the VM's log.
    EXPECT_EQ(logs_.starting_with("stop_vm monitor: cannot tell the phase of job " + job).size(), 1u);
    EXPECT_EQ(std::count_if(vm.logs.begin(), vm.logs.end(),
                            [&](const std::string& l) { return l.starts_with("Waiting for vorn_proc job " + job); }),
              1);
    ASSERT_TRUE(pm_->set_faults(""));
    driver_->set_status(hid, "stopped");
    release();
    ASSERT_TRUE(reaches(sid, VmState::Stopped, "completed")) << json(stored_vm(sid).logs).dump();
    EXPECT_TRUE(logs_.contains("stop_vm monitor: vorn_proc answers for job " + job + " again"));
  }
}

// The process manager's word that it does not know the job (it was started
// again and lost its jobs, whose processes ended with it), or its socket
// gone (it ends its jobs when it stops), ends the job for the record: error,
// no job, and the state then settled from the VM.
TEST_F(JobPathTest, AJobTheProcessManagerDoesNotKnowEndsInError) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  struct Case {
    const char* label;
    bool stop_pm;
    std::string line;  // after "ERROR: "; <id> stands for the job's id
  };
  const Case cases[] = {
      {"an unknown job", false, "vorn_proc does not know job <id>"},
      {"no process manager", true, "vorn_proc is not running (its socket is gone); job <id> ended with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sid = store_vm(VmState::Stopping, std::string("hv"));
    Vm vm = stored_vm(sid);
    vm.job_id = "99999";
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    driver_->set_status("hv", "running");
    if (c.stop_pm) pm_.reset();
    for (auto& m : interrupted_job_monitors(*handler_)) {
      if (m.vm_sid == sid) spawn_job_monitor(std::move(m));
    }
    ASSERT_TRUE(eventually([&] { return !stored_vm(sid).job_id; }));
    wait_background_tasks();
    const Vm after = stored_vm(sid);
    std::string line = c.line;
    line.replace(line.find("<id>"), 4, "99999");
    EXPECT_TRUE(has(after.logs, "ERROR: " + line)) << json(after.logs).dump();
    EXPECT_EQ(after.log_status, "failed");
    EXPECT_EQ(after.state, VmState::Running);
  }
}

TEST_F(JobPathTest, FailedPollsAreForgivenByOneGoodOne) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  const std::string sid = deploy_held().sid;
  ASSERT_TRUE(pm_->set_faults("", 4));
  ASSERT_TRUE(eventually([&] { return !logs_.starting_with("deploy_vm monitor: vorn_proc answers for job").empty(); }));
  // Still polling after the failures, at the poll interval again.
  ASSERT_TRUE(eventually([&] { return logs_.all().back().second.find("phase: Running") != std::string::npos; }));
  ASSERT_TRUE(pm_->set_faults("", 4));
  release();
  // The resolution fails with the scripted default, each time it is tried:
  // never running without a hypervisor id, the record says the node cannot
  // tell, and the slice stays with it.
  ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
  const Vm vm = stored_vm(sid);
  EXPECT_FALSE(vm.hypervisor_id);
  EXPECT_TRUE(has(vm.logs, "Could not find VM in hypervisor: resolve_external_vm not supported"));
  EXPECT_EQ(vm.logs.back(),
            "ERROR: Cannot tell whether the VM of this deployment runs: resolve_external_vm not supported. Its slices "
            "stay bound; delete this VM to remove it.");
  EXPECT_EQ(driver_->calls_of("resolve_external_vm").size(), 3u);
  EXPECT_TRUE(driver_->calls_of("get_ovalnet_ip").empty());
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
  EXPECT_EQ(logs_.starting_with("deploy_vm monitor: vorn_proc answers for job").size(), 2u);
}

// A deletion while the deployment's job may still make its VM keeps the
// record (marked deleted) and the slice; the job's end gives the slice back
// and drops the record. A deployment that then took the slice keeps it
// whatever late release of the deleted VM follows.
TEST_F(JobPathTest, AFailedJobAfterADeleteLeavesATakenSliceAlone) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  const HeldDeploy held = deploy_held();
  const std::string& sid = held.sid;
  const std::string& job = held.job;
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
  fail_scripts();
  release();
  // The job's end, which removes what it made, frees the slice and drops the record.
  ASSERT_TRUE(eventually([&] { return !vm_exists(sid); }));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  use_process_manager((dir_ / "no_pm.sock").string());
  const std::string other = call_ok("computeservice.deploy_vm", deploy_params("web-2"))["sid"];
  ASSERT_EQ(stored_slice(slices[0]).vm_sid, other);
  wait_background_tasks();
  lifecycle_detail::release_slices(*store_, sid, slices, "late");

  EXPECT_FALSE(logs_.starting_with("deploy_vm monitor: job " + job + " failed").empty());
  EXPECT_EQ(stored_vm(other).state, VmState::Running);
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::InUse);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, other);
  EXPECT_FALSE(logs_.contains("late: slice " + slices[0] + " rolled back to Free"));
}

TEST_F(JobPathTest, DeletedVmIsNotRecreatedAndItsHypervisorVmIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  const std::string sid = deploy_held().sid;
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  // Marked deleted: the job may still make its VM, which then goes with it.
  EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
  driver_->set_external(sid, ExternalVm{"hv-late", "running", std::nullopt, std::nullopt, std::string(kNodeVmMark)});
  release();
  ASSERT_TRUE(driver_->wait_for_calls("delete_vm", 1));
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(driver_->calls_of("delete_vm").back().id, "hv-late");
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
}

// While its deploy job may still make the VM, a VM without hypervisor id
// takes no power request (a stop used to turn it into a record the deletion
// no longer waited for, while the job went on to start a VM nobody owned);
// a deletion meanwhile waits for the job, whose VM then goes with the record.
TEST_F(JobPathTest, NoPowerRequestWhileTheDeployJobMayStillMakeTheVm) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(1);
  const HeldDeploy held = deploy_held();
  const json params = {{"sid", held.sid}, {"secret", "s3cret"}};
  const auto refuse_all = [&](const std::string& error) {
    const Vm before = stored_vm(held.sid);
    for (const std::string method : {"start_vm", "stop_vm", "restart_vm"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(call_error("computeservice." + method, params), error);
      EXPECT_EQ(stored_vm(held.sid), before);
    }
  };
  refuse_all("Invalid input: VM is being created");
  EXPECT_EQ(call_ok("computeservice.delete_vm", params), true);
  const Vm marked = stored_vm(held.sid);
  EXPECT_EQ(marked.state, VmState::Deleted);
  EXPECT_EQ(marked.job_id, held.job);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, held.sid);
  refuse_all("Invalid input: VM is being deleted");

  driver_->set_external(held.sid,
                        ExternalVm{"hv-late", "running", std::nullopt, std::nullopt, std::string(kNodeVmMark)});
  release();
  ASSERT_TRUE(driver_->wait_for_calls("delete_vm", 1));
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(held.sid));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  EXPECT_EQ(script_calls().size(), 2u);  // the deploy job's create and start alone
}

// The end of a start, stop or restart job is stored only while the record
// holds the state its request stored: neither a deletion's mark nor the
// state of a request that followed on the in-process path is overwritten.
TEST_F(JobPathTest, AJobsEndOverwritesNeitherADeletionNorANewerRequest) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(2);
  for (const bool deletion : {true, false}) {
    SCOPED_TRACE(deletion ? "a deletion's mark" : "an in-process start");
    use_process_manager(socket_);
    const std::string sid = store_vm(VmState::Running, std::string("hv"));
    bind(slices[deletion ? 0 : 1], sid);
    driver_->set_status("hv", "stopped");
    const json params = {{"sid", sid}, {"secret", "s3cret"}};
    std::ofstream(scripts_ / "hold-stop") << "";
    const std::string job = call_ok("computeservice.stop_vm", params)["job_id"];
    VmState meanwhile = VmState::Deleted;
    if (deletion) {
      Vm vm = stored_vm(sid);
      vm.state = VmState::Deleted;
      ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    } else {
      meanwhile = VmState::Starting;
      use_process_manager((dir_ / "no-pm.sock").string());
      driver_->close_gate("start_vm");
      EXPECT_EQ(call_ok("computeservice.start_vm", params)["state"], "starting");
      ASSERT_EQ(stored_vm(sid).job_id, job);  // kept on the in-process path
    }
    fs::remove(scripts_ / "hold-stop");
    const std::string not_stored = "stop_vm monitor: VM " + sid + " is " +
                                   (deletion ? std::string("Deleted") : std::string("Starting")) +
                                   " now; its outcome is not stored";
    ASSERT_TRUE(eventually([&] { return logs_.contains(not_stored) || stored_vm(sid).state != meanwhile; }));
    EXPECT_EQ(stored_vm(sid).state, meanwhile);
    driver_->open_gate("start_vm");
    wait_background_tasks();
    EXPECT_EQ(stored_vm(sid).state, deletion ? VmState::Deleted : VmState::Running);
  }
}

// Power requests that overlap run as one job at a time: the first one's job
// runs, the last request's waits behind it (those between are answered by
// one of the two), so no two of a VM's jobs ever run at once, the first
// job's end stores nothing that a later request replaced, and the VM ends
// as the last request asked, its record saying so.
TEST_F(JobPathTest, OverlappingPowerRequestsRunOneJobAtATimeAndTheLastWins) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(3);
  struct Case {
    std::vector<std::string> methods;
    VmState last;
  };
  const Case cases[] = {
      {{"restart_vm", "stop_vm", "restart_vm", "stop_vm"}, VmState::Stopped},
      {{"stop_vm", "restart_vm", "stop_vm", "restart_vm"}, VmState::Running},
      {{"restart_vm", "stop_vm", "start_vm"}, VmState::Running},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(json(c.methods).dump());
    const std::string sid = store_vm(VmState::Running, "hv-" + std::to_string(i));
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[i], sid);
    driver_->set_status("hv-" + std::to_string(i), "running");
    const json params = {{"sid", sid}, {"secret", "s3cret"}};
    hold();
    const json first = call_ok("computeservice." + c.methods.front(), params);
    EXPECT_TRUE(first["job_id"].is_string()) << first.dump();
    for (std::size_t k = 1; k < c.methods.size(); ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      call_ok("computeservice." + c.methods[k], params);
    }
    // What the last job's tool leaves the VM as.
    driver_->set_status("hv-" + std::to_string(i), c.last == VmState::Running ? "running" : "stopped");
    release();
    ASSERT_TRUE(reaches(sid, c.last, "completed")) << json(stored_vm(sid).logs).dump();
    wait_background_tasks();
    EXPECT_EQ(stored_vm(sid).state, c.last);
    EXPECT_EQ(stored_slice(slices[i]).vm_sid, sid);
    std::vector<std::string> names;
    for (const auto& job : jobs_text("computeservice.list_jobs")) {
      const std::string name = job["name"];
      if (!name.ends_with("_" + sid)) continue;
      names.push_back(name);
      EXPECT_EQ(job["phase"], "succeeded") << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{c.methods.front() + "_" + sid, c.methods.back() + "_" + sid}));
    EXPECT_FALSE(fs::exists(scripts_ / "overlaps")) << "a job ran beside another";
  }
}

// A job queued behind another that did its work already ends as asked: a
// start job behind a restart's (which brought the VM up) or behind a start's
// finds the VM running and succeeds, a stop behind a stop likewise; no job
// fails and no reader ever sees the record say error. The jobs run a tool
// that judges the VM as the real one does: a start of a running VM, or a
// stop of one that is not, fails unless asked `--if-needed`.
TEST_F(JobPathTest, AJobBehindAJobThatDidItsWorkSucceedsAndNothingSaysError) {
  const fs::path tools = dir_ / "judging-tool";
  fs::create_directories(tools);
  std::ofstream(tools / "kavrik")
      << "#!/bin/sh\nd='" << tools.string() << "'\nwhile [ -e '" << (scripts_ / "hold").string()
      << "' ]; do sleep 0.01; done\n"
         "cmd=$1; shift; needed=no\n"
         "while [ $# -gt 1 ]; do [ \"$1\" = --if-needed ] && needed=yes; shift; done\n"
         "state=$(cat \"$d/state-$1\")\n"
         "case $cmd in\n"
         "start) if [ \"$state\" = running ]; then\n"
         "  [ $needed = yes ] && exit 0; echo 'Error: VM is already running' >&2; exit 1; fi;;\n"
         "stop) if [ \"$state\" != running ]; then\n"
         "  [ $needed = yes ] && exit 0; echo 'Error: VM is not running' >&2; exit 1; fi;;\n"
         "esac\n"
         "if [ $cmd = start ]; then echo running; else echo stopped; fi > \"$d/state-$1\"\n";
  fs::permissions(tools / "kavrik", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(start_pm({}, tools));
  const auto slices = register_node(4);
  struct Case {
    std::vector<std::string> methods;
    std::string status;  // what the VM is at first
    VmState from, last;
  };
  const Case cases[] = {
      {{"restart_vm", "start_vm"}, "stopped", VmState::Stopped, VmState::Running},
      {{"restart_vm", "start_vm"}, "running", VmState::Running, VmState::Running},
      {{"start_vm", "start_vm"}, "stopped", VmState::Stopped, VmState::Running},
      {{"stop_vm", "stop_vm"}, "running", VmState::Running, VmState::Stopped},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(json(c.methods).dump() + " of a VM " + c.status);
    const std::string hid = "hv-" + std::to_string(i);
    std::ofstream(tools / ("state-" + hid)) << c.status << "\n";
    // What the daemon's driver reads once the jobs have ended.
    driver_->set_status(hid, c.last == VmState::Running ? "running" : "stopped");
    const std::string sid = store_vm(c.from, hid);
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[i], sid);
    std::atomic<bool> done{false}, saw_error{false};
    std::thread watcher([&] {
      while (!done) {
        const Vm now = stored_vm(sid);
        if (now.state == VmState::Error || now.log_status == "failed") saw_error = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const json params = {{"sid", sid}, {"secret", "s3cret"}};
    hold();
    EXPECT_TRUE(call_ok("computeservice." + c.methods[0], params)["job_id"].is_string());
    for (std::size_t k = 1; k < c.methods.size(); ++k) call_ok("computeservice." + c.methods[k], params);
    release();
    EXPECT_TRUE(reaches(sid, c.last, "completed")) << json(stored_vm(sid).logs).dump();
    wait_background_tasks();
    done = true;
    watcher.join();
    EXPECT_FALSE(saw_error) << json(stored_vm(sid).logs).dump();
    EXPECT_EQ(stored_vm(sid).state, c.last);
    for (const auto& job : jobs_text("computeservice.list_jobs")) {
      const std::string name = job["name"];
      if (name.ends_with("_" + sid)) {
        EXPECT_EQ(job["phase"], "succeeded") << name;
      }
    }
  }
}

// Once a start's job has ended, the record says what the VM is, whatever the
// job reported: a job that failed while the VM came up another way (an
// earlier start, an operator's tool) leaves a running VM, not an error.
TEST_F(JobPathTest, AStartJobsEndLeavesTheRecordSayingWhatTheVmIs) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const std::string sid = store_vm(VmState::Stopped, std::string("hv"));
  bind(register_node(1)[0], sid);
  driver_->set_status("hv", "stopped");
  std::ofstream(scripts_ / "hold-start") << "";
  EXPECT_EQ(call_ok("computeservice.start_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"], "starting");
  driver_->set_status("hv", "running");
  fail_scripts();
  fs::remove(scripts_ / "hold-start");
  ASSERT_TRUE(reaches(sid, VmState::Running, "failed")) << json(stored_vm(sid).logs).dump();
  // The line follows the write that the record shows.
  EXPECT_TRUE(eventually([&] { return logs_.contains("start_vm monitor: VM " + sid + " settled: Error -> Running"); }));
}

// A stop accepted while a start job's guest set-up runs is that stop: the
// start's end settles nothing over it (though its job id is not stored
// yet), and the stop's job runs once the set-up is over.
TEST_F(JobPathTest, AStopAcceptedDuringAStartsGuestSetUpIsNotOverwrittenAndRuns) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const std::string sid = store_vm(VmState::Stopped, std::string("hv"));
  bind(register_node(1)[0], sid);
  driver_->set_status("hv", "running");
  const fs::path hold_guest = dir_ / "hold-guest";
  const fs::path tool = dir_ / "held-guest-kavrik";
  std::ofstream(tool) << "#!/bin/sh\nwhile [ -e '" << hold_guest.string() << "' ]; do sleep 0.01; done\n";
  fs::permissions(tool, fs::perms::owner_all);
  std::ofstream(hold_guest) << "";
  handler_->guest.kavrik_program = tool.string();
  EXPECT_EQ(call_ok("computeservice.start_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"], "starting");
  ASSERT_TRUE(eventually([&] { return stored_vm(sid).state == VmState::Running; }));

  std::ofstream(scripts_ / "hold-stop") << "";
  EXPECT_EQ(call_ok("computeservice.stop_vm", {{"sid", sid}, {"secret", "s3cret"}})["state"], "stopping");
  fs::remove(hold_guest);
  ASSERT_TRUE(eventually([&] {
    const auto calls = script_calls();
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("stop"); });
  }));
  EXPECT_EQ(stored_vm(sid).state, VmState::Stopping);
  driver_->set_status("hv", "stopped");
  fs::remove(scripts_ / "hold-stop");
  ASSERT_TRUE(reaches(sid, VmState::Stopped, "completed")) << json(stored_vm(sid).logs).dump();
  EXPECT_TRUE(logs_.starting_with("start_vm monitor: VM " + sid + " settled: Stopping").empty());
}

// A request accepted behind a running job is the state it stored, and a
// kill of the daemon loses nothing of it: the record as the kill left it
// (the job named, or not yet), the job followed again at start-up, and once
// the job has ended its end stores nothing over that state and the request
// runs. The client answered `stopping` gets its stop.
TEST_F(JobPathTest, ARequestAcceptedBehindAJobRunsAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  struct Case {
    const char* label;
    std::string job_op;  // the job under way when the daemon was killed
    bool named;          // whether the record names it
    VmState stored;      // the later request's state
    std::string status;  // the VM's once the job has ended
    VmState expected;
    std::string call;  // the later request's first tool call
  };
  const Case cases[] = {
      {"a stop behind a named start", "start_vm", true, VmState::Stopping, "stopped", VmState::Stopped, "stop"},
      {"a stop behind an unnamed start", "start_vm", false, VmState::Stopping, "stopped", VmState::Stopped, "stop"},
      {"a restart behind a named stop", "stop_vm", true, VmState::Restarting, "running", VmState::Running, "stop"},
      {"a start behind an unnamed stop", "stop_vm", false, VmState::Starting, "running", VmState::Running, "start"},
  };
  const auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string hid = "hv" + std::to_string(i);
    const std::string sid = store_vm(c.stored, hid);
    bind(slices[i], sid);
    driver_->set_status(hid, c.job_op == "start_vm" ? "running" : "stopped");
    hold();
    auto made = vorn_proc_job_create(socket_, c.job_op + "_" + sid, "kavrik held " + hid);
    ASSERT_TRUE(made) << made.error().display();
    Vm vm = stored_vm(sid);
    vm.job_id = c.named ? std::optional<std::string>(std::to_string(*made)) : std::nullopt;
    vm.job_request = 1;
    vm.request = 2;
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));

    // Start-up: the named job's monitor is started again; an unnamed one is
    // looked up by its name.
    ASSERT_TRUE(reconcile(*handler_));
    for (auto& m : interrupted_job_monitors(*handler_)) {
      if (m.vm_sid == sid) spawn_job_monitor(std::move(m));
    }
    ASSERT_TRUE(eventually([&] { return stored_vm(sid).job_id == std::to_string(*made); }));
    release();
    ASSERT_TRUE(eventually([&] {
      const auto calls = script_calls();
      return std::any_of(calls.begin(), calls.end(),
                         [&](const std::string& l) { return l.starts_with(c.call + " ") && l.ends_with(hid); });
    })) << json(script_calls()).dump();
    driver_->set_status(hid, c.status);
    ASSERT_TRUE(reaches(sid, c.expected, "completed")) << json(stored_vm(sid).logs).dump();
    wait_background_tasks();
    EXPECT_EQ(stored_vm(sid).state, c.expected);
    EXPECT_TRUE(logs_.contains(std::string(c.stored == VmState::Stopping   ? "stop_vm"
                                           : c.stored == VmState::Starting ? "start_vm"
                                                                           : "restart_vm") +
                               ": VM " + sid + " holds request 2, which no task carries; carrying it out now"));
  }
}

// A failed job's end is one write: nobody reads the failed log beside a
// state that still says the job runs. The look is taken when the error line
// reaches the daemon log, which happens once it is stored.
TEST_F(JobPathTest, AFailedJobsEndIsStoredInOneWrite) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  register_node(1);
  const std::string sid = deploy_held().sid;
  fail_scripts();
  std::atomic<int> stage{0};  // 1: the error line was noted; 2: the test looked
  vorn_common::log::set_capture([&](vorn_common::log::Level, std::string_view, std::string_view message) {
    if (message.rfind("vm_log: [" + sid + "] ERROR: ", 0) != 0) return;
    stage = 1;
    for (int i = 0; i < 2000 && stage.load() != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  release();
  const bool noted = eventually([&] { return stage.load() == 1; });
  const Vm seen = stored_vm(sid);
  stage = 2;
  vorn_common::log::set_capture({});
  ASSERT_TRUE(noted);
  EXPECT_EQ(seen.state, VmState::Error);
  EXPECT_EQ(seen.log_status, "failed");
  EXPECT_FALSE(seen.job_id);
  EXPECT_EQ(seen.logs.back(), "  > error four");
}

// The VM left by a deployment deleted while its job ran is looked up by the
// VM's id, and the tool also answers for a VM whose id merely begins with it:
// only a VM of that very name is removed.
TEST_F(JobPathTest, ADeletedDeploymentRemovesOnlyTheVmOfItsOwnName) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  register_node(1);
  struct Case {
    const char* label;
    std::string id_after_sid;         // the found VM's id is the sid followed by this, or "other-vm"
    std::optional<std::string> name;  // as the tool reports it; "@" for the sid
    bool removed;
  };
  const Case cases[] = {
      {"its id begins with the sid, no name", "0a0b0c0d", std::nullopt, false},
      {"another name", "", std::string("stranger"), false},
      {"its own name", "", std::string("@"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sid = deploy_held().sid;
    // Marked deleted: the job's end looks the VM up.
    EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
    const std::string found = c.id_after_sid.empty() ? "other-vm-" + sid : sid + c.id_after_sid;
    driver_->set_external(
        sid, ExternalVm{found, "running", std::nullopt, c.name == "@" ? std::optional<std::string>(sid) : c.name,
                        std::string(kNodeVmMark)});
    const std::size_t lookups = driver_->calls_of("resolve_external_vm").size();
    release();
    ASSERT_TRUE(driver_->wait_for_calls("resolve_external_vm", lookups + 1));
    wait_background_tasks();
    const auto deletes = driver_->calls_of("delete_vm");
    EXPECT_EQ(std::count(deletes.begin(), deletes.end(), testing::ScriptedDriver::Call{"delete_vm", found}),
              c.removed ? 1 : 0);
    EXPECT_FALSE(vm_exists(sid));
  }
}

// A record that goes altogether while its deployment makes the VM (a damaged
// or hand-edited store; a deletion only marks it) says nothing of what is
// wanted: the VM made for it keeps running on its slice, named in an ERROR
// line, in process and through a job alike.
TEST_F(JobPathTest, AVmWhoseRecordVanishesDuringItsDeploymentKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  const auto slices = register_node(2);
  for (const bool job : {false, true}) {
    SCOPED_TRACE(job ? "job" : "in process");
    use_process_manager(job ? socket_ : (dir_ / "no_pm.sock").string());
    std::string sid;
    if (job) {
      sid = deploy_held().sid;
    } else {
      driver_->close_gate("create_vm");
      sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
      ASSERT_TRUE(driver_->wait_for_calls("create_vm", 1));
    }
    const std::string hid = (job ? "hv-job-" : "hv-") + sid;
    if (job) driver_->set_external(sid, ExternalVm{hid, "running", std::nullopt, sid, std::string(kNodeVmMark)});
    ASSERT_TRUE(wexo::db_delete_vm(*store_, sid));
    if (job) {
      release();
    } else {
      driver_->open_gate("create_vm");
    }
    const std::string named = std::string(job ? "deploy_vm monitor" : "deploy_vm background") + ": hypervisor VM " +
                              hid + " was made by this node for VM " + sid + ", whose record is gone";
    ASSERT_TRUE(eventually([&] { return !logs_.starting_with(named).empty(); }));
    wait_background_tasks();
    EXPECT_EQ(logs_.starting_with(named)[0].first, vorn_common::log::Level::Error);
    EXPECT_TRUE(driver_->calls_of("delete_vm").empty());
    EXPECT_EQ(std::count_if(slices.begin(), slices.end(),
                            [&](const std::string& id) {
                              const Slice slice = stored_slice(id);
                              return slice.vm_sid == sid && slice.status == SliceStatus::InUse;
                            }),
              1);
  }
}

// The jobs run the real tool: a value that looks like an option reaches it
// as a value, and the tool refuses it instead of taking it as an option.
TEST_F(JobPathTest, OptionLikeValuesFailTheirJobsInTheRealTool) {
  ASSERT_NO_FATAL_FAILURE(start_pm({{"KAVRIK_HOME", (dir_ / "kavrik-home").string()}}, KAVRIK_TOOL_DIR));
  register_node(1);
  const auto excerpt_has = [&](const std::string& sid, const std::string& text) {
    const auto logs = stored_vm(sid).logs;
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
      return line.rfind("  > ", 0) == 0 && line.find(text) != std::string::npos;
    });
  };

  // A hypervisor id a client stored: "--help" would print help and succeed.
  const std::string stored = store_vm(VmState::Stopped, std::string("--help"));
  bind(register_node(1)[0], stored);
  driver_->set_status("--help", "stopped");
  EXPECT_EQ(call_ok("computeservice.start_vm", {{"sid", stored}, {"secret", "s3cret"}})["state"], "starting");
  // The failed start leaves the VM stopped, and the record says so once the
  // job has ended; its log keeps the failure.
  ASSERT_TRUE(reaches(stored, VmState::Stopped, "failed")) << json(stored_vm(stored).logs).dump();
  EXPECT_TRUE(excerpt_has(stored, "'--help' is not a VM")) << json(stored_vm(stored).logs).dump();

  // An image reference that is an option of `create`.
  auto params = deploy_params();
  params["image"] = "--help";
  const std::string sid = call_ok("computeservice.deploy_vm", params)["sid"];
  ASSERT_TRUE(reaches(sid, VmState::Error, "failed")) << json(stored_vm(sid).logs).dump();
  EXPECT_TRUE(excerpt_has(sid, "'--help' is not an image reference")) << json(stored_vm(sid).logs).dump();
}

// A submission whose answer never came but whose job the process manager
// made is watched like an answered one: the VM is never created twice.
TEST_F(JobPathTest, AnUnansweredSubmissionWhoseJobExistsIsWatched) {
  ASSERT_NO_FATAL_FAILURE(start_pm({{"VORN_PROC_STANDIN_FAULT", "create_accepted_hang"}}));
  // The look-up by name after the hang shares this limit and must be answered.
  handler_->job_submit_limits.timeout = std::chrono::milliseconds(3000);
  register_node(1);
  hold();
  const json answer = call_ok("computeservice.deploy_vm", deploy_params());
  const std::string sid = answer["sid"];
  ASSERT_TRUE(answer.contains("job_id") && answer["job_id"].is_string()) << answer.dump();
  const std::string job = answer["job_id"];
  EXPECT_TRUE(!answer.contains("secret") || answer["secret"].is_null() || answer["secret"] == "") << answer.dump();
  EXPECT_EQ(answer["logs"].back(), "Provisioning via vorn_proc job " + job);
  EXPECT_TRUE(logs_.contains("deploy_vm: vorn_proc job.create for VM " + sid +
                             " was not answered in time; found its job " + job + " (deploy_vm_" + sid + ") by name"));
  driver_->set_external(sid, ExternalVm{"hv-" + sid, "running", std::nullopt});
  release();
  ASSERT_TRUE(reaches(sid, VmState::Running, "completed")) << json(stored_vm(sid).logs).dump();
  EXPECT_EQ(stored_vm(sid).hypervisor_id, "hv-" + sid);

  hold();
  const json stopping = call_ok("computeservice.stop_vm", {{"sid", sid}, {"secret", "s3cret"}});
  EXPECT_TRUE(stopping.contains("job_id") && stopping["job_id"].is_string()) << stopping.dump();
  release();
  ASSERT_TRUE(reaches(sid, VmState::Stopped, "completed"));
  // Only the jobs did the work.
  EXPECT_TRUE(driver_->calls_of("create_vm").empty());
  EXPECT_TRUE(driver_->calls_of("stop_vm").empty());
  EXPECT_EQ(script_calls(),
            (std::vector<std::string>{"create --name " + sid +
                                          " --cpus 1 --memory 4096 --storage-quota 50G --disk-size 50G "
                                          "--made-by vorn_compute_server -- ubuntu-24.04:latest",
                                      "start --id -- hv-" + sid, "stop --id --if-needed -- hv-" + sid}));
}

// A submission whose answer never came and whose job is not there falls
// back to the in-process task and warns that a job may still run; an older
// job of the same name is not taken for it.
TEST_F(JobPathTest, AnUnansweredSubmissionWithoutAJobRunsInProcess) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  register_node(1);
  const std::string stored = store_vm(VmState::Running, std::string("hv"));
  driver_->set_status("hv", "running");
  bind(register_node(1)[0], stored);
  call_ok("computeservice.restart_vm", {{"sid", stored}, {"secret", "s3cret"}});
  ASSERT_TRUE(reaches(stored, VmState::Running, "completed"));
  EXPECT_TRUE(driver_->calls_of("start_vm").empty());

  // Short only from here, where every submission hangs.
  handler_->job_submit_limits.timeout = std::chrono::milliseconds(1000);
  ASSERT_TRUE(pm_->set_faults("create_hang"));
  const json restarting = call_ok("computeservice.restart_vm", {{"sid", stored}, {"secret", "s3cret"}});
  EXPECT_EQ(restarting.value("secret", json()), "s3cret");
  ASSERT_TRUE(driver_->wait_for_calls("start_vm", 1));
  ASSERT_TRUE(reaches(stored, VmState::Running, "completed"));
  EXPECT_TRUE(logs_.contains("restart_vm: vorn_proc job creation failed, falling back to in-process task"));

  const json answer = call_ok("computeservice.deploy_vm", deploy_params());
  const std::string sid = answer["sid"];
  EXPECT_EQ(answer.value("secret", json()), "s3cret");
  ASSERT_TRUE(reaches(sid, VmState::Running, "completed"));
  EXPECT_EQ(stored_vm(sid).hypervisor_id, "hv-" + sid);
  EXPECT_FALSE(logs_
                   .starting_with("deploy_vm: vorn_proc job creation failed, falling back to in-process task: "
                                  "vorn_proc job.create failed: Timeout: ")
                   .empty());
  EXPECT_TRUE(logs_.contains("deploy_vm: the process manager answered without a job id; a job it created for VM " +
                             sid + " may still run"));
}

TEST_F(JobPathTest, FailedSubmissionRunsInProcess) {
  register_node(2);
  // A file where the socket should be: it exists, but nobody listens.
  std::ofstream(socket_) << "";
  use_process_manager(socket_);
  json a = call_ok("computeservice.deploy_vm", deploy_params("web-1"));
  std::string sid = a["sid"];
  EXPECT_EQ(a["secret"], "s3cret");
  EXPECT_TRUE(a["job_id"].is_null() || !a.contains("job_id"));
  ASSERT_TRUE(reaches(sid, VmState::Running, "completed"));
  EXPECT_EQ(stored_vm(sid).hypervisor_id, "hv-" + sid);
  EXPECT_FALSE(logs_
                   .starting_with("deploy_vm: vorn_proc job creation failed, falling back to in-process task: "
                                  "Failed to connect to vorn_proc socket")
                   .empty());

  // An answer without a job id: the same fall-back, and a warning that a job
  // may run unwatched.
  fs::remove(socket_);
  openrpc_test::ScriptedUnixServer no_id(socket_, [](const std::string&, int) {
    return openrpc_test::reply(200, "OK", R"({"jsonrpc":"2.0","result":{"id":null,"phase":"pending"},"id":1})");
  });
  use_process_manager(socket_);
  a = call_ok("computeservice.deploy_vm", deploy_params("web-2"));
  sid = a["sid"];
  ASSERT_TRUE(reaches(sid, VmState::Running, "completed"));
  EXPECT_TRUE(
      logs_.contains("deploy_vm: vorn_proc job creation failed, falling back to in-process task: vorn_proc job.create "
                     "returned no id"));
  EXPECT_TRUE(logs_.contains("deploy_vm: the process manager answered without a job id; a job it created for VM " +
                             sid + " may still run"));

  // Stop: the same fall-back, without the error in the warning.
  const json s = call_ok("computeservice.stop_vm", {{"sid", sid}, {"secret", "s3cret"}});
  EXPECT_EQ(s["secret"], "s3cret");
  ASSERT_TRUE(reaches(sid, VmState::Stopped, "completed"));
  EXPECT_TRUE(logs_.contains("stop_vm: vorn_proc job creation failed, falling back to in-process task"));
}

// A VM-manager home of the test's own for the real driver, the real tool
// answering its look-ups (through KAVRIK_HOME while it lives).
class KavrikHome {
 public:
  explicit KavrikHome(fs::path dir) : dir_(std::move(dir)) {
    EXPECT_TRUE(kavrik::create_home_directories(dir_));
    ::setenv("KAVRIK_HOME", dir_.c_str(), 1);
  }
  ~KavrikHome() { ::unsetenv("KAVRIK_HOME"); }
  KavrikHome(const KavrikHome&) = delete;
  KavrikHome& operator=(const KavrikHome&) = delete;

  // `images`: the image steps of the driver's VM manager, when not its own.
  std::shared_ptr<DrelDriver> driver(DrelOptions options = {}, std::optional<kavrik::ImageServices> images = {}) {
    if (options.kavrik_program == "kavrik") options.kavrik_program = std::string(KAVRIK_TOOL_DIR) + "/kavrik";
    auto manager = kavrik::open_home(dir_);
    EXPECT_TRUE(manager) << manager.error().display();
    if (images) manager->set_image_services(std::move(*images));
    return std::make_shared<DrelDriver>(std::vector<std::string>{}, std::move(*manager), std::move(options));
  }
  // The image `reference` in the home's cache, unpacked, and a guest kernel:
  // the tool makes VMs of it without anything from outside.
  void cache_image(const std::string& reference) {
    fs::create_directories(dir_ / "kernels");
    std::ofstream(dir_ / "kernels" / "vmlinux") << "fixture kernel";
    auto cache = kavrik::open_image_cache(dir_ / "images");
    ASSERT_TRUE(cache) << cache.error().display();
    const std::string digest = "sha256:" + std::string(64, 'c');
    ASSERT_TRUE(kavrik::update_cache_entry(*cache, {kavrik::normalize_image_ref(reference), digest, {}, std::nullopt}));
    const fs::path rootfs = dir_ / "images" / kavrik::digest_to_dirname(digest) / "rootfs";
    fs::create_directories(rootfs / "etc");
    ASSERT_TRUE(kavrik::record_rootfs_path(*cache, kavrik::digest_to_dirname(digest), rootfs));
  }
  // The real tool run on this home, as an operator runs it.
  vorn_common::process::Output kavrik(std::vector<std::string> args) const {
    args.insert(args.begin(), std::string(KAVRIK_TOOL_DIR) + "/kavrik");
    vorn_common::process::Command command(std::move(args));
    command.env.emplace_back("KAVRIK_HOME", dir_.string());
    command.timeout = std::chrono::seconds(60);
    auto out = vorn_common::process::run(command);
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : vorn_common::process::Output{};
  }
  // A created VM named `name`, written the way another process would.
  fs::path plant(const std::string& id, const std::string& name, std::optional<std::string> mark) {
    auto state = kavrik::testing::sample_state(id, name);
    state.made_by = std::move(mark);
    const fs::path dir = vms() / id;
    fs::create_directories(dir);
    EXPECT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
    return dir;
  }
  // A VM whose state cannot be read: its name is unknown.
  void plant_damaged(const std::string& id) {
    fs::create_directories(vms() / id);
    std::ofstream(vms() / id / "state.json") << "{\"id\": \"" << id << "\", \"na";
  }
  fs::path vms() const { return dir_ / "vms"; }

 private:
  fs::path dir_;
};

// The power jobs name their VM by its exact id: once the record's VM is gone
// (or for a record that names a VM's name or the beginning of its id), no
// job reaches a VM whose name is the record's hypervisor id, nor one whose
// id begins with it. The scripts run as the process manager runs them, with
// the real tool.
TEST_F(JobPathTest, PowerJobsNeverReachAVmNamedLikeTheRecordsHypervisorId) {
  KavrikHome home(dir_ / "kavrik-home");
  // Without a network device: a job that did reach one of them would change
  // nothing on the host's network on its way to failing.
  auto plant = [&](const std::string& id, const std::string& name) {
    const fs::path dir = home.plant(id, name, std::string(kNodeVmMark));
    auto state = kavrik::testing::sample_state(id, name);
    state.made_by = std::string(kNodeVmMark);
    state.vm_config.network.mode = kavrik::NetworkMode::None;
    EXPECT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
    return dir;
  };
  const fs::path named = plant("5e5e5e5e5e5e", "feedfacecafe");
  const fs::path prefixed = plant("abc123def456", "other");
  auto text_of = [](const fs::path& dir) {
    std::ifstream in(dir / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string named_before = text_of(named);
  const std::string prefixed_before = text_of(prefixed);
  const char* path = std::getenv("PATH");
  for (const std::string hid : {"feedfacecafe", "abc123"}) {
    for (const auto op : {PowerOperation::Start, PowerOperation::Stop, PowerOperation::Restart}) {
      const std::string script = power_job_script(op, hid);
      SCOPED_TRACE(script);
      vorn_common::process::Command command({"sh", "-c", script});
      command.env.emplace_back("PATH", std::string(KAVRIK_TOOL_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
      command.timeout = std::chrono::seconds(60);
      const auto out = vorn_common::process::run(command);
      ASSERT_TRUE(out) << out.error().message;
      EXPECT_FALSE(out->success());
      EXPECT_NE(out->err.find("VM not found: " + hid), std::string::npos) << out->err;
    }
  }
  EXPECT_EQ(text_of(named), named_before);
  EXPECT_EQ(text_of(prefixed), prefixed_before);
}

// Every path that gives a failed or cut-off deployment's slices back (the
// failed job's monitor, start-up reconciliation, the in-process deployment
// whose creation failed) first removes the VM the deployment made, and frees
// the slices only once it is gone: removed, or a working driver found none.
// Whatever cannot tell keeps them bound. The driver looks the VM up by its
// name itself: a VM-manager tool that is missing or hangs takes no part.
TEST_F(JobPathTest, ADeploymentsSlicesGoOnlyOnceItsVmIsGone) {
  ASSERT_NO_FATAL_FAILURE(start_pm());
  enum class Path { Job, Reconcile, InProcess };
  struct Row {
    const char* label;
    bool freed;
  };
  const Row rows[] = {{"removed", true},          {"not found", true},    {"removal error", false},
                      {"stand-by driver", false}, {"tool missing", true}, {"time limit", true},
                      {"damaged state", false}};
  const fs::path slow_tool = dir_ / "slow-kavrik";
  std::ofstream(slow_tool) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(slow_tool, fs::perms::owner_all);
  const auto slices = register_node(2);
  const auto bound_slices = [&](const std::string& sid) {
    return std::count_if(slices.begin(), slices.end(), [&](const std::string& id) {
      const Slice slice = stored_slice(id);
      return slice.vm_sid == sid && slice.status == SliceStatus::InUse;
    });
  };
  int round = 0;
  for (const Path path : {Path::Job, Path::Reconcile, Path::InProcess}) {
    for (const auto& row : rows) {
      const std::string label = std::string(row.label) + (path == Path::Job         ? ", job"
                                                          : path == Path::Reconcile ? ", reconciliation"
                                                                                    : ", in process");
      SCOPED_TRACE(label);
      KavrikHome home(dir_ / ("home-" + std::to_string(round)));
      const std::string vm_id = fmt::format("{:012x}", 0xabc000 + round++);
      // The driver, and how the VM this deployment made comes to be there.
      std::shared_ptr<HypervisorDriver> driver;
      std::function<void(const std::string&)> made = [](const std::string&) {};
      const std::string_view r = row.label;
      if (r == "removal error") {
        driver_ = std::make_shared<testing::ScriptedDriver>();
        driver_->fail("create_vm", "boom");
        driver_->fail("delete_vm", "IO error: Device or resource busy");
        made = [&](const std::string& sid) {
          driver_->set_external(sid, ExternalVm{vm_id, "running", std::nullopt, sid, std::string(kNodeVmMark)});
        };
        driver = driver_;
      } else if (r == "stand-by driver") {
        driver = std::make_shared<StubDriver>();
      } else {
        DrelOptions options;
        if (r == "tool missing") options.kavrik_program = (dir_ / "no-such-kavrik").string();
        if (r == "time limit") {
          options.kavrik_program = slow_tool.string();
          options.inspect_limit = std::chrono::milliseconds(300);
        }
        driver = home.driver(options);
        if (r == "damaged state") {
          made = [&](const std::string&) { home.plant_damaged(vm_id); };
        } else if (r != "not found") {
          made = [&](const std::string& sid) { home.plant(vm_id, sid, std::string(kNodeVmMark)); };
        }
      }

      std::string sid;
      if (path == Path::Job) {
        use_process_manager(socket_);
        handler_ = std::make_shared<ComputeServiceHandler>(store_, driver, socket_, nullptr, 4, 1);
        handler_->job_poll_interval = std::chrono::milliseconds(10);
        store_->computeservice_handler.install(handler_);
        sid = deploy_held().sid;
        made(sid);
        fail_scripts();
        release();
        ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
        const std::string kept =
            "deploy_vm monitor: the slices of VM " + sid + " stay bound while its hypervisor VM may run";
        ASSERT_TRUE(eventually([&] { return logs_.contains(kept) || bound_slices(sid) == 0; }));
        fs::remove(scripts_ / "fail");
      } else {
        install(driver);
        sid = store_vm(VmState::Provisioning, std::nullopt);
        Vm vm = stored_vm(sid);
        vm.job_id.reset();
        ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
        bind(slices[0], sid);
        made(sid);
        if (path == Path::Reconcile) {
          (void)reconcile_settled();
        } else {
          DeployTask task;
          task.sid = sid;
          task.image = "img";
          task.slice_ids = {slices[0]};
          task.store = store_;
          task.driver = driver;
          task.memory_mb = std::uint64_t{1} << 40;  // refused before anything is made
          task.vcpus = 1;
          task.slice_count = 1;
          deploy_vm_background(task);
          EXPECT_EQ(stored_vm(sid).state, VmState::Error);
        }
      }
      // A creation that the stand-by driver refused in process made nothing.
      const bool freed = row.freed || (r == "stand-by driver" && path == Path::InProcess);
      EXPECT_EQ(bound_slices(sid), freed ? 0 : 1);
      if (r == "removed" || r == "tool missing" || r == "time limit") {
        EXPECT_FALSE(fs::exists(home.vms() / vm_id));
      }
      if (r == "removal error") {
        EXPECT_EQ(driver_->calls_of("delete_vm"), (std::vector<testing::ScriptedDriver::Call>{{"delete_vm", vm_id}}));
      }
      // The next case starts from free slices.
      for (const auto& id : slices) {
        Slice slice = stored_slice(id);
        slice.status = SliceStatus::Free;
        slice.vm_sid.reset();
        ASSERT_TRUE(wexo::db_set_slice(*store_, slice));
      }
      wait_background_tasks();
    }
  }
}

// The node removes only VMs its own deployments made: a VM of the next
// deployment's name that an operator made with the real tool fails that
// deployment's job ("VM already exists") and is left alone; the deployment's
// slices are set free and its log says whose name it is. A VM the node's job
// made (the tool records the node's mark) is removed.
TEST_F(JobPathTest, TheJobPathRemovesOnlyTheNodesOwnVms) {
  KavrikHome home(dir_ / "kavrik-home");
  ASSERT_NO_FATAL_FAILURE(start_pm_with_the_real_tool(home.vms().parent_path()));
  handler_ = std::make_shared<ComputeServiceHandler>(store_, home.driver(), socket_, nullptr, 4, 1);
  handler_->job_poll_interval = std::chrono::milliseconds(10);
  store_->computeservice_handler.install(handler_);
  const auto slices = register_node(1);

  struct Case {
    const char* label;
    std::optional<std::string> mark;
    bool removed;
  };
  const Case cases[] = {
      {"an operator's VM", std::nullopt, false},
      {"another maker's mark", std::string("someone-else"), false},
      {"the node's own VM", std::string(kNodeVmMark), true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sid = deploy_held().sid;
    const fs::path vm_dir = home.plant(fmt::format("{:012x}", 0xdef000 + round++), sid, c.mark);
    release();
    ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
    ASSERT_TRUE(eventually([&] { return stored_slice(slices[0]).status == SliceStatus::Free; }));
    wait_background_tasks();
    EXPECT_EQ(fs::exists(vm_dir), !c.removed);
    const auto logs = stored_vm(sid).logs;
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find("VM already exists: " + sid) != std::string::npos;
    })) << json(logs).dump();
    const std::string held = "ERROR: The name " + sid + " is held by VM " + vm_dir.filename().string() +
                             ", which this node did not make; it is left alone";
    EXPECT_EQ(logs.back() == held, !c.removed) << json(logs).dump();
  }
}

// The image steps of a VM manager whose registry pull waits until the test
// lets it go, as a slow registry's does; the image unpacks to a small tree.
class SlowPull {
 public:
  SlowPull() = default;
  SlowPull(const SlowPull&) = delete;
  SlowPull& operator=(const SlowPull&) = delete;
  ~SlowPull() { let_go(); }

  kavrik::ImageServices services() {
    kavrik::ImageServices s;
    s.pull = [this](
                 const std::string& reference, const fs::path& images,
                 const std::optional<kavrik::RegistryCredentials>&) -> tl::expected<kavrik::PulledImage, std::string> {
      std::call_once(started_once_, [this] { started_.set_value(); });
      released_.wait();
      const std::string digest = "sha256:" + std::string(64, 'd');
      const fs::path layer = images / kavrik::digest_to_dirname(digest) / "layer-0";
      fs::create_directories(layer.parent_path());
      std::ofstream(layer) << "layer";
      return kavrik::PulledImage{kavrik::normalize_image_ref(reference), digest, {layer.string()}, std::nullopt};
    };
    s.runtime_has_image = [](const std::string&, const std::string&) { return false; };
    s.extract = [](const std::vector<std::string>&, const fs::path& dest) -> tl::expected<void, std::string> {
      fs::create_directories(dest / "etc");
      return {};
    };
    return s;
  }
  // Whether a pull began (waits a while for it).
  bool started() { return started_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void let_go() {
    std::call_once(let_go_once_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> started_;
  std::future<void> started_future_ = started_.get_future();
  std::once_flag started_once_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::once_flag let_go_once_;
};

// An operator makes a VM named as a deployment's VM with the VM-manager tool
// (no mark of the node's) while that deployment waits on its image pull. The
// deployment then fails ("VM already exists"), or was deleted meanwhile, and
// the operator's VM is left alone, however recently it was made: only the
// node's mark makes a VM the node's. The deployment made nothing, so its
// slice is free again. In process and through a job alike (the job's tool
// is held as a slow pull holds it).
TEST_F(JobPathTest, AnOperatorsVmMadeDuringThePullIsLeftAlone) {
  const std::string operator_image = "vorn/app:1";
  KavrikHome home(dir_ / "kavrik-home");
  ASSERT_NO_FATAL_FAILURE(home.cache_image(operator_image));
  ASSERT_NO_FATAL_FAILURE(start_pm_with_the_real_tool(home.vms().parent_path()));
  const auto slices = register_node(1);

  struct Case {
    const char* label;
    bool job;
    bool deleted;  // during the pull
  };
  const Case cases[] = {
      {"in process, the deployment fails", false, false},
      {"in process, deleted during the pull", false, true},
      {"job, the deployment fails", true, false},
      {"job, deleted during the pull", true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An image of its own, which no earlier case left in the cache.
    json params = deploy_params();
    params["image"] = "vorn/slow-" + std::to_string(round++) + ":1";
    SlowPull pull;
    handler_ = std::make_shared<ComputeServiceHandler>(store_, home.driver({}, pull.services()),
                                                       c.job ? socket_ : (dir_ / "no_pm.sock").string(), nullptr, 4, 1);
    handler_->job_poll_interval = std::chrono::milliseconds(10);
    store_->computeservice_handler.install(handler_);
    if (c.job) hold();
    const std::string sid = call_ok("computeservice.deploy_vm", params)["sid"];
    if (!c.job) {
      ASSERT_TRUE(pull.started());
    }
    const auto made = home.kavrik({"create", "--name", sid, operator_image});
    ASSERT_TRUE(made.success()) << made.err;
    const std::string operators = made.out.substr(0, made.out.find('\n'));
    if (c.deleted) {
      EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
    }
    if (c.job) {
      release();
    } else {
      pull.let_go();
    }

    ASSERT_TRUE(eventually([&] { return stored_slice(slices[0]).status == SliceStatus::Free; }));
    if (c.deleted) {
      ASSERT_TRUE(eventually([&] { return !vm_exists(sid); }));
    } else {
      ASSERT_TRUE(reaches(sid, VmState::Error, "failed"));
      const auto logs = stored_vm(sid).logs;
      EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
        return l.find("VM already exists: " + sid) != std::string::npos;
      })) << json(logs).dump();
      EXPECT_EQ(logs.back(), "ERROR: The name " + sid + " is held by VM " + operators +
                                 ", which this node did not make; it is left alone");
    }
    wait_background_tasks();
    EXPECT_TRUE(fs::exists(home.vms() / operators / "state.json"));
    EXPECT_TRUE(home.kavrik({"inspect", operators}).success());
    const std::string who = c.job ? "deploy_vm monitor" : "deploy_vm background";
    EXPECT_TRUE(logs_.contains(who + ": the name of VM " + sid + " is held by VM " + operators +
                               ", which this node did not make; it is left alone"));
    EXPECT_TRUE(logs_.starting_with(who + ": removing hypervisor VM " + operators).empty());
  }
}

// A deletion during the image pull of an in-process deployment: once the
// image is there the creation finds its record marked and makes nothing, so
// there is no VM to remove; the record and its slice go.
TEST_F(JobPathTest, ADeletionDuringThePullLeavesNothingMade) {
  KavrikHome home(dir_ / "kavrik-home");
  const auto slices = register_node(1);
  json params = deploy_params();
  params["image"] = "vorn/slow-deleted:1";
  SlowPull pull;
  handler_ = std::make_shared<ComputeServiceHandler>(store_, home.driver({}, pull.services()),
                                                     (dir_ / "no_pm.sock").string(), nullptr, 4, 1);
  store_->computeservice_handler.install(handler_);
  const std::string sid = call_ok("computeservice.deploy_vm", params)["sid"];
  ASSERT_TRUE(pull.started());
  EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
  pull.let_go();
  ASSERT_TRUE(eventually([&] { return !vm_exists(sid); }));
  wait_background_tasks();

  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home.vms(), ec)) {
    EXPECT_FALSE(entry.is_directory()) << "a VM was made for a deleted record: " << entry.path();
  }
  // The creation ended before the VM manager was asked to make anything.
  EXPECT_TRUE(logs_.contains("deploy_vm background: hypervisor failed for " + sid + ": VM " + sid +
                             " is no longer wanted: its record was deleted"));
  EXPECT_TRUE(logs_.starting_with("drel: Created VM " + sid).empty()) << "a VM was made for a deleted record";
  EXPECT_FALSE(
      logs_.contains("deploy_vm background: VM " + sid + " was deleted during creation, removing its hypervisor VM"));
}

// Another process stops a running VM while the daemon starts up: it holds the
// VM's lock, and its state file still says running when reconciliation asks.
// Once it is done the record says what the VM is, without start-up waiting
// for it.
TEST_F(JobPathTest, AStopByAnotherProcessDuringStartUpEndsInTheRecord) {
  KavrikHome home(dir_ / "kavrik-home");
  const std::string hid = "abc123def456";
  const fs::path dir = home.plant(hid, "web", std::string(kNodeVmMark));
  auto state = kavrik::testing::sample_state(hid, "web");
  state.status = kavrik::VmStatus::Running;
  state.vmm_pid = 1;  // no hypervisor of this VM's
  ASSERT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
  const std::string sid = store_vm(VmState::Running, hid);
  Vm vm = stored_vm(sid);
  vm.job_id.reset();
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  install(home.driver());

  std::optional<kavrik::DirLock> stopping = kavrik::acquire_dir_lock(dir / "vm").value();
  ASSERT_TRUE(reconcile(*handler_));
  EXPECT_EQ(stored_vm(sid).state, VmState::Running);  // as its state file still says
  state.status = kavrik::VmStatus::Stopped;
  state.vmm_pid = 0;
  ASSERT_TRUE(vorn_common::write_file_atomic(dir / "state.json", *kavrik::runtime_state_to_json(state)));
  stopping.reset();
  wait_background_tasks();
  EXPECT_EQ(stored_vm(sid).state, VmState::Stopped);
  // The VM's settling runs beside the test: it read the state file before
  // the stop ended (and settled again once the lock was free), or after.
  EXPECT_TRUE(logs_.contains("Reconcile: VM " + sid + " settled: Running -> Stopped") ||
              logs_.contains("Reconcile VM " + sid + ": Running -> Stopped"));
}

// Start-up serves first. A record marked deleted whose VM another process
// holds (its lock taken) is settled in its own queue once that lock is free,
// holding no thread meanwhile: start-up returns at once, a request for that
// VM is answered "VM is being settled", and every other VM is served.
TEST_F(JobPathTest, StartUpSettlesABusyVmOnItsOwnAndServesMeanwhile) {
  KavrikHome home(dir_ / "kavrik-home");
  const auto slices = register_node(2);
  const std::string hid = "abc123def456";
  const fs::path dir = home.plant(hid, "web", std::string(kNodeVmMark));
  const std::string marked = store_vm(VmState::Deleted, hid);
  Vm vm = stored_vm(marked);
  vm.job_id.reset();
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  bind(slices[0], marked);
  const std::string other = store_vm(VmState::Stopped, std::nullopt);
  install(home.driver());

  std::optional<kavrik::DirLock> held = kavrik::acquire_dir_lock(dir / "vm").value();
  // Shared: a start-up that waits outlives a failed test's frame.
  auto reconciled = std::make_shared<std::promise<tl::expected<void, DriverError>>>();
  auto started = reconciled->get_future();
  runtime_.spawn_blocking([reconciled, handler = handler_] { reconciled->set_value(reconcile(*handler)); });
  // A bound for a start-up that waits for the VM, never a measure.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "start-up waits for a busy VM";
  EXPECT_TRUE(started.get());
  const std::string warned = "Reconcile: VM " + marked + " is held by another process; it is settled once that is done";
  ASSERT_TRUE(eventually([&] { return logs_.contains(warned); }));
  const json of_marked = {{"sid", marked}, {"secret", "s3cret"}};
  // Not queued behind a settling that waits for another process.
  auto deleted = call_async("computeservice.delete_vm", of_marked);
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto refused = deleted.get();
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error(), "Invalid input: VM is being settled");
  EXPECT_EQ(call_error("computeservice.stop_vm", of_marked), "Invalid input: VM is being deleted");
  EXPECT_EQ(call_ok("computeservice.get_vm", {{"sid", other}, {"secret", "s3cret"}})["name"], "web");
  EXPECT_EQ(call_ok("computeservice.list_slices", json::object()).size(), 2u);
  EXPECT_EQ(stored_vm(marked).state, VmState::Deleted);
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, marked);

  held.reset();
  wait_background_tasks();
  EXPECT_FALSE(vm_exists(marked));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(stored_slice(slices[0]).status, SliceStatus::Free);
  EXPECT_EQ(logs_.starting_with("Reconcile: VM " + marked + " is held").size(), 1u);
}

// A deletion whose wait for its VM is cut short keeps the record marked and
// its slices, and says why: when the daemon stops, its caller (who may still
// be there) learns that the next start completes it, which it does; when the
// caller itself went away, that.
TEST_F(JobPathTest, ADeletionCutShortSaysWhyAndTheNextStartCompletesIt) {
  KavrikHome home(dir_ / "kavrik-home");
  const auto slices = register_node(2);
  install(home.driver());
  struct Case {
    bool server_stops;
    std::string hid, why;
  };
  const Case cases[] = {
      {true, "abc123def456", "the daemon is stopping; the deletion completes at its next start"},
      {false, "fed654cba321", "its caller went away"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    const fs::path dir = home.plant(c.hid, "web", std::string(kNodeVmMark));
    const std::string sid = store_vm(VmState::Running, c.hid);
    Vm vm = stored_vm(sid);
    vm.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
    bind(slices[i], sid);

    std::optional<kavrik::DirLock> held = kavrik::acquire_dir_lock(dir / "vm").value();
    auto server = vorn_common::CancelToken::make().value();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto request = vorn_common::CancelToken::child(server, pair[0]);
    std::promise<tl::expected<bool, ServiceError>> answered;
    std::thread deleting([&] {
      const vorn_common::CancelToken::Scope scope(request.get());
      answered.set_value(delete_vm(*handler_, sid, "s3cret"));
    });
    ASSERT_TRUE(eventually([&] { return stored_vm(sid).state == VmState::Deleted; }));
    if (c.server_stops) {
      server->cancel();
    } else {
      ::close(pair[1]);
      pair[1] = -1;
    }
    deleting.join();
    const auto answer = answered.get_future().get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(service_error_to_string(answer.error()), "Internal error: VM " + sid + " was not deleted: " + c.why);
    EXPECT_EQ(stored_vm(sid).state, VmState::Deleted);
    EXPECT_EQ(stored_slice(slices[i]).vm_sid, sid);
    ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);

    held.reset();
    if (!c.server_stops) continue;
    ASSERT_TRUE(reconcile_settled());
    EXPECT_FALSE(vm_exists(sid));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free);
  }
}

// An operator removed a VM that the node made (`kavrik delete <hid>`) while
// its record said it ran. The first request that finds it gone settles the
// record as a lost VM: a guest command and a console read are answered that
// the VM is not found, a start that it no longer exists, and the record says error, so that the
// deletion that follows gives its slice back.
TEST_F(JobPathTest, ARecordFollowsTheRemovalOfItsVm) {
  KavrikHome home(dir_ / "kavrik-home");
  const auto slices = register_node(3);
  install(home.driver());
  struct Case {
    std::string method, hid;
    std::string error;  // what the request's answer holds
  };
  const Case cases[] = {
      {"vm_exec", "abc123def456", "not found"},
      {"vm_logs", "0a1b2c3d4e5f", "not found"},
      {"start_vm", "fed654cba321",
       "Invalid input: Hypervisor VM fed654cba321 no longer exists. Delete this VM and deploy a new one."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method);
    // Stopped in truth, so that the operator's removal ends no process.
    (void)home.plant(c.hid, "web", std::string(kNodeVmMark));
    const std::string sid = store_vm(VmState::Running, c.hid);
    bind(slices[i], sid);
    const auto removed = home.kavrik({"delete", c.hid});
    ASSERT_TRUE(removed.success()) << removed.err;

    json params = {{"sid", sid}, {"secret", "s3cret"}};
    if (c.method == "vm_exec") params.update({{"command", "true"}, {"args", json::array()}});
    const std::string error = call_error("computeservice." + c.method, params);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    const Vm vm = stored_vm(sid);
    EXPECT_EQ(vm.state, VmState::Error);
    EXPECT_EQ(vm.logs.back(),
              "ERROR: Hypervisor VM " + c.hid + " no longer exists. Delete this VM and deploy a new one.");
    EXPECT_EQ(vm.log_status, "failed");
    EXPECT_EQ(call_ok("computeservice.delete_vm", {{"sid", sid}, {"secret", "s3cret"}}), true);
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free);
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
