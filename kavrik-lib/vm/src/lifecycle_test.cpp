#include "kavrik/hypervisor/testsupport/standin_vm.hpp"
#include "kavrik/utils/process.hpp"
#include "kavrik/vm/manager.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/file_system.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <vorn_common/cancel.hpp>
#include <vorn_common/wait_deferral.hpp>
#include <vorn_common/work_gate.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::StandinVm;

// Records the manager's calls of the host's network teardown and
// VM-directory release, as "<what> <vm id>".
class RecordingHost final : public HostResources {
 public:
  tl::expected<void, Error> teardown_network(const RuntimeState& state,
                                             const std::unordered_map<std::string, RuntimeState>&) override {
    calls.push_back("teardown " + state.id);
    if (fail_teardown) return tl::make_unexpected(Error(Error::Kind::NetworkError, "boom"));
    return {};
  }
  tl::expected<void, Error> release_vm_dir(const std::filesystem::path& vm_dir) override {
    calls.push_back("release " + vm_dir.filename().string());
    return {};
  }

  std::vector<std::string> calls;
  bool fail_teardown = false;
};

class VmLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn_common::log::init({{"", vorn_common::log::Level::Debug}}, false);
    open_manager(vorn_common::real_file_system());
  }

  void open_manager(vorn_common::FileSystem& fs) {
    auto m = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()), fs);
    ASSERT_TRUE(m) << m.error().display();
    manager_ = std::make_unique<VmManager>(std::move(*m));
    manager_->set_host_resources(host_);
  }

  fs::path vm_dir(const std::string& id) const { return home_.path() / "vms" / id; }

  // A VM recorded with `status`; running ones are played by a stand-in
  // launched in `launch_dir` (by default the VM's directory as this manager names it).
  RuntimeState add_vm(const std::string& id, VmStatus status, NetworkMode mode, testsupport::Knobs knobs = {},
                      std::optional<fs::path> launch_dir = std::nullopt) {
    auto vm = std::make_unique<StandinVm>(launch_dir.value_or(vm_dir(id)), std::move(knobs));
    RuntimeState s;
    s.id = id;
    s.name = "name-" + id;
    s.image_ref = "alpine";
    s.vm_config = vm->config();
    s.vm_config.id = id;
    s.vm_config.network.mode = mode;
    s.vm_config.network.port_forwards = {{8080, 80, "tcp"}};
    s.status = status;
    s.created_at = UtcTime::now();
    if (mode != NetworkMode::None) {
      s.network_state = NetworkState{};
      s.network_state->ip_address = "192.168.200.7/24";
      s.network_state->ovalnet_health = OvalnetHealth::Healthy;
    }
    s.storage_state = StorageState{};
    if (status == VmStatus::Running) {
      auto pid = vm->launch();
      EXPECT_TRUE(pid) << pid.error().display();
      s.vmm_pid = vm->pid();
    }
    EXPECT_TRUE(manager_->save_runtime_state(s));
    vms_.push_back(std::move(vm));
    return s;
  }

  RuntimeState stored(const std::string& id) {
    auto s = manager_->get(id);
    EXPECT_TRUE(s);
    return s ? *s : RuntimeState{};
  }

  vorn_test_support::TempDir home_{"kavrik_life"};
  RecordingHost host_;
  std::unique_ptr<VmManager> manager_;
  std::vector<std::unique_ptr<StandinVm>> vms_;
};

TEST_F(VmLifecycle, StopEndsTheProcessThroughTheApi) {
  vorn_test_support::Leftovers leftovers;
  {
    const auto before = add_vm("aa01", VmStatus::Running, NetworkMode::Tap);
    ASSERT_TRUE(fs::exists(vm_dir("aa01") / "api.sock"));
    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    ASSERT_TRUE(manager_->stop("aa01"));
    EXPECT_TRUE(testsupport::wait_gone(before.vmm_pid, 30s));

    const auto after = stored("aa01");
    EXPECT_EQ(after.status, VmStatus::Stopped);
    EXPECT_TRUE(after.stopped_at);
    EXPECT_EQ(after.vmm_pid, before.vmm_pid);
    EXPECT_EQ(after.network_state, before.network_state);
    EXPECT_FALSE(fs::exists(vm_dir("aa01") / "api.sock"));
    EXPECT_THAT(host_.calls, ElementsAre("teardown aa01", "release aa01"));
    EXPECT_THAT(logs.take(), ElementsAre("Stopping VM vm_id=aa01", "VM stopped vm_id=aa01"));
    EXPECT_THAT(vorn_common::read_file(vm_dir("aa01") / "console.log").value_or(""),
                ::testing::HasSubstr("guest shut down"));

    auto again = manager_->stop("aa01");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "VM is not running");
    vms_.clear();
  }
  leftovers.expect_none();
}

TEST_F(VmLifecycle, HypervisorsThatDoNotStopAreKilled) {
  struct Case {
    std::string knob;
    std::string warning;                    // empty: no warning, killed after the exit wait
    std::chrono::milliseconds api_timeout;  // short only where no answer comes
  };
  const Case cases[] = {
      {"CH_STANDIN_LINGER", "", 30s},
      {"CH_STANDIN_HTTP_500",
       R"(Graceful shutdown failed, killing VM error=API error: API error 500 Internal Server Error: {"error":"stand-in failure"})",
       30s},
      {"CH_STANDIN_HANG", "Graceful shutdown failed, killing VM error=API error: request failed: ", 300ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    StopOptions quick;
    quick.api_timeout = c.api_timeout;
    quick.exit_timeout = 300ms;
    quick.exit_poll = 50ms;
    const std::string id = "bb0" + std::to_string(++n);
    const auto before = add_vm(id, VmStatus::Running, NetworkMode::None, {{c.knob, "1"}});
    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    ASSERT_TRUE(manager_->stop(id, quick)) << c.knob;
    EXPECT_TRUE(testsupport::wait_gone(before.vmm_pid, 30s)) << c.knob;
    EXPECT_EQ(stored(id).status, VmStatus::Stopped);
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), c.warning.empty() ? 2u : 3u) << c.knob;
    if (!c.warning.empty()) {
      EXPECT_THAT(lines[1], StartsWith(c.warning)) << c.knob;
    }
  }
  EXPECT_THAT(host_.calls, ElementsAre("release bb01", "release bb02", "release bb03")) << "mode none: no teardown";
}

TEST_F(VmLifecycle, StopRefusesVmsThatAreNotRunning) {
  for (VmStatus status : {VmStatus::Created, VmStatus::Stopped, VmStatus::Failed}) {
    const std::string id = std::string("cc") + std::string(vm_status_name(status));
    add_vm(id, status, NetworkMode::Tap);
    const auto file = vorn_common::read_file(vm_dir(id) / "state.json");
    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    auto r = manager_->stop(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::VmNotRunning);
    EXPECT_EQ(vorn_common::read_file(vm_dir(id) / "state.json"), file);
    EXPECT_THAT(logs.take(), IsEmpty());
  }
  EXPECT_THAT(host_.calls, IsEmpty());
  EXPECT_EQ(manager_->stop("zz").error().display(), "VM not found: zz");
}

TEST_F(VmLifecycle, StopOfAVmWhoseProcessIsGone) {
  auto s = add_vm("dd01", VmStatus::Running, NetworkMode::Ovalnet);
  s.vmm_pid = 0;
  ASSERT_TRUE(manager_->save_runtime_state(s));
  host_.fail_teardown = true;
  vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
  ASSERT_TRUE(manager_->stop("dd01"));
  EXPECT_THAT(logs.take(),
              ElementsAre("Stopping VM vm_id=dd01", "VM process already exited vm_id=dd01",
                          "Failed to teardown network error=Network error: boom", "VM stopped vm_id=dd01"));
  EXPECT_THAT(host_.calls, ElementsAre("teardown dd01", "release dd01"));
  EXPECT_EQ(stored("dd01").status, VmStatus::Stopped);
}

TEST_F(VmLifecycle, Remove) {
  vorn_test_support::Leftovers leftovers;
  {
    const auto running = add_vm("ee01", VmStatus::Running, NetworkMode::Tap);
    auto refused = manager_->remove("ee01", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "VM is running, use --force to remove");
    EXPECT_TRUE(is_vmm_process_alive(running.vmm_pid, vmm_api_socket(vm_dir("ee01"))));
    EXPECT_EQ(stored("ee01").status, VmStatus::Running);
    EXPECT_THAT(host_.calls, IsEmpty());

    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    ASSERT_TRUE(manager_->remove("name-ee01", true));
    EXPECT_TRUE(testsupport::wait_gone(running.vmm_pid, 30s));
    EXPECT_FALSE(fs::exists(vm_dir("ee01")));
    EXPECT_EQ(manager_->store().states.count("ee01"), 0u);
    EXPECT_EQ(manager_->get("ee01").error().display(), "VM not found: ee01");
    // Forced: stop's teardown and clean-up, then remove's own.
    EXPECT_THAT(host_.calls, ElementsAre("teardown ee01", "release ee01", "teardown ee01", "release ee01"));
    EXPECT_THAT(logs.take(), ElementsAre("Stopping VM vm_id=ee01", "VM stopped vm_id=ee01", "Removing VM vm_id=ee01",
                                         "VM removed vm_id=ee01"));

    add_vm("ee02", VmStatus::Stopped, NetworkMode::None);
    ASSERT_TRUE(manager_->remove("ee02", false));
    EXPECT_FALSE(fs::exists(vm_dir("ee02")));
    vms_.clear();
  }
  leftovers.expect_none();
}

TEST_F(VmLifecycle, LivenessPassFindsKilledHypervisors) {
  vorn_test_support::Leftovers leftovers;
  {
    const auto dead = add_vm("ff01", VmStatus::Running, NetworkMode::Ovalnet);
    const auto alive = add_vm("ff02", VmStatus::Running, NetworkMode::Tap);
    auto no_pid = add_vm("ff03", VmStatus::Running, NetworkMode::Tap);
    no_pid.vmm_pid = 0;
    ASSERT_TRUE(manager_->save_runtime_state(no_pid));
    auto other_program = add_vm("ff04", VmStatus::Running, NetworkMode::None);
    other_program.vmm_pid = ::getpid();  // a pid that now names another program
    ASSERT_TRUE(manager_->save_runtime_state(other_program));
    auto created = add_vm("ff05", VmStatus::Created, NetworkMode::Tap);
    created.vmm_pid = 999999;
    ASSERT_TRUE(manager_->save_runtime_state(created));

    ::kill(dead.vmm_pid, SIGKILL);
    ASSERT_TRUE(testsupport::wait_gone(dead.vmm_pid, 30s));
    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    ASSERT_TRUE(manager_->refresh_liveness());

    auto lines = logs.take();
    std::sort(lines.begin(), lines.end());
    EXPECT_THAT(lines, ElementsAre("Detected dead VM process, cleaning up resources vm_id=ff01",
                                   "Detected dead VM process, cleaning up resources vm_id=ff04"));
    auto calls = host_.calls;
    std::sort(calls.begin(), calls.end());
    EXPECT_THAT(calls, ElementsAre("release ff01", "release ff04", "teardown ff01"));

    const auto after = stored("ff01");
    EXPECT_EQ(after.status, VmStatus::Stopped);
    EXPECT_TRUE(after.stopped_at);
    EXPECT_EQ(after.vmm_pid, dead.vmm_pid);
    ASSERT_TRUE(after.network_state);
    EXPECT_FALSE(after.network_state->ovalnet_health);
    EXPECT_EQ(after.network_state->ip_address, "192.168.200.7/24");
    EXPECT_EQ(stored("ff04").status, VmStatus::Stopped);
    EXPECT_EQ(stored("ff02").status, VmStatus::Running);
    EXPECT_TRUE(is_vmm_process_alive(alive.vmm_pid, vmm_api_socket(vm_dir("ff02"))));
    EXPECT_EQ(stored("ff03").status, VmStatus::Running);
    EXPECT_EQ(stored("ff05").status, VmStatus::Created);

    host_.calls.clear();
    ASSERT_TRUE(manager_->refresh_liveness());
    EXPECT_THAT(logs.take(), IsEmpty());
    EXPECT_THAT(host_.calls, IsEmpty());
    vms_.clear();
  }
  leftovers.expect_none();
}

// The recorded pid now names another program that carries the word
// "cloud-hypervisor" (here a hypervisor of another directory): it is no
// process of this VM, so no operation signals it and the pass counts the VM
// as dead.
TEST_F(VmLifecycle, AReusedPidIsNoHypervisorOfTheVm) {
  vorn_test_support::Leftovers leftovers;
  {
    const fs::path elsewhere = home_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    vorn_common::process::Command command(
        {testsupport::standin_program().string(), "--api-socket", (elsewhere / "api.sock").string()});
    command.out = command.err = vorn_common::process::Sink::null();
    auto decoy = vorn_common::process::spawn(command);
    ASSERT_TRUE(decoy) << decoy.error().message;
    for (int i = 0; i < 1000 && !fs::exists(elsewhere / "api.sock"); ++i) std::this_thread::sleep_for(10ms);

    struct Case {
      std::string id;
      std::function<tl::expected<void, Error>(VmManager&)> operation;
      std::optional<VmStatus> after;  // none: removed
    };
    StopOptions quick;
    quick.api_timeout = 300ms;
    quick.exit_timeout = 300ms;
    quick.exit_poll = 50ms;
    const Case cases[] = {
        {"hh01", [](VmManager& m) { return m.refresh_liveness(); }, VmStatus::Stopped},
        {"hh02", [&](VmManager& m) { return m.stop("hh02", quick); }, VmStatus::Stopped},
        {"hh03", [&](VmManager& m) { return m.remove("hh03", true, quick); }, std::nullopt},
    };
    for (const auto& c : cases) {
      auto s = add_vm(c.id, VmStatus::Created, NetworkMode::None);
      s.status = VmStatus::Running;
      s.vmm_pid = static_cast<std::int32_t>(decoy->pid());
      ASSERT_TRUE(manager_->save_runtime_state(s));
      vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
      ASSERT_TRUE(c.operation(*manager_)) << c.id;
      auto ended = decoy->wait_for(0ms);
      ASSERT_TRUE(ended);
      EXPECT_FALSE(ended->has_value()) << c.id << ": the decoy was killed";
      for (const auto& line : logs.take()) EXPECT_THAT(line, Not(StartsWith("Graceful shutdown failed"))) << c.id;
      if (c.after) {
        EXPECT_EQ(stored(c.id).status, *c.after) << c.id;
      } else {
        EXPECT_EQ(manager_->store().states.count(c.id), 0u) << c.id;
      }
    }
    ASSERT_TRUE(decoy->kill(SIGKILL));
    auto gone = decoy->wait_for(30s);
    EXPECT_TRUE(gone && gone->has_value());
    vms_.clear();
  }
  leftovers.expect_none();
}

// The daemon's manager knows the VM as running with its first hypervisor;
// another process (here another manager of the same home) restarts it. The
// pass judges the VM from its state as it is now, not from the map.
TEST_F(VmLifecycle, LivenessPassLeavesAVmThatAnotherProcessRestarted) {
  vorn_test_support::Leftovers leftovers;
  {
    const auto before = add_vm("ii01", VmStatus::Running, NetworkMode::Tap);
    auto other = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));
    ASSERT_TRUE(other) << other.error().display();
    testsupport::kill_and_wait(before.vmm_pid);
    auto restarted = std::make_unique<StandinVm>(vm_dir("ii01"));
    ASSERT_TRUE(restarted->launch());
    RuntimeState running = before;
    running.vmm_pid = restarted->pid();
    running.started_at = UtcTime::now();
    ASSERT_TRUE(other->save_runtime_state(running));
    vms_.push_back(std::move(restarted));

    ASSERT_TRUE(manager_->refresh_liveness());
    EXPECT_THAT(host_.calls, IsEmpty());
    const auto after = stored("ii01");
    EXPECT_EQ(after.status, VmStatus::Running);
    EXPECT_EQ(after.vmm_pid, running.vmm_pid);
    EXPECT_TRUE(is_vmm_process_alive(running.vmm_pid, vmm_api_socket(vm_dir("ii01"))));
    vms_.clear();
  }
  leftovers.expect_none();
}

// A VM whose lock another holder has (a start, a stop in another process)
// is not judged: the pass never waits, and takes it up once the lock is free.
TEST_F(VmLifecycle, LivenessPassLeavesAVmWhoseOwnerIsAtWork) {
  const auto dead = add_vm("kk01", VmStatus::Running, NetworkMode::None);
  testsupport::kill_and_wait(dead.vmm_pid);
  auto other = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));
  ASSERT_TRUE(other) << other.error().display();
  {
    auto held = other->lock_vm("kk01");
    ASSERT_TRUE(held) << held.error().display();
    ASSERT_TRUE(manager_->refresh_liveness());
    EXPECT_THAT(host_.calls, IsEmpty());
    EXPECT_EQ(stored("kk01").status, VmStatus::Running);
  }
  ASSERT_TRUE(manager_->refresh_liveness());
  EXPECT_THAT(host_.calls, ElementsAre("release kk01"));
  EXPECT_EQ(stored("kk01").status, VmStatus::Stopped);
  EXPECT_EQ(other->lock_vm("zz").error().display(), "VM not found: zz");
}

// A start cut short (its process killed after it recorded its launch)
// leaves a state that still says stopped, with its mark and its hypervisor's
// pid. Whoever owns the VM next judges it by that process: alive, the VM
// runs (and stops or goes like any running VM); gone, it is stopped and
// what the start made is released. Each reader is one case.
TEST_F(VmLifecycle, AStartCutShortIsJudgedByItsProcess) {
  vorn_test_support::Leftovers leftovers;
  {
    StopOptions quick;
    quick.exit_poll = 20ms;
    struct Case {
      std::string id;
      bool hypervisor_alive;
      std::function<tl::expected<void, Error>(VmManager&)> reader;
      std::optional<VmStatus> after;  // none: removed
      std::string error;              // empty: the reader succeeds
    };
    const Case cases[] = {
        {"jj01", true, [](VmManager& m) { return m.refresh_liveness(); }, VmStatus::Running, ""},
        {"jj02", false, [](VmManager& m) { return m.refresh_liveness(); }, VmStatus::Stopped, ""},
        {"jj03", true, [&](VmManager& m) { return m.stop("jj03", quick); }, VmStatus::Stopped, ""},
        {"jj04", true, [&](VmManager& m) { return m.remove("jj04", false, quick); }, VmStatus::Running,
         "VM is running, use --force to remove"},
        {"jj05", false, [&](VmManager& m) { return m.remove("jj05", false, quick); }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      host_.calls.clear();
      auto s = add_vm(c.id, VmStatus::Running, NetworkMode::Tap);
      if (!c.hypervisor_alive) testsupport::kill_and_wait(s.vmm_pid);
      s.status = VmStatus::Stopped;
      s.launching = true;
      ASSERT_TRUE(manager_->save_runtime_state(s));

      const auto read = c.reader(*manager_);
      EXPECT_EQ(read ? std::string() : read.error().display(), c.error);
      if (!c.after) {
        EXPECT_FALSE(fs::exists(vm_dir(c.id)));
        continue;
      }
      const auto after = stored(c.id);
      EXPECT_EQ(after.status, *c.after);
      EXPECT_FALSE(after.launching);
      EXPECT_EQ(after.vmm_pid, s.vmm_pid);
      const bool runs = is_vmm_process_alive(s.vmm_pid, vmm_api_socket(vm_dir(c.id)));
      EXPECT_EQ(runs, *c.after == VmStatus::Running);
      if (!c.hypervisor_alive) {
        EXPECT_THAT(host_.calls, ElementsAre("teardown " + c.id, "release " + c.id));
      }
    }
    vms_.clear();
  }
  leftovers.expect_none();
}

// A home reached through a symbolic link names the same VM directories: a
// hypervisor launched under one spelling is alive for a manager opened under
// the other.
TEST_F(VmLifecycle, AHomeReachedThroughALinkNamesTheSameVms) {
  vorn_test_support::TempDir links("kavrik_life_link");
  const fs::path link = links.path() / "home";
  fs::create_directory_symlink(home_.path(), link);
  vorn_test_support::Leftovers leftovers;
  {
    struct Case {
      std::string id;
      fs::path launched_in;  // the home the hypervisor's command line names
      fs::path judged_from;  // the home the judging manager was opened at
    };
    const Case cases[] = {
        {"jj01", link, home_.path()},
        {"jj02", home_.path(), link},
    };
    for (const auto& c : cases) {
      const auto s = add_vm(c.id, VmStatus::Running, NetworkMode::None, {}, c.launched_in / "vms" / c.id);
      auto judge = VmManager::open(ManagerSettings{}, DataPaths::from_base(c.judged_from));
      ASSERT_TRUE(judge) << judge.error().display();
      RecordingHost host;
      judge->set_host_resources(host);
      ASSERT_TRUE(judge->refresh_liveness());
      EXPECT_THAT(host.calls, IsEmpty()) << c.id;
      EXPECT_EQ(stored(c.id).status, VmStatus::Running) << c.id;
      EXPECT_TRUE(::kill(s.vmm_pid, 0) == 0) << c.id;
    }
    vms_.clear();
  }
  leftovers.expect_none();
}

// A "state.json" that cannot be read as a state hides nothing: the load names
// the file and the cause, lookups and every operation but a forced removal
// say the VM is damaged (never gone), healthy VMs are untouched, and the
// forced removal works from the directory alone: the VM's hypervisor is
// killed and its directory deleted.
TEST_F(VmLifecycle, DamagedStatesAreNamedAndRemovedFromTheirDirectory) {
  vorn_test_support::Leftovers leftovers;
  {
    const auto healthy = add_vm("ll00", VmStatus::Running, NetworkMode::None);
    const auto healthy_file = vorn_common::read_file(vm_dir("ll00") / "state.json");
    ASSERT_TRUE(healthy_file);
    const std::string valid = *runtime_state_to_json(healthy);
    struct Case {
      std::string id;
      std::optional<std::string> text;  // none: a directory in the file's place
      std::string cause;                // part of the reported cause
    };
    std::string wrong_types = valid;
    const std::string pid = "\"vmm_pid\": " + std::to_string(healthy.vmm_pid);
    wrong_types.replace(wrong_types.find(pid), pid.size(), "\"vmm_pid\": \"7\"");
    const Case cases[] = {
        {"ll01", "", "EOF while parsing"},
        {"ll02", valid.substr(0, 40), "EOF while parsing"},
        {"ll03", "garbage ]", "expected value at line 1 column 1"},
        {"ll04", wrong_types, "invalid type: string \"7\", expected i32"},
        {"ll05", "\xff\xfe{}", "stream did not contain valid UTF-8"},
        {"ll06", std::nullopt, "Is a directory"},
        {"ll07", valid, "its id \"ll00\" is not its directory's name"},  // another VM's state
    };
    std::vector<std::unique_ptr<StandinVm>> hypervisors;
    for (const auto& c : cases) {
      fs::create_directories(vm_dir(c.id));
      if (c.text) {
        ASSERT_TRUE(vorn_common::write_file_atomic(vm_dir(c.id) / "state.json", *c.text));
      } else {
        fs::create_directories(vm_dir(c.id) / "state.json");
      }
      hypervisors.push_back(std::make_unique<StandinVm>(vm_dir(c.id)));
      ASSERT_TRUE(hypervisors.back()->launch()) << c.id;
    }

    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));
    ASSERT_TRUE(opened) << opened.error().display();
    VmManager& m = *opened;
    const auto load_lines = logs.take();
    EXPECT_EQ(load_lines.size(), std::size(cases));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      const std::string file = (vm_dir(c.id) / "state.json").string();
      EXPECT_EQ(std::count_if(load_lines.begin(), load_lines.end(),
                              [&](const std::string& line) {
                                return line.find("file=" + file) != std::string::npos &&
                                       line.find(c.cause) != std::string::npos;
                              }),
                1);
      for (const auto& failed : {m.get(c.id).map([](auto) {}), m.stop(c.id), m.start(c.id), m.remove(c.id, false)}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), Error::Kind::VmStateDamaged);
        EXPECT_THAT(failed.error().display(), StartsWith("VM state damaged: " + file + ": "));
        EXPECT_THAT(failed.error().display(), HasSubstr(c.cause));
      }
      EXPECT_EQ(m.store().damaged.count(c.id), 1u);
      EXPECT_EQ(m.store().states.count(c.id), 0u);
      // Nothing was written over the damaged file.
      if (c.text) {
        EXPECT_EQ(vorn_common::read_file(vm_dir(c.id) / "state.json"), *c.text);
      } else {
        EXPECT_TRUE(fs::is_directory(vm_dir(c.id) / "state.json"));
      }
    }
    EXPECT_THAT(logs.take(), IsEmpty()) << "each damaged file is reported once";
    ASSERT_TRUE(m.refresh_liveness());
    EXPECT_EQ(m.store().states.at("ll00").status, VmStatus::Running);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].id);
      ASSERT_TRUE(m.remove(cases[i].id, true));
      EXPECT_TRUE(hypervisors[i]->wait_no_process(30s));
      EXPECT_FALSE(fs::exists(vm_dir(cases[i].id)));
    }
    // Once no damaged VM is left, whose name could be any of them.
    for (const auto& c : cases) EXPECT_EQ(m.get(c.id).error().kind(), Error::Kind::VmNotFound) << c.id;
    EXPECT_TRUE(is_vmm_process_alive(healthy.vmm_pid, vmm_api_socket(vm_dir("ll00"))));
    EXPECT_EQ(vorn_common::read_file(vm_dir("ll00") / "state.json"), *healthy_file);
    vms_.clear();
  }
  leftovers.expect_none();
}

// A damaged VM's TAP device is named by its id alone: its removal takes it
// down before the directory is released.
TEST_F(VmLifecycle, TheRemovalOfADamagedVmTakesItsTapDeviceDown) {
  fs::create_directories(vm_dir("dd01"));
  ASSERT_TRUE(vorn_common::write_file_atomic(vm_dir("dd01") / "state.json", "garbage"));
  open_manager(vorn_common::real_file_system());
  ASSERT_TRUE(manager_->remove("dd01", true));
  EXPECT_THAT(host_.calls, ElementsAre("teardown dd01", "release dd01"));
  EXPECT_FALSE(fs::exists(vm_dir("dd01")));
}

// A VM whose directory is gone, or is a symbolic link now, while its
// hypervisor runs: the removal by id ends the processes that name its
// sockets, whatever the directory holds, and follows no link.
TEST_F(VmLifecycle, TheRemovalOfAVmWhoseDirectoryIsGoneReleasesWhatItsIdNames) {
  vorn_test_support::Leftovers leftovers;
  {
    auto m = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));  // the host's own release
    ASSERT_TRUE(m) << m.error().display();
    const fs::path away = home_.path() / "away";
    fs::create_directories(away);
    struct Case {
      const char* label;
      std::string id;
      bool link;  // a link to `away/<id>` in the directory's place; otherwise it is moved there
    };
    const Case cases[] = {{"moved away", "aa0000000001", false}, {"replaced by a link", "aa0000000002", true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      const auto vm = add_vm(c.id, VmStatus::Running, NetworkMode::None);
      ASSERT_TRUE(m->get(c.id));
      fs::rename(vm_dir(c.id), away / c.id);
      if (c.link) fs::create_directory_symlink(away / c.id, vm_dir(c.id));
      ASSERT_TRUE(is_vmm_process_alive(vm.vmm_pid, vmm_api_socket(vm_dir(c.id))));

      ASSERT_TRUE(m->remove(c.id, true));
      EXPECT_TRUE(testsupport::wait_gone(vm.vmm_pid, 30s));
      EXPECT_EQ(m->store().states.count(c.id), 0u);
      // What lies behind the link is not the VM's: nothing of it is deleted.
      EXPECT_TRUE(fs::exists(away / c.id / "state.json"));
      EXPECT_EQ(fs::is_symlink(vm_dir(c.id)), c.link);
    }
    vms_.clear();
  }
  leftovers.expect_none();
}

// The network of such a VM goes too: from its last known state, or, for an
// id the manager never loaded (a restart after the directory went), its TAP
// device by the id, and the answer is then "not found".
TEST_F(VmLifecycle, TheRemovalOfAVmWhoseDirectoryIsGoneTakesItsNetworkDown) {
  fs::create_directories(vm_dir("bb0000000001"));
  RuntimeState s;
  s.id = "bb0000000001";
  s.name = "tapped";
  s.vm_config.network.mode = NetworkMode::Tap;
  ASSERT_TRUE(manager_->save_runtime_state(s));
  fs::remove_all(vm_dir("bb0000000001"));
  ASSERT_TRUE(manager_->remove("tapped", true));
  EXPECT_THAT(host_.calls, ElementsAre("teardown bb0000000001", "release bb0000000001"));

  host_.calls.clear();
  auto unknown = manager_->remove("bb0000000002", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), Error::Kind::VmNotFound);
  EXPECT_THAT(host_.calls, ElementsAre("teardown bb0000000002", "release bb0000000002"));
  // A query that is no VM id names nothing to release.
  host_.calls.clear();
  EXPECT_EQ(manager_->remove("no-such-vm", true).error().kind(), Error::Kind::VmNotFound);
  EXPECT_THAT(host_.calls, IsEmpty());
}

// A damaged state's name cannot be read: a look-up by a name that matches
// nothing else cannot say "not found" while it is there.
TEST_F(VmLifecycle, ALookupThatADamagedVmCouldAnswerIsNeverNotFound) {
  add_vm("cc01", VmStatus::Stopped, NetworkMode::None);
  fs::create_directories(vm_dir("cc02"));
  ASSERT_TRUE(vorn_common::write_file_atomic(vm_dir("cc02") / "state.json", "{\"id\": \"cc02\", \"na"));
  open_manager(vorn_common::real_file_system());
  EXPECT_TRUE(manager_->get("name-cc01"));
  for (const auto& failed : {manager_->get("web").map([](auto) {}), manager_->find_by_name("web").map([](auto) {}),
                             manager_->remove("web", true)}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Error::Kind::VmStateDamaged);
    EXPECT_THAT(failed.error().display(), HasSubstr((vm_dir("cc02") / "state.json").string()));
    EXPECT_THAT(failed.error().display(), HasSubstr("it may be web"));
  }
  EXPECT_TRUE(fs::exists(vm_dir("cc02") / "state.json"));
  // Without the damaged VM, the answer is "not found" again.
  ASSERT_TRUE(manager_->remove("cc02", true));
  EXPECT_EQ(manager_->get("web").error().kind(), Error::Kind::VmNotFound);
}

TEST_F(VmLifecycle, LivenessPassKeepsAVmWhoseSaveFailed) {
  vorn_common::FaultyFileSystem faulty;
  open_manager(faulty);
  const auto dead = add_vm("gg01", VmStatus::Running, NetworkMode::None);
  testsupport::kill_and_wait(dead.vmm_pid);
  faulty.fail_from(vorn_common::FaultyFileSystem::Call::rename,
                   faulty.calls(vorn_common::FaultyFileSystem::Call::rename) + 1, EIO);
  for (int pass = 0; pass < 2; ++pass) {
    vorn_test_support::LogCapture logs("kavrik_lib::vm::manager");
    ASSERT_TRUE(manager_->refresh_liveness());
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Detected dead VM process, cleaning up resources vm_id=gg01");
    EXPECT_THAT(lines[1], StartsWith("Failed to persist stopped status vm_id=gg01 error=IO error: "));
    EXPECT_EQ(manager_->store().states.at("gg01").status, VmStatus::Running);
  }
  faulty.reset();
}

// Another holder keeps a VM's lock (as another process at work on it may for
// ever): a start, stop or removal that waits for it gives the wait up once
// the request it serves is cancelled (its caller closed its connection, or
// the server stops), having done nothing.
TEST_F(VmLifecycle, AWaitForABusyVmEndsWithItsCaller) {
  add_vm("ww01", VmStatus::Stopped, NetworkMode::None);
  auto other = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));
  ASSERT_TRUE(other) << other.error().display();
  auto held = other->lock_vm("ww01");
  ASSERT_TRUE(held) << held.error().display();
  const std::function<tl::expected<void, Error>(VmManager&)> ops[] = {
      [](VmManager& m) { return m.start("ww01"); },
      [](VmManager& m) { return m.stop("ww01"); },
      [](VmManager& m) { return m.remove("ww01", true); },
  };
  const char* names[] = {"start", "stop", "remove"};
  for (int op = 0; op < 3; ++op) {
    // The caller's connection closed, or the server's token cancelled.
    for (const bool by_hang_up : {false, true}) {
      SCOPED_TRACE(std::string(names[op]) + (by_hang_up ? " by hang-up" : " by the server"));
      auto server = vorn_common::CancelToken::make();
      ASSERT_TRUE(server);
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      auto request = vorn_common::CancelToken::child(*server, pair[0]);
      auto result = std::async(std::launch::async, [&] {
        vorn_common::CancelToken::Scope scope(request.get());
        return ops[op](*manager_);
      });
      EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);  // it waits for the holder
      if (by_hang_up) {
        ::close(pair[1]);
      } else {
        (*server)->cancel();
      }
      const bool ended = result.wait_for(20s) == std::future_status::ready;
      if (!ended) held = tl::make_unexpected(Error::vm_not_found("released"));  // let the wait end
      ASSERT_TRUE(ended);
      const auto r = result.get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "IO error: the wait for VM ww01 was abandoned: its caller went away");
      if (!by_hang_up) ::close(pair[1]);
      ::close(pair[0]);
      EXPECT_THAT(host_.calls, IsEmpty());
      EXPECT_EQ(stored("ww01").status, VmStatus::Stopped);
    }
  }
  // Without a cancellation a wait lasts until the holder is done.
  auto removal = std::async(std::launch::async, [&] { return manager_->remove("ww01", true); });
  EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout);
  held = tl::make_unexpected(Error::vm_not_found("released"));
  ASSERT_TRUE(removal.get());
  EXPECT_FALSE(fs::exists(vm_dir("ww01")));
}

// A caller that waits without a thread (a server's request parked on a
// timer) is never made to wait for a VM's lock: while another holder has
// it, a start, stop or removal fails at once, having done nothing, and names
// the lock it would have waited for; once that is free, it goes ahead.
TEST_F(VmLifecycle, ADeferredWaitForABusyVmFailsAtOnceAndNamesTheLock) {
  add_vm("wd01", VmStatus::Stopped, NetworkMode::None);
  auto other = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));
  ASSERT_TRUE(other) << other.error().display();
  auto held = other->lock_vm("wd01");
  ASSERT_TRUE(held) << held.error().display();
  const std::function<tl::expected<void, Error>(VmManager&)> ops[] = {
      [](VmManager& m) { return m.start("wd01"); },
      [](VmManager& m) { return m.stop("wd01"); },
      [](VmManager& m) { return m.remove("wd01", true); },
  };
  vorn_common::WaitDeferral deferral;
  for (const auto& op : ops) {
    deferral.clear();
    // Bounded only so that a wait fails the test instead of hanging it.
    auto result = std::async(std::launch::async, [&] {
      vorn_common::WaitDeferral::Scope scope(deferral);
      return op(*manager_);
    });
    const bool ended = result.wait_for(20s) == std::future_status::ready;
    if (!ended) held = tl::make_unexpected(Error::vm_not_found("released"));  // let the wait end
    ASSERT_TRUE(ended);
    const auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: the wait for VM wd01 was deferred: another holder has its lock");
    ASSERT_TRUE(deferral.lock_file());
    EXPECT_EQ(*deferral.lock_file(), vm_dir("wd01") / "vm.lock");
    EXPECT_FALSE(deferral.wait_over_now());
    EXPECT_THAT(host_.calls, IsEmpty());
    EXPECT_EQ(stored("wd01").status, VmStatus::Stopped);
  }
  held = tl::make_unexpected(Error::vm_not_found("released"));
  EXPECT_TRUE(deferral.wait_over_now());
  deferral.clear();
  vorn_common::WaitDeferral::Scope scope(deferral);
  ASSERT_TRUE(manager_->remove("wd01", true));
  EXPECT_FALSE(deferral.deferred());
  EXPECT_FALSE(fs::exists(vm_dir("wd01")));
}

// A thread that holds a place among a bounded kind of work (the daemon's VM
// tasks hold one among the node's heavy steps) gives it back while it waits
// for what is no work of its own. A wait for another holder of the VM's lock
// takes one again before the VM's lock is taken and its devices and mounts
// released; a guest that ignores its shutdown is waited for under the VM's
// lock, so the place goes back for good and the release waits for none.
TEST_F(VmLifecycle, AWaitForTheGuestOrAnotherHolderHoldsNoPlace) {
  StopOptions slow;  // the guest ignores its shutdown until the exit wait ends
  slow.api_timeout = 2s;
  slow.exit_timeout = 2s;
  slow.exit_poll = 20ms;
  add_vm("hp01", VmStatus::Running, NetworkMode::None, {{"CH_STANDIN_LINGER", "1"}});
  add_vm("hp02", VmStatus::Stopped, NetworkMode::None);
  auto other = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_.path()));
  ASSERT_TRUE(other) << other.error().display();
  auto held = other->lock_vm("hp02");
  ASSERT_TRUE(held) << held.error().display();
  const auto release_held = [&] { held = tl::make_unexpected(Error::vm_not_found("released")); };
  struct Case {
    const char* label;
    std::function<tl::expected<void, Error>()> op;
    std::function<void()> end_wait;
    std::string released;  // the host call after the wait
    bool takes_place_again;
  };
  const Case cases[] = {
      {"a stop whose guest ignores it", [&] { return manager_->stop("hp01", slow); }, [] {}, "release hp01", false},
      {"a removal while another holder has the lock", [&] { return manager_->remove("hp02", true); }, release_held,
       "release hp02", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vorn_common::WorkGate gate(1);
    std::atomic<bool> holding{false};
    auto result = std::async(std::launch::async, [&] {
      vorn_common::HeldPlace place(gate);
      holding = true;
      return c.op();
    });
    // The place is the operation's before anyone else tries for it: taken
    // first here, it would wait for it behind this test.
    while (!holding) std::this_thread::yield();
    const auto running = [&] { return result.wait_for(1ms) == std::future_status::timeout; };
    std::optional<vorn_common::WorkGate::Place> mine;
    for (int i = 0; i < 20'000 && !mine && running(); ++i) mine = gate.try_take();
    if (!mine) release_held();  // let a removal that waits end
    ASSERT_TRUE(mine) << "the place was held throughout the wait";
    c.end_wait();
    if (c.takes_place_again) {
      // The wait is over: nothing is released until a place is free again.
      for (int i = 0; i < 20'000 && gate.waiting() == 0 && running(); ++i) {
      }
      EXPECT_EQ(gate.waiting(), 1u);
      EXPECT_THAT(host_.calls, Not(::testing::Contains(c.released)));
      mine.reset();
    }
    const auto r = result.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_THAT(host_.calls, ::testing::Contains(c.released));
    EXPECT_EQ(gate.waiting(), 0u);
    mine.reset();
    EXPECT_EQ(gate.taken(), 0u);
  }
}

// A caller that waits without a thread is not made to wait for a guest that
// shuts down: its stop tells the guest once and fails at once, naming a
// check of the hypervisor's end; the runs after it go on from what they
// find, and kill a hypervisor that outlives the exit limit counted from the
// first. A removal that must stop its VM does the same.
TEST_F(VmLifecycle, ADeferredStopGivesItsGuestsWaitUp) {
  StopOptions quick;
  quick.api_timeout = 2s;
  quick.exit_timeout = 300ms;
  quick.exit_poll = 20ms;
  struct Case {
    const char* id;
    testsupport::Knobs guest;
    bool remove;
  };
  const Case cases[] = {
      {"ds01", {}, false},
      {"ds02", {{"CH_STANDIN_LINGER", "1"}}, false},
      {"ds03", {{"CH_STANDIN_LINGER", "1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_vm(c.id, VmStatus::Running, NetworkMode::None, c.guest);
    vorn_common::WaitDeferral deferral;
    vorn_common::WaitDeferral::Scope scope(deferral);
    tl::expected<void, Error> r;
    int deferred_runs = 0;
    for (int run = 0; run < 100; ++run) {
      deferral.clear();
      r = c.remove ? manager_->remove(c.id, true, quick) : manager_->stop(c.id, quick);
      if (!deferral.deferred()) break;
      ++deferred_runs;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(),
                std::string("IO error: the wait for VM ") + c.id + " to stop was deferred: its guest shuts down");
      EXPECT_FALSE(deferral.lock_file());
      EXPECT_THAT(host_.calls, Not(::testing::Contains(std::string("release ") + c.id)));
      for (int i = 0; i < 2'000 && !deferral.wait_over_now(); ++i) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(deferral.deferred());
    if (!c.guest.empty()) {
      EXPECT_GE(deferred_runs, 1);
    }
    EXPECT_THAT(host_.calls, ::testing::Contains(std::string("release ") + c.id));
    if (c.remove) {
      EXPECT_FALSE(fs::exists(vm_dir(c.id)));
    } else {
      EXPECT_EQ(stored(c.id).status, VmStatus::Stopped);
    }
  }
}

}  // namespace
}  // namespace kavrik

namespace kavrik {
namespace {

// A directory that a creation killed before its state was saved (or a
// removal killed once its state had gone) leaves: its lock files and, from
// a cut write, a temporary. No VM: the liveness pass (so every start-up) and
// a removal that finds no VM of its query delete it, but never while
// another holder has one of its locks or the VMs directory's (a creation or
// removal under way), nor one that holds anything else.
TEST_F(VmLifecycle, DirectoriesWithoutStateGoUnlessSomeoneIsAtWorkOnThem) {
  enum class Held { Nothing, VmLock, StateLock, VmsLock };
  struct Case {
    const char* label;
    std::vector<std::string> files;
    Held held;
    bool gone;
  };
  const Case cases[] = {
      {"lock files", {"vm.lock", "state.lock"}, Held::Nothing, true},
      {"lock files and a temporary", {"vm.lock", "state.lock", ".tmpAb12Cd"}, Held::Nothing, true},
      {"nothing at all", {}, Held::Nothing, true},
      {"its lock held (a creation)", {"vm.lock", "state.lock"}, Held::VmLock, false},
      // (A removal's lookup reads the states first, and waits for a save.)
      {"its state lock held (a save)", {"vm.lock", "state.lock", ".tmpAb12Cd"}, Held::StateLock, false},
      {"the VMs directory's lock held", {"vm.lock"}, Held::VmsLock, false},
      {"something else in it", {"vm.lock", "console.log"}, Held::Nothing, false},
  };
  const std::function<void(const std::string&)> ways[] = {
      [&](const std::string&) { ASSERT_TRUE(manager_->refresh_liveness()); },
      [&](const std::string& id) {
        auto removed = manager_->remove(id, true);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), Error::Kind::VmNotFound);
      },
  };
  int n = 0;
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      if (&way != &ways[0] && c.held == Held::StateLock) continue;
      SCOPED_TRACE(c.label);
      const std::string id = "cc00000000" + std::to_string(10 + n++);
      fs::create_directories(vm_dir(id));
      for (const auto& f : c.files) std::ofstream(vm_dir(id) / f) << "";
      // A VM beside it is left as it is.
      const auto kept = add_vm("dd00000000" + std::to_string(10 + n), VmStatus::Stopped, NetworkMode::None);
      std::optional<DirLock> held;
      if (c.held == Held::VmLock) held = acquire_dir_lock(vm_dir(id) / "vm").value();
      if (c.held == Held::StateLock) held = acquire_dir_lock(vm_dir(id) / "state.json").value();
      if (c.held == Held::VmsLock) held = acquire_dir_lock(home_.path() / "vms" / ".vms").value();
      way(id);
      EXPECT_EQ(fs::exists(vm_dir(id)), !c.gone);
      EXPECT_TRUE(fs::exists(vm_dir(kept.id) / "state.json"));
      // Once nobody is at work on it, a directory without state goes.
      held.reset();
      if (c.held != Held::Nothing) {
        way(id);
        EXPECT_FALSE(fs::exists(vm_dir(id)));
      }
    }
  }
}

}  // namespace
}  // namespace kavrik
