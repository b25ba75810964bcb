#include "kavrik/hypervisor/process.hpp"

#include "kavrik/hypervisor/testsupport/standin_vm.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/work_gate.hpp>
#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <sstream>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::StandinVm;

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The example VM: 2 vCPUs, 1024 MiB, virtiofs root, TAP with MAC, vsock 7.
VmConfig example_config() {
  VmConfig c;
  c.vcpu = 2;
  c.memory_mb = 1024;
  c.kernel.path = "/k/vmlinux";
  c.kernel.cmdline = "console=hvc0";
  c.rootfs.type = RootfsType::Virtiofs;
  c.rootfs.source = "/v/storage/virtiofsd.sock";
  c.network.tap_device = "tap-abcdef12";
  c.network.mac_address = "52:54:00:0a:1b:ff";
  c.vsock_cid = 7;
  return c;
}

// Eleven options with one value each make the 22 elements. The whole vector is compared, so a
// change in the order of the options fails here too.
TEST(HypervisorArgs, ExampleConfigGivesTwentyTwoElements) {
  const std::vector<std::string> expected = {
      "--api-socket", "/v/api.sock",
      "--cpus",       "boot=2",
      "--memory",     "size=1024M,shared=on",
      "--kernel",     "/k/vmlinux",
      "--cmdline",    "console=hvc0",
      "--fs",         "tag=rootfs,socket=/v/storage/virtiofsd.sock",
      "--console",    "file=/v/console.log",
      "--serial",     "off",
      "--net",        "tap=tap-abcdef12,mac=52:54:00:0a:1b:ff",
      "--vsock",      "cid=7,socket=/v/vsock.sock",
      "--log-file",   "/v/cloud-hypervisor.log",
  };
  EXPECT_EQ(build_cloud_hypervisor_args("/v", example_config()), expected);
}

TEST(HypervisorArgs, OptionalOptions) {
  VmConfig c = example_config();
  c.vsock_cid = 0;
  c.network.tap_device.reset();  // the MAC alone gives no device
  c.rootfs.type = RootfsType::VirtioBlock;
  c.rootfs.source = "/v/rootfs.img";
  c.kernel.initrd_path = "/k/initrd";
  c.log_path = "/elsewhere/console";
  // The first mount has no type and counts as virtiofs. The second is "9p" and adds no argument.
  // The third has no tag, so its target "/untagged" becomes the tag; its `true` leaves no trace in
  // the arguments.
  c.mounts = {{"/s/m0.sock", "/data", std::nullopt, false, "mount0"},
              {"/host/dir", "/nine", "9p", false, "mount1"},
              {"/s/m2.sock", "/untagged", "virtiofs", true, std::nullopt}};
  const std::vector<std::string> expected = {
      "--api-socket", "/v/api.sock",
      "--cpus",       "boot=2",
      "--memory",     "size=1024M,shared=on",
      "--kernel",     "/k/vmlinux",
      "--cmdline",    "console=hvc0",
      "--initramfs",  "/k/initrd",
      "--disk",       "path=/v/rootfs.img",
      "--console",    "file=/elsewhere/console",
      "--serial",     "off",
      "--fs",         "tag=mount0,socket=/s/m0.sock",
      "--fs",         "tag=/untagged,socket=/s/m2.sock",
      "--log-file",   "/v/cloud-hypervisor.log",
  };
  EXPECT_EQ(build_cloud_hypervisor_args("/v", c), expected);
}

TEST(HypervisorArgs, CommaInAnOptionValueIsRefused) {
  struct Case {
    std::string what;
    std::function<void(VmConfig&)> change;
    // The default lets the rows that change only the configuration leave the directory out. The
    // row with "/v,x=1" also puts a comma into the default console path, so its expected message
    // relies on the VM directory being checked first.
    fs::path vm_dir = "/v";
  };
  const Case cases[] = {
      {"VM directory", [](VmConfig&) {}, "/v,x=1"},
      {"console file", [](VmConfig& c) { c.log_path = "/c,path=/etc/shadow"; }},
      {"root file system source", [](VmConfig& c) { c.rootfs.source = "/s.sock,tag=x"; }},
      {"TAP device", [](VmConfig& c) { c.network.tap_device = "tap0,mac=1"; }},
      {"MAC address", [](VmConfig& c) { c.network.mac_address = "52:54:00:00:00:01,ip=1"; }},
      {"mount tag",
       [](VmConfig& c) {
         // Without a tag the target is used as the tag, so a comma in the target is reported under
         // "mount tag".
         c.mounts = {{"/s", "/t,x", std::nullopt, false, std::nullopt}};
       }},
      {"mount source",
       [](VmConfig& c) {
         // With the tag "m" given, the source is the only value here that has a comma.
         c.mounts = {{"/s,x", "/t", "virtiofs", false, "m"}};
       }},
  };
  for (const auto& k : cases) {
    // Each row starts from a fresh example without commas, so the error can come only from that
    // row's change.
    VmConfig c = example_config();
    k.change(c);
    auto r = check_option_values(k.vm_dir, c);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().kind(), Error::Kind::ConfigError);
    EXPECT_THAT(r.error().display(), ::testing::StartsWith("Config error: " + k.what + " contains ','")) << k.what;
  }
  VmConfig ok = example_config();
  ok.kernel.cmdline = "kavrik.dns=1.1.1.1,8.8.8.8";                 // a whole value, no option list
  ok.mounts = {{"/host,dir", "/nine", "9p", false, std::nullopt}};  // never reaches the hypervisor
  EXPECT_TRUE(check_option_values("/v", ok));
}

TEST(HypervisorArgs, LoggedArgumentsHideTheGuestEnvironment) {
  // Three cases in one list: the text in the kernel path stays because it does not follow
  // "--cmdline"; "kavrik.env=" after "rw " starts a parameter, so its value is replaced up to the
  // next space; in "xkavrik.env=keep" the character before the match is 'x', so it is left alone.
  const std::vector<std::string> args = {"--kernel", "/k/kavrik.env=x", "--cmdline",
                                         "rw kavrik.env=U0VDUkVUPTE= kavrik.workdir=/ xkavrik.env=keep"};
  const std::vector<std::string> expected = {"--kernel", "/k/kavrik.env=x", "--cmdline",
                                             "rw kavrik.env=<redacted> kavrik.workdir=/ xkavrik.env=keep"};
  EXPECT_EQ(redact_args(args), expected);
}

class HypervisorLaunch : public ::testing::Test {
 protected:
  // A member of the fixture, so it outlives the VMs that are local to a test body and keep their
  // files in it.
  vorn_test_support::TempDir dir_{"kavrik_launch"};
};

TEST_F(HypervisorLaunch, ProgramLookup) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "cloud-hypervisor") << "#!/bin/sh\n";
  fs::permissions(bin / "cloud-hypervisor", fs::perms(0755));
  const fs::path fallback = dir_.path() / "fallback";
  // An empty file without execute permission: a fall-back is returned because it exists, as the
  // last row of the table shows.
  std::ofstream(fallback) << "";

  LaunchOptions opts;
  opts.host.search_path = bin.string();
  opts.fallbacks = {dir_.path() / "missing", fallback};

  struct Case {
    // No value means the variable is unset, which is a different case from a variable set to the
    // empty string.
    std::optional<std::string> env;
    std::optional<std::string> search_path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      // An existing path is taken whatever it is, a directory too.
      {dir_.path().string(), bin.string(), dir_.path()},
      {(dir_.path() / "nope").string(), bin.string(), bin / "cloud-hypervisor"},
      {std::string(""), bin.string(), bin / "cloud-hypervisor"},
      {std::string("/tmp/\xff"), bin.string(), bin / "cloud-hypervisor"},
      {std::nullopt, (dir_.path() / "empty").string(), fallback},
  };
  // Only the first row's variable is accepted. The next three hold a missing path, an empty string
  // and a byte that is not valid UTF-8, and each falls through to the search path. The last has no
  // variable and a search directory that does not exist, so the first fall-back that exists wins,
  // past "missing".
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("KAVRIK_CH_BIN", c.env->c_str(), 1);
    } else {
      ::unsetenv("KAVRIK_CH_BIN");
    }
    LaunchOptions o = opts;
    o.host.search_path = c.search_path;
    auto found = find_cloud_hypervisor(o);
    ASSERT_TRUE(found) << c.env.value_or("(unset)");
    EXPECT_EQ(*found, *c.expected) << c.env.value_or("(unset)");
  }
  ::unsetenv("KAVRIK_CH_BIN");
  // With the variable unset, nothing on the search path and no existing fall-back, all three
  // sources fail and the error is returned.
  LaunchOptions none = opts;
  none.host.search_path = (dir_.path() / "empty").string();
  none.fallbacks = {dir_.path() / "missing"};
  auto missing = find_cloud_hypervisor(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Cloud Hypervisor not found: cloud-hypervisor not found. Install it or set KAVRIK_CH_BIN env var.");
}

TEST_F(HypervisorLaunch, StandInGetsTheArgumentListOfBlockAndVirtiofsConfigs) {
  vorn_test_support::Leftovers leftovers;
  // The launch logs its arguments only when Debug is enabled for its target; without this the
  // first expected line would not appear.
  vorn_common::log::init({{"", vorn_common::log::Level::Debug}}, false);
  for (RootfsType type : {RootfsType::VirtioBlock, RootfsType::Virtiofs}) {
    // Made anew for each type, so the count of two lines below covers a single launch.
    vorn_test_support::LogCapture logs("kavrik_lib::hypervisor::process");
    const fs::path vm_dir = dir_.path() / (type == RootfsType::Virtiofs ? "fs" : "block");
    StandinVm vm(vm_dir);
    VmConfig& c = vm.config();
    c.rootfs.type = type;
    c.kernel.cmdline += " kavrik.env=U0VDUkVUPTE= kavrik.ip=192.168.200.2/24";
    c.network.tap_device = "tap-12345678";
    c.network.mac_address = "52:54:00:01:02:03";
    c.mounts = {{(vm_dir / "mount-0.sock").string(), "/data", "virtiofs", false, "mount0"}};
    auto pid = vm.launch();
    ASSERT_TRUE(pid) << pid.error().display();
    EXPECT_GT(*pid, 0u);

    const auto info = vm.info();
    ASSERT_TRUE(info.is_object());
    EXPECT_EQ(info["pid"], *pid);
    // The process gets the full arguments, the guest environment included: redact_args works on a
    // copy, so only the log line is changed.
    EXPECT_EQ(info["args"].get<std::vector<std::string>>(), build_cloud_hypervisor_args(vm_dir, c));
    EXPECT_EQ(info["kavrik"]["cmd"], nlohmann::json({"/bin/sh"}));
    EXPECT_EQ(info["kavrik"]["env"], nlohmann::json({"SECRET=1"}));
    EXPECT_EQ(info["kavrik"]["ip"], "192.168.200.2/24");

    const auto lines = logs.take();
    // One line from before the start and one from after readiness.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("Launching cloud-hypervisor bin=" + testsupport::standin_program().string()));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("kavrik.env=<redacted>"));
    EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("U0VDUkVUPTE=")));
    EXPECT_EQ(lines[1], "Cloud Hypervisor started pid=" + std::to_string(*pid));
  }
  leftovers.expect_none();
}

// A hypervisor is up within milliseconds: the launch looks again soon after
// its first attempt (made before the new process can have its socket)
// instead of waiting out a whole polling interval.
TEST_F(HypervisorLaunch, AQuickHypervisorIsFoundReadyWellBeforeAPollingInterval) {
  LaunchOptions patient;
  // The pause between attempts starts at the smaller of 5 ms and this interval, then doubles: 5,
  // 10, 20 ms and so on up to 40 s. If it started at the full interval, the second attempt would
  // come only after 40 s and the time check below would fail.
  patient.poll_interval = 40s;
  patient.readiness_timeout = 120s;
  StandinVm vm(dir_.path() / "vm");
  const auto began = std::chrono::steady_clock::now();
  auto pid = vm.launch(patient);
  ASSERT_TRUE(pid) << pid.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - began, patient.poll_interval);
}

TEST_F(HypervisorLaunch, ConsoleFileTakesBothStreamsAndIsTruncated) {
  const fs::path vm_dir = dir_.path() / "vm";
  fs::create_directories(vm_dir);
  // Old text that would still show at the start of the file if the launch appended to it instead
  // of truncating.
  std::ofstream(vm_dir / "console.log") << std::string(4096, 'o') << "\n";
  // With no mask the 0666 that the launch asks for reaches the new file unchanged, which the
  // permission check at the end needs.
  const mode_t old_mask = ::umask(0);
  {
    // The scope ends this VM before its console file is read.
    StandinVm vm(vm_dir);
    vm.config().log_path.reset();  // the default console file in the VM directory
    auto pid = vm.launch();
    ASSERT_TRUE(pid) << pid.error().display();
  }
  StandinVm other(dir_.path() / "other");
  auto pid = other.launch();
  ::umask(old_mask);
  ASSERT_TRUE(pid) << pid.error().display();

  const std::string text = read_file(vm_dir / "console.log");
  EXPECT_THAT(text, ::testing::StartsWith("cloud-hypervisor stand-in: booting guest\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("no KVM here"));  // standard error
  EXPECT_EQ(text.find("ooo"), std::string::npos);
  // Checked on the other VM, whose console file the launch had to create; the first one existed
  // already and kept the mode it had.
  EXPECT_EQ(fs::status(dir_.path() / "other" / "console.log").permissions() & fs::perms::all, fs::perms(0666));
}

TEST_F(HypervisorLaunch, Failures) {
  vorn_test_support::Leftovers leftovers;
  LaunchOptions quick;
  quick.readiness_timeout = 300ms;
  {
    // A program path that exists but cannot run.
    StandinVm vm(dir_.path() / "dir");
    auto r = testsupport::with_standin_env({}, [&] {
      ::setenv("KAVRIK_CH_BIN", dir_.path().c_str(), 1);
      return launch_cloud_hypervisor(vm.dir(), vm.config(), quick);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Process error: failed to start cloud-hypervisor: Permission denied");
  }
  {
    // Never ready: the deadline reports it.
    StandinVm vm(dir_.path() / "nosock", {{"CH_STANDIN_NO_SOCKET", "1"}});
    auto r = vm.launch(quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Process error: timeout waiting for API socket: " + (vm.dir() / "api.sock").string());
  }
  {
    // Gone at once: also the deadline, and the reaper leaves no zombie.
    StandinVm vm(dir_.path() / "gone", {{"CH_STANDIN_EXIT_AT_ONCE", "3"}});
    // The wait looks at the socket and not at the child, so an early exit is noticed only when the
    // 300 ms are over.
    auto r = vm.launch(quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Process error: timeout waiting for API socket: " + (vm.dir() / "api.sock").string());
    EXPECT_TRUE(vm.wait_no_process(30s));
  }
  {
    StandinVm vm(dir_.path() / "noconsole");
    vm.config().log_path = (dir_.path() / "missing" / "console.log").string();
    auto r = vm.launch(quick);
    ASSERT_FALSE(r);
    // The console file cannot be opened in a missing directory. The launch passes that on as an IO
    // error, without the "failed to start" text used for other start failures.
    EXPECT_EQ(r.error().display(), "IO error: No such file or directory");
  }
  {
    StandinVm vm(dir_.path() / "comma");
    vm.config().rootfs.source = "/x,y";
    // The values are checked before the start, so this launch never creates a process.
    auto r = vm.launch(quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::ConfigError);
  }
  leftovers.expect_none();
}

// A launch whose hypervisor never gets ready, or dies before, leaves no
// process: by the time the error returns the launch has killed and reaped it.
TEST_F(HypervisorLaunch, AFailedReadinessWaitLeavesNoProcess) {
  vorn_test_support::Leftovers leftovers;
  LaunchOptions quick;
  quick.readiness_timeout = 300ms;
  const testsupport::Knobs knobs[] = {{{"CH_STANDIN_NO_SOCKET", "1"}}, {{"CH_STANDIN_EXIT_AT_ONCE", "3"}}};
  for (const auto& knob : knobs) {
    StandinVm vm(dir_.path() / knob[0].first, knob);
    ASSERT_FALSE(vm.launch(quick));
    // Looked at once, with no waiting, because the launch itself waits for the killed child before
    // it returns the error.
    EXPECT_TRUE(vm.processes().empty()) << knob[0].first;
  }
  leftovers.expect_none();
}

// A hypervisor takes its time to get ready (here one that makes its API
// socket only once the test lets it): the launch that waits for it holds no
// place among a bounded kind of work meanwhile, so another VM's launch runs
// on the only place, and the waiting launch ends without taking one again
// (only records are written after it).
TEST_F(HypervisorLaunch, AWaitForAHypervisorToGetReadyHoldsNoPlace) {
  // Both VMs get the same knob, but only the slow one's directory holds the file, so the quick one
  // gets ready at once.
  const testsupport::Knobs hold{{"CH_STANDIN_HOLD_API", "hold-api"}};
  StandinVm slow(dir_.path() / "slow", hold);
  StandinVm quick(dir_.path() / "quick", hold);
  const fs::path held_file = slow.dir() / "hold-api";
  fs::create_directories(slow.dir());
  std::ofstream(held_file) << "";
  LaunchOptions patient;
  patient.readiness_timeout = 120s;
  patient.poll_interval = 20ms;
  vorn_common::WorkGate gate(1);
  auto waiting = std::async(std::launch::async, [&] {
    // Taken on the thread that launches: give_held_place_back() gets no argument and acts for the
    // calling thread. The result of holds() is read after the launch, to show that no place was
    // taken again.
    vorn_common::HeldPlace place(gate);
    auto pid = slow.launch(patient);
    return std::pair(std::move(pid), place.holds());
  });
  // Whatever fails below, the slow hypervisor gets ready before the launch
  // is waited for.
  struct LetReady {
    // `let_ready` is declared after `waiting` and so is destroyed first. The future of std::async
    // blocks in its destructor until the launch ends; with the file still there, an early return
    // would sit out the 120 s limit.
    const fs::path& file;
    ~LetReady() {
      // The overload with an error code does not throw, and a file already removed by the test
      // body is no error.
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } let_ready{held_file};
  // Up to 30 s (3000 times 10 ms) for the process to appear. Once it exists, the other thread has
  // taken the place; without this step try_take() could succeed merely by being first.
  for (int i = 0; i < 3000 && slow.processes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.processes().size(), 1u);
  std::optional<vorn_common::WorkGate::Place> mine;
  // The place comes back shortly after the process starts, not at the same moment, so this polls
  // as well.
  for (int i = 0; i < 3000 && !mine; ++i) {
    mine = gate.try_take();
    if (!mine) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(mine) << "the place was held throughout the wait";
  auto other = quick.launch(patient);
  ASSERT_TRUE(other) << other.error().display();
  // The slow launch must still be waiting, or the quick one would not have run during its wait.
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);

  fs::remove(held_file);
  auto [pid, held_again] = waiting.get();
  ASSERT_TRUE(pid) << pid.error().display();
  EXPECT_FALSE(held_again);
  EXPECT_EQ(gate.taken(), 1u);  // the test's own
  mine.reset();
  // With the test's own place returned the gate is empty, so neither launch has left one taken.
  EXPECT_EQ(gate.taken(), 0u);
}

}  // namespace
}  // namespace kavrik
