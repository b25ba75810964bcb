// Power and deploy jobs followed to their end through daemon kills and a
// misbehaving process manager, end to end: the daemon binary with its real
// driver on the stand-in hypervisor, in fresh network and mount namespaces
// (root only), jobs run by the process-manager stand-in with the real
// `kavrik` tool behind a wrapper that holds a command (or the daemon's guest
// set-up) at a chosen step.
//
// Each row of the power table deploys a VM, sends a first power request
// (its submission answered or left unanswered) whose job is held at one
// step, a second request behind it, kills the daemon at that step (or not),
// makes the process manager misbehave for a while after the restart (errors,
// hangs past the daemon's 30 s limit, closes connections, lists more jobs
// than a look-up reads), lets the job go on meanwhile, and once no job of the
// VM runs checks: slices bound iff a hypervisor of the VM runs, the record's
// state agrees with the VM, the last accepted request was carried out, and
// after `delete_vm` nothing is left. The rows cover every pair of values of
// any two of the five dimensions rather than their whole product.
//
// The deploy table kills the daemon while a deployment's submission is
// unanswered and its job is held before or after `kavrik create` or
// `kavrik start`, with the look-up at start-up failing: the slice stays
// bound, the job is followed once the process manager answers, and the
// record ends as its VM is.
#include "job_path_support.hpp"
#include "standin_process.hpp"
#include "vm_host_support.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <vorn_proc_standin/launcher.hpp>
#include <vorn_test_support/root_test.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e = vorn_compute_server::testing;
namespace ts = kavrik::oci::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace vorn_compute_server::testing::host;
using namespace std::chrono_literals;

namespace {

// ---- holding a command of the `kavrik` tool -------------------------------------

// A directory "<scratch>/wrappers" whose `kavrik` runs the real tool, but
// first waits while "<scratch>/holds/before-<command>" exists and afterwards
// while "<scratch>/holds/after-<command>" does, leaving "at-<hold>" beside
// each hold it waits at. It stands first on the search path of the jobs and
// of the daemon (whose guest set-up runs `kavrik exec`).
class HeldTool {
 public:
  explicit HeldTool(const fs::path& scratch) : wrappers_(scratch / "wrappers"), holds_(scratch / "holds") {
    fs::create_directories(wrappers_);
    fs::create_directories(holds_);
    const std::string h = holds_.string();
    const auto wait = [&](const std::string& hold) {
      const std::string file = "'" + h + "/" + hold + "-'\"$1\"";
      return "if [ -e " + file + " ]; then : > '" + h + "/at-" + hold + "-'\"$1\"; while [ -e " + file +
             " ]; do sleep 0.05; done; fi\n";
    };
    write_script(wrappers_ / "kavrik", "#!/bin/sh\n" + wait("before") + "'" + e2e::kavrik_tool().string() +
                                           "' \"$@\"\ns=$?\n" + wait("after") + "exit $s\n");
  }

  [[nodiscard]] const fs::path& wrappers() const { return wrappers_; }

  // `hold` is "before-<command>" or "after-<command>".
  void hold(const std::string& hold) const { std::ofstream(holds_ / hold) << ""; }
  [[nodiscard]] bool reached(const std::string& hold) const { return fs::exists(holds_ / ("at-" + hold)); }
  void release_all() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(holds_, ec)) {
      if (entry.path().filename().string().rfind("at-", 0) != 0) fs::remove(entry.path(), ec);
    }
  }

 private:
  fs::path wrappers_, holds_;
};

// The process-manager path with the held tool in front of the jobs' and
// the daemon's search path, the daemon polling its jobs every 100 ms.
JobPath job_host(const fs::path& scratch, const fs::path& home, const HeldTool& tool) {
  auto knobs = slice_knobs();
  knobs["CH_STANDIN_OVALNET_IP"] = "fd00:76:6f72::42";
  knobs["VORN_COMPUTE_JOB_POLL_MS"] = "100";
  return job_path(scratch, home, knobs, tool.wrappers(), true);
}

// ---- what the test sees of a VM -------------------------------------------------

// The pid of the hypervisor of VM `hid`, if one runs.
std::optional<pid_t> hypervisor_of(const std::string& hid) {
  if (hid.empty()) return std::nullopt;
  for (const auto& p : processes()) {
    if (fs::path(p.argv[0]).filename() != "cloud-hypervisor") continue;
    for (const auto& a : p.argv) {
      if (a.find(hid) != std::string::npos) return p.pid;
    }
  }
  return std::nullopt;
}

// The hypervisor id of the VM the VM manager made for record `sid`, if any.
std::string vm_manager_id_of(const fs::path& home, const std::string& sid) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(home / "kavrik" / "vms", ec)) {
    const json state = json::parse(read_all(dir.path() / "state.json"), nullptr, false);
    if (state.is_object() && state.value("name", "") == sid) return dir.path().filename().string();
  }
  return "";
}

std::size_t slices_bound_to(e2e::DaemonProcess& d, const std::string& sid) {
  const json slices = d.result("computeservice.list_slices");
  if (!slices.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(slices.begin(), slices.end(), [&](const json& s) {
    return s.value("vm_sid", "") == sid && s.value("status", "") != "free";
  }));
}

// The jobs of VM `sid` that the process manager says still run (an error
// when it cannot be asked).
std::optional<std::size_t> running_jobs_of(const fs::path& socket, const std::string& sid) {
  auto listed = vorn_compute_server::cloud::list_jobs_blocking(socket.string());
  if (!listed) return std::nullopt;
  return static_cast<std::size_t>(std::count_if(listed->begin(), listed->end(), [&](const auto& job) {
    const std::string name = job.name.value_or("");
    const std::string phase = job.phase.value_or("");
    return name.size() > sid.size() && name.compare(name.size() - sid.size(), sid.size(), sid) == 0 &&
           (phase == "pending" || phase == "running");
  }));
}

// What a settled VM looks like from outside: its record's state ("gone"
// once the record is), its hypervisor's pid (0: none runs), its bound slices.
struct Seen {
  std::string state;
  pid_t hypervisor = 0;
  std::size_t slices = 0;
  bool operator==(const Seen&) const = default;
};

std::string text(const Seen& s) {
  return "state " + s.state + ", hypervisor " + (s.hypervisor ? std::to_string(s.hypervisor) : "none") + ", " +
         std::to_string(s.slices) + " slice(s) bound";
}

Seen seen(e2e::DaemonProcess& d, const fs::path& home, const std::string& sid) {
  Seen s;
  const json vm = d.call("computeservice.get_vm", vm_params(sid));
  s.state = vm.contains("result") ? vm["result"].value("state", "?") : "gone";
  std::string hid = vm.contains("result") ? vm["result"].value("hypervisor_id", "") : "";
  if (hid.empty()) hid = vm_manager_id_of(home, sid);
  s.hypervisor = hypervisor_of(hid).value_or(0);
  s.slices = slices_bound_to(d, sid);
  return s;
}

// Waits (at most `limit`) until no job of the VM runs and what is seen of it
// stays the same for a while in a state no request leaves it in; what was
// seen last, and whether it settled.
std::pair<Seen, bool> settled(e2e::DaemonProcess& d, const fs::path& home, const fs::path& socket,
                              const std::string& sid, std::chrono::seconds limit = 150s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Seen last;
  int same = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const Seen now = seen(d, home, sid);
    const auto jobs = running_jobs_of(socket, sid);
    const bool quiet =
        jobs && *jobs == 0 &&
        (now.state == "running" || now.state == "stopped" || now.state == "error" || now.state == "gone");
    same = quiet && now == last ? same + 1 : 0;
    last = now;
    if (same >= 8) return {last, true};
    std::this_thread::sleep_for(250ms);
  }
  return {last, false};
}

// A settled VM: a hypervisor that runs has its slices, and the record says
// what runs. A stopped VM may keep its slices until the next start-up
// frees them, an errored one not: nothing would free them.
void expect_agreement(const Seen& end, const std::string& row, e2e::DaemonProcess& d) {
  if (end.hypervisor != 0) {
    EXPECT_GE(end.slices, 1u) << row << ": a VM runs on no slice: " << text(end) << "\n" << d.stdout_text();
  } else if (end.state != "stopped") {
    EXPECT_EQ(end.slices, 0u) << row << ": slices bound to no VM: " << text(end) << "\n" << d.stdout_text();
  }
  if (end.state == "running") {
    EXPECT_NE(end.hypervisor, 0) << row << ": running without its VM: " << text(end) << "\n" << d.stdout_text();
  }
  if (end.state == "stopped" || end.state == "error") {
    EXPECT_EQ(end.hypervisor, 0) << row << ": the VM runs: " << text(end) << "\n" << d.stdout_text();
  }
}

// After a clean restart, whose start-up frees the slices of stopped VMs,
// a VM's slices are bound exactly while its hypervisor runs, and its record
// still agrees with it.
void expect_agreement_after_a_restart(std::optional<e2e::DaemonProcess>& d, const JobPath& jobs, const fs::path& home,
                                      const std::string& sid, const std::string& row) {
  EXPECT_EQ(d->interrupt_and_wait(), 0) << d->stderr_text();
  d.reset();
  d = start_daemon(home, jobs.daemon);
  Seen end;
  const bool iff = e2e::eventually(
      [&] {
        end = settled(*d, home, jobs.pm->socket_path(), sid, 30s).first;
        return (end.slices != 0) == (end.hypervisor != 0);
      },
      60s);
  EXPECT_TRUE(iff) << row << ": after a restart, slices bound but no hypervisor runs, or the reverse: " << text(end)
                   << "\n"
                   << d->stdout_text();
  expect_agreement(end, row, *d);
}

// The records can be deleted, and then nothing of their VMs is left.
void delete_and_expect_nothing_left(e2e::DaemonProcess& d, const fs::path& home, const std::vector<std::string>& sids,
                                    const std::string& row) {
  for (const auto& sid : sids) {
    json reply = d.call("computeservice.delete_vm", vm_params(sid));
    for (int i = 0; i < 600 && reply.dump().find("being") != std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
      reply = d.call("computeservice.delete_vm", vm_params(sid));
    }
    if (!(reply.contains("error") && reply.dump().find("Not found") != std::string::npos)) {
      EXPECT_EQ(reply["result"], true) << row << ": " << reply.dump();
    }
  }
  const auto held = wait_until_nothing_held(home);
  EXPECT_TRUE(held.empty()) << row << ": left after the deletion:" << joined(held) << "\n" << d.stdout_text();
  for (const auto& sid : sids) {
    EXPECT_TRUE(e2e::eventually([&] { return slices_bound_to(d, sid) == 0; }, 30s)) << row << ": " << sid;
  }
  const json vms = d.result("computeservice.list_vms", {{"secret", kSecret}});
  EXPECT_TRUE(vms.is_array() && vms.empty()) << row << ": " << vms.dump();
}

// ---- the process manager's ways ----------------------------------------------------

enum class Pm { Answers, Errors, Hangs, Closes, ManyJobs };

const char* name_of(Pm pm) {
  switch (pm) {
    case Pm::Answers: return "answers";
    case Pm::Errors: return "errors";
    case Pm::Hangs: return "hangs";
    case Pm::Closes: return "closes";
    case Pm::ManyJobs: return "lists_2001_jobs";
  }
  return "?";
}

// The stand-in's fault for `pm`: its look-ups fail, its submissions are
// answered (a process manager that closes every connection refuses both).
std::string fault_of(Pm pm) {
  switch (pm) {
    case Pm::Answers: return "";
    case Pm::Errors: return "reads:error";
    case Pm::Hangs: return "reads:hang";
    case Pm::Closes: return "close";
    case Pm::ManyJobs: return "many_jobs";
  }
  return "";
}

// How long the process manager misbehaves: a hang outlasts the daemon's 30 s
// limit of a call.
std::chrono::seconds fault_window(Pm pm) { return pm == Pm::Hangs ? 34s : 5s; }

std::future<tl::expected<std::string, std::string>> send_async(const std::string& socket, const std::string& method,
                                                               const json& params) {
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  return std::async(std::launch::async, [socket, line = request.dump()] {
    return e2e::unix_request(socket, line, std::chrono::seconds(90));
  });
}

// ---- the power table --------------------------------------------------------------

enum class Request { None, Start, Stop, Restart, Delete };
enum class Kill { None, BeforeFirstCommand, BetweenCommands, AfterLastCommand, DuringGuestSetUp };

const char* name_of(Request r) {
  switch (r) {
    case Request::None: return "none";
    case Request::Start: return "start";
    case Request::Stop: return "stop";
    case Request::Restart: return "restart";
    case Request::Delete: return "delete";
  }
  return "?";
}

const char* name_of(Kill k) {
  switch (k) {
    case Kill::None: return "no_kill";
    case Kill::BeforeFirstCommand: return "kill_before_first_command";
    case Kill::BetweenCommands: return "kill_between_commands";
    case Kill::AfterLastCommand: return "kill_after_last_command";
    case Kill::DuringGuestSetUp: return "kill_during_guest_set_up";
  }
  return "?";
}

struct PowerRow {
  Request first;  // start, stop or restart
  bool unanswered;
  Request second;
  Kill kill;
  Pm pm;
};

std::string name_of(const PowerRow& r) {
  return std::string(name_of(r.first)) + (r.unanswered ? "_unanswered" : "_answered") + "_then_" + name_of(r.second) +
         "_" + name_of(r.kill) + "_pm_" + name_of(r.pm);
}

// The hold where the first request's job (or the guest set-up after it)
// waits, and where the kill lands: before the job's first command, before
// the restart's `kavrik start`, after the job's last command, before the
// set-up's first guest command. A row without kill holds the first command,
// so that its second request is accepted behind a running job.
std::string hold_of(const PowerRow& r) {
  const std::string first = r.first == Request::Start ? "start" : "stop";
  const std::string last = r.first == Request::Stop ? "stop" : "start";
  switch (r.kill) {
    case Kill::None:
    case Kill::BeforeFirstCommand: return "before-" + first;
    case Kill::BetweenCommands: return "before-start";
    case Kill::AfterLastCommand: return "after-" + last;
    case Kill::DuringGuestSetUp: return "before-exec";
  }
  return "";
}

const char* method_of(Request r) {
  switch (r) {
    case Request::Start: return "computeservice.start_vm";
    case Request::Stop: return "computeservice.stop_vm";
    case Request::Restart: return "computeservice.restart_vm";
    case Request::Delete: return "computeservice.delete_vm";
    case Request::None: break;
  }
  return "";
}

// Every pair of values of any two dimensions is met in some row (a
// restart's two commands alone have a "between", a stop has no guest
// set-up); second request, kill and process manager follow two orthogonal
// Latin squares.
const std::vector<PowerRow>& power_rows() {
  using R = Request;
  using K = Kill;
  static const std::vector<PowerRow> rows = {
      {R::Start, false, R::None, K::None, Pm::Answers},
      {R::Restart, true, R::None, K::BeforeFirstCommand, Pm::Errors},
      {R::Restart, true, R::None, K::BetweenCommands, Pm::Hangs},
      {R::Stop, false, R::None, K::AfterLastCommand, Pm::Closes},
      {R::Restart, false, R::None, K::DuringGuestSetUp, Pm::ManyJobs},
      {R::Stop, true, R::Start, K::None, Pm::Errors},
      {R::Start, false, R::Start, K::BeforeFirstCommand, Pm::Hangs},
      {R::Restart, false, R::Start, K::BetweenCommands, Pm::Closes},
      {R::Restart, false, R::Start, K::AfterLastCommand, Pm::ManyJobs},
      {R::Start, true, R::Start, K::DuringGuestSetUp, Pm::Answers},
      {R::Restart, false, R::Stop, K::None, Pm::Hangs},
      {R::Stop, false, R::Stop, K::BeforeFirstCommand, Pm::Closes},
      {R::Restart, true, R::Stop, K::BetweenCommands, Pm::ManyJobs},
      {R::Start, true, R::Stop, K::AfterLastCommand, Pm::Answers},
      {R::Start, false, R::Stop, K::DuringGuestSetUp, Pm::Errors},
      {R::Start, true, R::Restart, K::None, Pm::Closes},
      {R::Start, true, R::Restart, K::BeforeFirstCommand, Pm::ManyJobs},
      {R::Restart, false, R::Restart, K::BetweenCommands, Pm::Answers},
      {R::Stop, false, R::Restart, K::AfterLastCommand, Pm::Errors},
      {R::Restart, false, R::Restart, K::DuringGuestSetUp, Pm::Hangs},
      {R::Stop, false, R::Delete, K::None, Pm::ManyJobs},
      {R::Stop, false, R::Delete, K::BeforeFirstCommand, Pm::Answers},
      {R::Restart, false, R::Delete, K::BetweenCommands, Pm::Errors},
      {R::Start, true, R::Delete, K::AfterLastCommand, Pm::Hangs},
      {R::Start, true, R::Delete, K::DuringGuestSetUp, Pm::Closes},
      {R::Stop, true, R::Restart, K::BeforeFirstCommand, Pm::Hangs},
  };
  return rows;
}

bool accepted(const tl::expected<std::string, std::string>& reply) {
  if (!reply) return false;
  const json answer = json::parse(*reply, nullptr, false);
  return answer.is_object() && answer.contains("result");
}

// Deploys VM "web-1" over a job and waits until it runs with its set-up
// done; its sid.
std::string deploy_running(e2e::DaemonProcess& d, const std::string& image) {
  json vm = d.result("computeservice.deploy_vm", deploy_params("web-1", image));
  if (!vm.is_object() || !vm.contains("sid")) throw std::runtime_error("deploy_vm: " + vm.dump());
  const std::string sid = vm["sid"];
  vm = e2e::wait_for_vm_state(d, sid, kSecret, "running", nullptr, 60s);
  if (vm.value("state", "") != "running") throw std::runtime_error("not running: " + vm.dump() + d.stdout_text());
  const bool set_up = e2e::eventually(
      [&] {
        const std::string status = d.result("computeservice.get_vm", vm_params(sid)).value("log_status", "");
        return status == "completed" || status == "failed";
      },
      60s);
  if (!set_up) throw std::runtime_error("guest set-up did not end: " + d.stdout_text());
  return sid;
}

// A node's daemon; empty while a test has it stopped.
using Daemon = std::optional<e2e::DaemonProcess>;

// Runs `body(image, home, tool, jobs, d)` on a node of its own whose jobs go
// through a held tool: the guest image pushed, the daemon started and
// registered.
void on_job_node(
    std::string_view prefix,
    const std::function<void(const std::string&, const fs::path&, const HeldTool&, JobPath&, Daemon&)>& body) {
  on_vm_host(prefix, [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");
    const fs::path home = scratch / "home";
    const HeldTool tool(scratch);
    auto jobs = job_host(scratch, home, tool);
    Daemon d = start_daemon(home, jobs.daemon);
    ASSERT_TRUE(d->result("computeservice.node_register").is_object());
    body(image, home, tool, jobs, d);
  });
}

void PrintTo(const PowerRow& row, std::ostream* out) { *out << name_of(row); }

class PowerJobFollowE2e : public ::testing::TestWithParam<PowerRow> {};

TEST_P(PowerJobFollowE2e, EveryAcceptedRequestIsCarriedOutOnItsSlices) {
  VORN_SKIP_UNLESS_ROOT();
  const PowerRow row = GetParam();
  const std::string name = name_of(row);
  on_job_node("job_follow_power", [&](const std::string& image, const fs::path& home, const HeldTool& tool,
                                      JobPath& jobs, Daemon& d) {
    const std::string sid = deploy_running(*d, image);
    if (row.first == Request::Start) {
      ASSERT_EQ(d->result("computeservice.stop_vm", vm_params(sid)).value("state", ""), "stopping");
      ASSERT_TRUE(e2e::eventually(
          [&] { return settled(*d, home, jobs.pm->socket_path(), sid, 60s).first.state == "stopped"; }, 60s))
          << name << "\n"
          << d->stdout_text();
    }
    const pid_t hypervisor_before = seen(*d, home, sid).hypervisor;

    // The first request's job (or the set-up after it) is held at the step.
    const std::string hold = hold_of(row);
    tool.hold(hold);
    if (row.unanswered) {
      ASSERT_TRUE(jobs.pm->set_faults("create_accepted_hang"));
    }
    auto first = send_async(d->socket_path(), method_of(row.first), vm_params(sid));
    ASSERT_TRUE(e2e::eventually([&] { return tool.reached(hold); }, 90s))
        << name << ": the job never reached " << hold << "\n"
        << d->stdout_text();
    std::optional<tl::expected<std::string, std::string>> second;
    if (row.second != Request::None) {
      const json request = {
          {"jsonrpc", "2.0"}, {"id", 2}, {"method", method_of(row.second)}, {"params", vm_params(sid)}};
      second = e2e::unix_request(d->socket_path(), request.dump(), 20s);
    }
    if (row.kill != Kill::None) {
      d->signal_and_wait(SIGKILL);
      d.reset();
    }

    // The process manager misbehaves for a while; the held job goes on
    // meanwhile.
    ASSERT_TRUE(jobs.pm->set_faults(fault_of(row.pm)));
    if (!d) d = start_daemon(home, jobs.daemon);
    std::this_thread::sleep_for(1s);
    const Seen during = seen(*d, home, sid);
    // A job that may still start the VM (one of a start or restart, while
    // its VM is there to start) needs the VM's slices as much as a running
    // hypervisor does.
    const bool may_run = during.hypervisor != 0 || (row.first != Request::Stop && !vm_manager_id_of(home, sid).empty());
    if (may_run) {
      EXPECT_GE(during.slices, 1u) << name << ": the VM may run but no slice is bound: " << text(during) << "\n"
                                   << d->stdout_text();
    }
    tool.release_all();
    std::this_thread::sleep_for(fault_window(row.pm) - 1s);
    ASSERT_TRUE(jobs.pm->set_faults(""));

    const bool first_accepted = row.unanswered || row.kill != Kill::None || accepted(first.get());
    const bool second_accepted = second && accepted(*second);
    const Request last = second_accepted ? row.second : first_accepted ? row.first : Request::None;
    const auto [end, quiet] = settled(*d, home, jobs.pm->socket_path(), sid);
    std::cout << "row " << name << ": second request "
              << (!second           ? "none"
                  : second_accepted ? "accepted"
                                    : "refused: " + second->value_or(second->error()))
              << "; settled " << (quiet ? "yes" : "NO") << "; " << text(end) << std::endl;
    EXPECT_TRUE(quiet) << name << ": never settled: " << text(end) << "\n" << d->stdout_text();
    expect_agreement(end, name, *d);
    switch (last) {
      case Request::Start:
      case Request::Restart:
        EXPECT_EQ(end.state, "running") << name << ": the last request, " << name_of(last) << ", not carried out\n"
                                        << d->stdout_text();
        EXPECT_NE(end.hypervisor, 0) << name << ": " << text(end);
        if (last == Request::Restart) {
          EXPECT_NE(end.hypervisor, hypervisor_before) << name << ": not restarted";
        }
        break;
      case Request::Stop:
        EXPECT_EQ(end.state, "stopped") << name << ": the last request, stop, not carried out\n" << d->stdout_text();
        EXPECT_EQ(end.hypervisor, 0) << name << ": " << text(end);
        break;
      case Request::Delete:
        EXPECT_EQ(end.state, "gone") << name << ": the deletion not carried out\n" << d->stdout_text();
        EXPECT_EQ(end.hypervisor, 0) << name << ": " << text(end);
        break;
      case Request::None: break;
    }
    expect_agreement_after_a_restart(d, jobs, home, sid, name);
    delete_and_expect_nothing_left(*d, home, {sid}, name);
    EXPECT_EQ(d->interrupt_and_wait(), 0) << d->stderr_text();
    jobs.pm.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(Pairwise, PowerJobFollowE2e, ::testing::ValuesIn(power_rows()),
                         [](const ::testing::TestParamInfo<PowerRow>& row) { return name_of(row.param); });

// ---- the deploy table ---------------------------------------------------------------

struct DeployRow {
  Pm pm;             // how the look-up at start-up fails
  std::string hold;  // where the deploy job waits
};

std::string name_of(const DeployRow& r) {
  std::string hold = r.hold;
  std::replace(hold.begin(), hold.end(), '-', '_');
  return std::string("pm_") + name_of(r.pm) + "_job_held_" + hold;
}

// Each failing look-up with two of the four holds, each hold with two of
// the four failures.
const std::vector<DeployRow>& deploy_rows() {
  static const std::vector<DeployRow> rows = {
      {Pm::Errors, "before-create"},  {Pm::Errors, "before-start"},   {Pm::Closes, "after-create"},
      {Pm::Closes, "after-start"},    {Pm::Hangs, "before-create"},   {Pm::Hangs, "after-start"},
      {Pm::ManyJobs, "after-create"}, {Pm::ManyJobs, "before-start"},
  };
  return rows;
}

void PrintTo(const DeployRow& row, std::ostream* out) { *out << name_of(row); }

class DeployJobFollowE2e : public ::testing::TestWithParam<DeployRow> {};

TEST_P(DeployJobFollowE2e, ADeployJobStartUpCannotLookUpKeepsItsSliceAndIsFollowed) {
  VORN_SKIP_UNLESS_ROOT();
  const DeployRow row = GetParam();
  const std::string name = name_of(row);
  on_job_node("job_follow_deploy", [&](const std::string& image, const fs::path& home, const HeldTool& tool,
                                       JobPath& jobs, Daemon& d) {
    // The submission is never answered, so the record never learns its job.
    tool.hold(row.hold);
    ASSERT_TRUE(jobs.pm->set_faults("create_accepted_hang"));
    auto deploy = send_async(d->socket_path(), "computeservice.deploy_vm", deploy_params("web-1", image));
    ASSERT_TRUE(e2e::eventually([&] { return tool.reached(row.hold); }, 90s))
        << name << ": the job never reached " << row.hold << "\n"
        << d->stdout_text();
    const json vms = d->result("computeservice.list_vms", {{"secret", kSecret}});
    ASSERT_TRUE(vms.is_array() && vms.size() == 1u) << vms.dump();
    const std::string sid = vms[0]["sid"];
    d->signal_and_wait(SIGKILL);
    d.reset();
    (void)deploy.get();

    ASSERT_TRUE(jobs.pm->set_faults(fault_of(row.pm)));
    d = start_daemon(home, jobs.daemon);
    std::this_thread::sleep_for(1s);
    Seen during = seen(*d, home, sid);
    EXPECT_EQ(during.slices, 1u) << name << ": the deploy job may still start its VM: " << text(during) << "\n"
                                 << d->stdout_text();
    EXPECT_NE(during.state, "error") << name << ": " << text(during) << "\n" << d->stdout_text();
    tool.release_all();
    std::this_thread::sleep_for(fault_window(row.pm) - 1s);
    during = seen(*d, home, sid);
    if (during.hypervisor != 0) {
      EXPECT_EQ(during.slices, 1u) << name << ": a VM runs on no slice: " << text(during) << "\n" << d->stdout_text();
    }
    ASSERT_TRUE(jobs.pm->set_faults(""));

    const auto [end, quiet] = settled(*d, home, jobs.pm->socket_path(), sid);
    std::cout << "row " << name << ": settled " << (quiet ? "yes" : "NO") << "; " << text(end) << std::endl;
    EXPECT_TRUE(quiet) << name << ": never settled: " << text(end) << "\n" << d->stdout_text();
    // The job was let go and succeeds: its VM runs, and the record says so.
    EXPECT_EQ(end.state, "running") << name << ": " << text(end) << "\n" << d->stdout_text();
    EXPECT_NE(end.hypervisor, 0) << name << ": " << text(end) << "\n" << d->stdout_text();
    EXPECT_EQ(end.slices, 1u) << name << ": " << text(end);
    delete_and_expect_nothing_left(*d, home, {sid}, name);
    EXPECT_EQ(d->interrupt_and_wait(), 0) << d->stderr_text();
    jobs.pm.reset();
  });
}

INSTANTIATE_TEST_SUITE_P(FailedLookUps, DeployJobFollowE2e, ::testing::ValuesIn(deploy_rows()),
                         [](const ::testing::TestParamInfo<DeployRow>& row) { return name_of(row.param); });

// A process manager that closes every connection for 30 s, then answers
// again, while a deploy job and a start job are held and then let go: no
// record ever reads `error` for a VM its job then starts, and both end
// running on their slices.
TEST(JobFollowE2e, AProcessManagerAwayForHalfAMinuteFailsNoJob) {
  VORN_SKIP_UNLESS_ROOT();
  on_job_node("job_follow_away", [&](const std::string& image, const fs::path& home, const HeldTool& tool,
                                     JobPath& jobs, Daemon& d) {
    const std::string started = deploy_running(*d, image);
    ASSERT_EQ(d->result("computeservice.stop_vm", vm_params(started)).value("state", ""), "stopping");
    ASSERT_TRUE(e2e::eventually(
        [&] { return settled(*d, home, jobs.pm->socket_path(), started, 60s).first.state == "stopped"; }, 60s));

    tool.hold("before-start");
    const json deployed = d->result("computeservice.deploy_vm", deploy_params("web-2", image));
    ASSERT_TRUE(deployed.is_object() && deployed.contains("sid")) << deployed.dump();
    const std::string made = deployed["sid"];
    ASSERT_EQ(d->result("computeservice.start_vm", vm_params(started)).value("state", ""), "starting");
    ASSERT_TRUE(e2e::eventually(
        [&] {
          const auto n = running_jobs_of(jobs.pm->socket_path(), made);
          const auto m = running_jobs_of(jobs.pm->socket_path(), started);
          return tool.reached("before-start") && n && *n == 1 && m && *m == 1;
        },
        60s));

    ASSERT_TRUE(jobs.pm->set_faults("close"));
    const auto away = std::chrono::steady_clock::now();
    std::vector<std::string> errors;
    bool released = false;
    while (std::chrono::steady_clock::now() - away < 30s) {
      if (!released && std::chrono::steady_clock::now() - away > 2s) {
        tool.release_all();
        released = true;
      }
      for (const auto& sid : {made, started}) {
        const std::string state = d->result("computeservice.get_vm", vm_params(sid)).value("state", "");
        if (state == "error") errors.push_back(sid);
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(jobs.pm->set_faults(""));
    for (const auto& sid : {made, started}) {
      const auto [end, quiet] = settled(*d, home, jobs.pm->socket_path(), sid);
      std::cout << "VM " << sid << ": settled " << (quiet ? "yes" : "NO") << "; " << text(end) << std::endl;
      EXPECT_TRUE(quiet) << sid << ": " << text(end);
      EXPECT_EQ(end.state, "running") << sid << ": " << text(end) << "\n" << d->stdout_text();
      EXPECT_NE(end.hypervisor, 0) << sid << ": " << text(end);
      EXPECT_EQ(end.slices, 1u) << sid << ": " << text(end);
    }
    EXPECT_TRUE(errors.empty()) << "records that read error while their job went on: " << errors.size() << " looks, "
                                << (errors.empty() ? "" : errors.front()) << "\n"
                                << d->stdout_text();
    delete_and_expect_nothing_left(*d, home, {made, started}, "two VMs");
    EXPECT_EQ(d->interrupt_and_wait(), 0) << d->stderr_text();
    jobs.pm.reset();
  });
}

}  // namespace
