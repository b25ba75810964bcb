#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"

#include <kavrik/utils/file_lock.hpp>
#include <kavrik/vm/home.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <kavrik/vm/state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/flock_waiters.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using kavrik::testing::sample_state;

// A process id that names no process: a child that has been reaped.
std::int32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class DrelDriverTest : public ::testing::Test {
 protected:
  // Writes a VM's state file the way another process would.
  void plant(const kavrik::RuntimeState& s) {
    fs::create_directories(home_ / "vms" / s.id);
    ASSERT_TRUE(vorn_common::write_file_atomic(home_ / "vms" / s.id / "state.json", *kavrik::runtime_state_to_json(s)));
  }
  cloud::DrelDriver& driver(cloud::DrelOptions options = {}) {
    if (!driver_) {
      EXPECT_TRUE(kavrik::create_home_directories(home_));
      auto m = kavrik::open_home(home_);
      EXPECT_TRUE(m) << m.error().display();
      driver_.emplace(std::vector<std::string>{"tcp://a:9651"}, std::move(*m), std::move(options));
    }
    return *driver_;
  }
  // An executable script standing in for the VM-manager tool.
  fs::path script(const std::string& body) {
    const fs::path p = temp_.path() / "kavrik";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << (temp_.path() / "args").string() << "\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  vorn_test_support::TempDir temp_{"drel_driver"};
  fs::path home_ = temp_.path() / "home";
  std::optional<cloud::DrelDriver> driver_;
};

}  // namespace

TEST_F(DrelDriverTest, ConstructionLogsThePeerCount) {
  vorn_test_support::LogCapture log{std::string(cloud::kDrelLogTarget)};
  driver();
  EXPECT_EQ(log.take(), std::vector<std::string>{"DrelDriver initialized (drel-lib backend, 1 ovalnet peers)"});
}

// A record's hypervisor id reaches the VM of exactly that id: a VM whose name
// it is, or whose id begins with it, is another VM (NotFound), for every
// operation that takes an id. Only `vm_named` looks a VM up by its name.
TEST_F(DrelDriverTest, EveryOperationTakesAnExactIdOnly) {
  auto a = sample_state("abc123def456", "web");
  a.status = kavrik::VmStatus::Running;
  a.vm_config.network.mode = kavrik::NetworkMode::None;
  a.made_by = std::string(cloud::kNodeVmMark);
  auto b = sample_state("abc999000111", "db");
  b.status = kavrik::VmStatus::Failed;
  b.vm_config.network.mode = kavrik::NetworkMode::None;
  auto c = sample_state("fff000111222", "abc123def456x");
  c.status = kavrik::VmStatus::Stopped;
  c.vm_config.network.mode = kavrik::NetworkMode::None;
  plant(a);
  plant(b);
  plant(c);
  auto& d = driver();
  EXPECT_EQ(d.vm_status("abc123def456").value(), "running");
  EXPECT_EQ(d.vm_status("abc999000111").value(), "failed");
  for (const std::string other : {"db", "web", "fff", "abc", "abc123def456x", "nope", ""}) {
    SCOPED_TRACE(other);
    const std::string missing = "VM not found: " + other;
    const std::vector<tl::expected<void, cloud::DriverError>> answers = {
        d.vm_status(other).map([](auto) {}),
        d.settled_vm_status(other).map([](auto) {}),
        d.get_ovalnet_ip(other).map([](auto) {}),
        d.vm_pid(other).map([](auto) {}),
        d.console_log(other).map([](auto) {}),
        d.find_guest(other).map([](auto) {}),
        d.start_vm(other),
        d.stop_vm(other),
        d.delete_vm(other),
    };
    for (const auto& answer : answers) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().is_not_found()) << answer.error().text();
    }
    EXPECT_EQ(d.vm_by_id(other).value(), std::nullopt);
  }
  for (const char* id : {"abc123def456", "abc999000111", "fff000111222"}) {
    EXPECT_TRUE(fs::exists(home_ / "vms" / id / "state.json")) << id;
  }
  EXPECT_EQ(d.vm_status("abc123def456").value(), "running");

  // By its name, only `vm_named`; a VM another process created after
  // start-up is found too.
  plant(sample_state("0123456789ab", "late"));
  const auto late = d.vm_named("late");
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->id, "0123456789ab");
  EXPECT_EQ((*late)->status, "created");
  EXPECT_EQ(d.vm_named("abc").value(), std::nullopt);
  const auto web = d.vm_by_id("abc123def456");
  ASSERT_TRUE(web && *web);
  EXPECT_EQ((*web)->name, "web");
  EXPECT_EQ((*web)->made_by, std::string(cloud::kNodeVmMark));
  EXPECT_EQ((*web)->status, "running");
}

// A deletion of a deployment looks its VM up by the deployment's name. When
// none is found, a VM directory without state (a creation killed before it
// saved its state: only its lock files and a temporary) is no VM either and
// goes; a VM's directory stays.
TEST_F(DrelDriverTest, ANameFoundNowhereTakesDirectoriesWithoutStateAlong) {
  auto& d = driver();
  plant(sample_state("abc123def456", "web"));
  const fs::path cut = home_ / "vms" / "0a0b0c0d0e0f";
  fs::create_directories(cut);
  for (const char* f : {"vm.lock", "state.lock", ".tmpQ1w2E3"}) std::ofstream(cut / f) << "";
  EXPECT_EQ(d.vm_named("deployment-1").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(cut));
  const auto web = d.vm_named("web");
  ASSERT_TRUE(web && *web);
  EXPECT_EQ((*web)->status, "created");
}

// Callers judge a VM gone only on NotFound, and a creation that found the
// name taken only on AlreadyExists, so nothing but the library's own "no
// such VM" and "VM already exists" may carry them.
TEST_F(DrelDriverTest, OnlyTheLibrarysOwnVerdictsCarryAKind) {
  using Kind = cloud::DriverError::Kind;
  const std::pair<kavrik::Error, Kind> cases[] = {
      {kavrik::Error::vm_not_found("web"), Kind::NotFound},
      {kavrik::Error(kavrik::Error::Kind::VmAlreadyExists, "web"), Kind::AlreadyExists},
      {kavrik::Error::vm_ambiguous("abc", "abc1, abc2"), Kind::Other},
      {kavrik::Error(kavrik::IoError(std::make_error_code(std::errc::no_such_file_or_directory))), Kind::Other},
      {kavrik::Error(kavrik::JsonError{"EOF while parsing a value", 1, 0, false}), Kind::Other},
      {kavrik::Error(kavrik::Error::Kind::Other, "state damaged"), Kind::Other},
  };
  for (const auto& [error, kind] : cases) {
    EXPECT_EQ(cloud::driver_error(error).kind, kind) << error.display();
    EXPECT_EQ(cloud::driver_error(error).text(), error.display());
  }
  EXPECT_TRUE(driver().vm_status("nope").error().is_not_found());
}

// A VM whose state cannot be read may carry any name: while it is there, a
// look-up or removal by a name that matches nothing else is no "not found",
// which callers would take for a VM that is gone.
TEST_F(DrelDriverTest, ADamagedStateIsNeverNotFoundByName) {
  plant(sample_state("abc123def456", "web"));
  fs::create_directories(home_ / "vms" / "0d0d0d0d0d0d");
  std::ofstream(home_ / "vms" / "0d0d0d0d0d0d" / "state.json") << R"({"id": "0d0d0d0d0d0d", "na)";
  auto& d = driver();
  EXPECT_EQ(d.vm_status("abc123def456").value(), "created");
  for (const auto& failed : {d.vm_named("db").map([](auto) {})}) {
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().is_not_found()) << failed.error().text();
    EXPECT_NE(failed.error().text().find("VM state damaged: "), std::string::npos) << failed.error().text();
  }
  EXPECT_TRUE(fs::exists(home_ / "vms" / "0d0d0d0d0d0d" / "state.json"));
}

TEST_F(DrelDriverTest, OverlayAddressAndPidAreTheRecordedOnes) {
  auto tap = sample_state("aaaaaaaaaaaa", "tap");
  tap.status = kavrik::VmStatus::Running;
  tap.vmm_pid = 0;
  tap.network_state = kavrik::NetworkState{};
  auto overlay = sample_state("bbbbbbbbbbbb", "overlay");
  overlay.status = kavrik::VmStatus::Stopped;  // the values of its last run
  overlay.vmm_pid = 4242;
  overlay.network_state = kavrik::NetworkState{};
  overlay.network_state->ovalnet_ip = "fd00::5";
  auto negative = sample_state("cccccccccccc", "neg");
  negative.vmm_pid = -3;
  plant(tap);
  plant(overlay);
  plant(negative);
  auto& d = driver();
  EXPECT_EQ(d.get_ovalnet_ip("aaaaaaaaaaaa").value(), std::nullopt);
  EXPECT_EQ(d.get_ovalnet_ip("bbbbbbbbbbbb").value(), "fd00::5");
  EXPECT_EQ(d.get_ovalnet_ip("cccccccccccc").value(), std::nullopt);  // no network state at all
  EXPECT_EQ(d.vm_pid("aaaaaaaaaaaa").value(), std::nullopt);
  EXPECT_EQ(d.vm_pid("bbbbbbbbbbbb").value(), 4242u);
  EXPECT_EQ(d.vm_pid("cccccccccccc").value(), std::nullopt);
  EXPECT_EQ(d.vm_pid("x").error().text(), "VM not found: x");
  EXPECT_EQ(d.get_ovalnet_ip("x").error().text(), "VM not found: x");
}

TEST_F(DrelDriverTest, ConsoleLogReadsTheRecordedFile) {
  auto plain = sample_state("aaaaaaaaaaaa", "plain");
  auto named = sample_state("bbbbbbbbbbbb", "named");
  named.vm_config.log_path = (temp_.path() / "elsewhere.log").string();
  auto binary = sample_state("cccccccccccc", "binary");
  auto directory = sample_state("dddddddddddd", "directory");
  directory.vm_config.log_path = temp_.path().string();
  plant(plain);
  plant(named);
  plant(binary);
  plant(directory);
  auto& d = driver();
  EXPECT_EQ(d.console_log("aaaaaaaaaaaa").value(), "");  // nothing written yet
  std::ofstream(home_ / "vms" / "aaaaaaaaaaaa" / "console.log") << "booting\n";
  EXPECT_EQ(d.console_log("aaaaaaaaaaaa").value(), "booting\n");
  std::ofstream(home_ / "vms" / "bbbbbbbbbbbb" / "console.log") << "not this one";
  std::ofstream(temp_.path() / "elsewhere.log") << "the configured file";
  EXPECT_EQ(d.console_log("bbbbbbbbbbbb").value(), "the configured file");
  // The guest writes the file: a bad byte is replaced, never a failure.
  std::ofstream(home_ / "vms" / "cccccccccccc" / "console.log") << "bad \xff bytes";
  EXPECT_EQ(d.console_log("cccccccccccc").value(), "bad \xEF\xBF\xBD bytes");
  EXPECT_EQ(d.console_log("dddddddddddd").error().text(), "IO error: Is a directory");
  EXPECT_EQ(d.console_log("nope").error().text(), "VM not found: nope");
}

// A console larger than the cap: only its end is read and answered, from a
// line start, after a line that tells how much was left out.
TEST_F(DrelDriverTest, ConsoleLogAnswersTheEndOfALargeConsole) {
  plant(sample_state("aaaaaaaaaaaa", "chatty"));
  auto& d = driver();
  const std::string line(1023, 'x');
  const std::size_t lines = (cloud::kConsoleTailBytes >> 10) + 512;  // half a MiB beyond the cap
  {
    std::ofstream out(home_ / "vms" / "aaaaaaaaaaaa" / "console.log");
    for (std::size_t i = 0; i < lines; ++i) out << line << '\n';
    out << "last words\n";
  }
  auto text = d.console_log("aaaaaaaaaaaa");
  ASSERT_TRUE(text) << text.error().text();
  // Whole lines within the cap as sent, where each line feed takes two bytes.
  const std::size_t kept = (cloud::kConsoleTailBytes - cloud::json_escaped_size("last words\n")) / 1025;
  const std::size_t total = lines * 1024 + 11;
  const std::size_t left_out = total - kept * 1024 - 11;
  const std::string first_line =
      "[... " + std::to_string(left_out) + " bytes of earlier console output left out ...]\n";
  ASSERT_EQ(text->substr(0, first_line.size()), first_line);
  EXPECT_EQ(text->size(), first_line.size() + kept * 1024 + 11);
  EXPECT_EQ(text->substr(first_line.size(), 1024), line + "\n");
  EXPECT_TRUE(text->ends_with(line + "\nlast words\n"));
}

TEST(ReadConsoleTail, WhereTheAnswerBegins) {
  vorn_test_support::TempDir dir("console_tail");
  const fs::path file = dir.path() / "console.log";
  struct Case {
    std::string name;
    std::string content;
    std::string answer;
  };
  const std::string marker_11 = "[... 11 bytes of earlier console output left out ...]\n";
  const Case cases[] = {
      // The cap counts the answer as sent: a line feed takes two bytes there.
      {"at the cap", "0123456789abcd\n", "0123456789abcd\n"},
      {"a byte beyond the cap once escaped", "0123456789abcde\n",
       "[... 1 bytes of earlier console output left out ...]\n123456789abcde\n"},
      {"from the first line start", "0123456789\nabcdefghij\n", marker_11 + "abcdefghij\n"},
      {"the window begins at a line", "0123456789\nabcdefg\nhijklmn\n",
       "[... 19 bytes of earlier console output left out ...]\nhijklmn\n"},
      {"no line end in the window", std::string(20, 'x') + std::string(16, 'y'),
       "[... 20 bytes of earlier console output left out ...]\n" + std::string(16, 'y')},
      {"bad bytes", "bad \xff\xfe end\n", "bad \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
      // Made valid, its rest would take three bytes: it goes, as the cap asks.
      {"a character cut by the window", std::string(3, 'x') + "\xC3\xA9" + std::string(15, 'y'),
       "[... 5 bytes of earlier console output left out ...]\n" + std::string(15, 'y')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto got = cloud::read_console_tail(file, 16);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.answer) << c.name;
  }
  EXPECT_EQ(cloud::read_console_tail(dir.path() / "missing", 16).value(), "");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(cloud::read_console_tail(dir.path() / "fifo", 16).error().display(), "IO error: Invalid argument");
}

cloud::ExternalVm made_at(cloud::ExternalVm vm, std::int64_t seconds) {
  vm.created_at = seconds;
  return vm;
}

TEST_F(DrelDriverTest, ResolveExternalVmReadsTheToolsReport) {
  struct Case {
    const char* label;
    std::string body;  // the tool's script after recording its arguments
    std::optional<cloud::ExternalVm> want;
    std::string error;
  };
  const std::string running =
      R"({"id":"0123456789ab","name":"vm1","status":"running","network_state":{"ovalnet_ip":"fd00::7"}})";
  const Case cases[] = {
      {"running, line feed after", "printf '%s\\n' '" + running + "'",
       cloud::ExternalVm{"0123456789ab", "running", "fd00::7"}, ""},
      {"with its maker's mark", R"(printf '{"id":"a1","status":"created","made_by":"vorn_compute_server"}')",
       cloud::ExternalVm{"a1", "created", {}, {}, "vorn_compute_server"}, ""},
      {"a mark that is no text", R"(printf '{"id":"a1","status":"created","made_by":7}')",
       cloud::ExternalVm{"a1", "created", {}}, ""},
      {"with its creation time", R"(printf '{"id":"a1","status":"created","created_at":"2026-01-02T03:04:05.5Z"}')",
       made_at(cloud::ExternalVm{"a1", "created", {}}, 1767323045), ""},
      {"a creation time that is no time", R"(printf '{"id":"a1","status":"created","created_at":"yesterday"}')",
       cloud::ExternalVm{"a1", "created", {}}, ""},
      {"stopped, no network", R"(printf '  {"id":"a1","status":"stopped"} ')", cloud::ExternalVm{"a1", "stopped", {}},
       ""},
      {"status null", R"(printf '{"id":"a1","status":null,"network_state":null}')",
       cloud::ExternalVm{"a1", "unknown", {}}, ""},
      {"no status, no address", R"(printf '{"id":"a1","network_state":{"tap_device":"tap-a1"}}')",
       cloud::ExternalVm{"a1", "unknown", {}}, ""},
      {"address not a string", R"(printf '{"id":"a1","status":"running","network_state":{"ovalnet_ip":5}}')",
       cloud::ExternalVm{"a1", "running", {}}, ""},
      {"id a number", R"(printf '{"id":12,"status":"running"}')", std::nullopt, "No id in inspect output"},
      {"an array", R"(printf '[{"id":"a1"}]')", std::nullopt, "No id in inspect output"},
      {"two objects", R"(printf '{"id":"a1"}\n{"id":"a2"}\n')", std::nullopt, "Failed to parse inspect JSON"},
      {"not JSON", "echo hello", std::nullopt, "Failed to parse inspect JSON"},
      // Whole, this is one object and blanks; cut at the capture limit it is
      // no longer the tool's whole answer.
      {"beyond the capture limit",
       R"(printf '{"id":"a1"}'; head -c )" + std::to_string(vorn_common::process::kDefaultCaptureLimit) +
           R"( /dev/zero | tr '\0' ' ')",
       std::nullopt, "Failed to parse inspect JSON"},
      {"unknown VM", "echo 'Error: VM not found: vm1' >&2; exit 1", std::nullopt,
       "kavrik inspect vm1 failed: Error: VM not found: vm1\n"},
      {"killed", "printf 'partial' >&2; kill -9 $$", std::nullopt, "kavrik inspect vm1 failed: partial"},
  };
  for (const auto& c : cases) {
    cloud::DrelOptions options;
    options.kavrik_program = script(c.body).string();
    driver_.reset();
    auto got = driver(options).resolve_external_vm("vm1");
    if (c.want) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().text();
      EXPECT_EQ(got->id, c.want->id) << c.label;
      EXPECT_EQ(got->status, c.want->status) << c.label;
      EXPECT_EQ(got->ovalnet_ip, c.want->ovalnet_ip) << c.label;
      EXPECT_EQ(got->made_by, c.want->made_by) << c.label;
      EXPECT_EQ(got->created_at, c.want->created_at) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().text(), c.error) << c.label;
    }
    std::ifstream args(temp_.path() / "args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "inspect vm1") << c.label;
  }
}

TEST_F(DrelDriverTest, ResolveExternalVmWithoutTheTool) {
  cloud::DrelOptions options;
  options.kavrik_program = (temp_.path() / "missing" / "kavrik").string();
  auto got = driver(options).resolve_external_vm("vm1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Failed to run kavrik inspect");
  ASSERT_NE(got.error().cause, nullptr);
  EXPECT_EQ(got.error().cause->text(), "No such file or directory");
}

// After the tool answered, the driver's own view is brought up to date: a VM
// recorded as running whose process is gone is stopped.
TEST_F(DrelDriverTest, ResolveExternalVmRunsTheLivenessPass) {
  auto dead = sample_state("dddddddddddd", "dead");
  dead.status = kavrik::VmStatus::Running;
  dead.vm_config.network.mode = kavrik::NetworkMode::None;
  dead.vmm_pid = dead_pid();
  plant(dead);
  cloud::DrelOptions options;
  options.kavrik_program = script(R"(printf '{"id":"x1","status":"created"}')").string();
  auto& d = driver(options);
  EXPECT_EQ(d.vm_status("dddddddddddd").value(), "running");  // nothing looks at the process
  auto got = d.resolve_external_vm("x1");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "created");
  EXPECT_EQ(d.vm_status("dddddddddddd").value(), "stopped");
}

// Settling one VM judges that VM alone: a pass over every VM per settled VM
// would make settling a node's N VMs cost N passes.
TEST_F(DrelDriverTest, SettledStatusJudgesThatVmAlone) {
  for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
    auto dead = sample_state(id, std::string("dead-") + id);
    dead.status = kavrik::VmStatus::Running;
    dead.vm_config.network.mode = kavrik::NetworkMode::None;
    dead.vmm_pid = dead_pid();
    plant(dead);
  }
  auto& d = driver();
  EXPECT_EQ(d.settled_vm_status("aaaaaaaaaaaa").value(), "stopped");
  EXPECT_EQ(d.vm_status("bbbbbbbbbbbb").value(), "running");  // not judged yet
  EXPECT_EQ(d.settled_vm_status("bbbbbbbbbbbb").value(), "stopped");
}

TEST(DrelCreateRequest, TheDriversChoices) {
  const std::vector<std::string> peers{"tcp://p:9651"};
  auto r = cloud::drel_create_request("0a1b", "alpine", 2, 4096, 20, peers);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "0a1b");
  EXPECT_EQ(r->image_ref, "alpine");
  EXPECT_EQ(r->vcpu, 2u);
  EXPECT_EQ(r->memory_mb, 4096u);
  EXPECT_EQ(r->block_disk_size_bytes, 21474836480ull);
  EXPECT_EQ(r->writable_quota_bytes, 21474836480ull);
  EXPECT_EQ(r->network, kavrik::NetworkMode::Ovalnet);
  EXPECT_EQ(r->ovalnet_peers, peers);
  EXPECT_EQ(r->made_by, std::string(cloud::kNodeVmMark));  // tells the node's VMs from others of the name
  EXPECT_FALSE(r->rootfs_path || r->storage || r->kernel || r->credentials);
  EXPECT_TRUE(r->port_forwards.empty() && r->env.empty() && r->cmd.empty() && r->mounts.empty());

  auto none = cloud::drel_create_request("0a1b", "", 1, 512, 0, peers);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->block_disk_size_bytes);
  EXPECT_FALSE(none->writable_quota_bytes);
  EXPECT_EQ(none->image_ref, "");  // present, empty
}

// Sizes that would wrap are refused, not cut down to another VM's.
TEST(DrelCreateRequest, SizesThatDoNotFitAreRefused) {
  auto memory = cloud::drel_create_request("0a1b", "alpine", 2, (1ull << 32) + 512, 20, {});
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().kind(), kavrik::Error::Kind::ConfigError);
  EXPECT_NE(memory.error().text().find("4294967808 MB does not fit in 32 bits"), std::string::npos);
  auto disk = cloud::drel_create_request("0a1b", "alpine", 2, 512, 1ull << 34, {});
  ASSERT_FALSE(disk);
  EXPECT_NE(disk.error().text().find("disk size 17179869184 GB is too large"), std::string::npos);
}

// The report of the real VM-manager tool, read for a running, a stopped and
// an unknown VM of the same home.
TEST_F(DrelDriverTest, ResolveExternalVmThroughTheRealTool) {
  auto running = sample_state("0a0a0a0a0a0a", "vm-run");
  running.status = kavrik::VmStatus::Running;
  running.vmm_pid = static_cast<std::int32_t>(::getpid());  // alive, though no hypervisor: the pass leaves it
  running.vm_config.network.mode = kavrik::NetworkMode::None;
  running.network_state = kavrik::NetworkState{};
  running.network_state->ovalnet_ip = "fd00::9";
  auto stopped = sample_state("0b0b0b0b0b0b", "vm-stop");
  stopped.status = kavrik::VmStatus::Stopped;
  plant(running);
  plant(stopped);
  ::setenv("KAVRIK_HOME", home_.c_str(), 1);
  cloud::DrelOptions options;
  options.kavrik_program = VORN_KAVRIK_TOOL;
  auto& d = driver(options);

  struct Case {
    const char* name;
    std::optional<cloud::ExternalVm> want;
    std::string error;
  };
  const Case cases[] = {
      {"vm-run", cloud::ExternalVm{"0a0a0a0a0a0a", "running", "fd00::9"}, ""},
      {"vm-stop", cloud::ExternalVm{"0b0b0b0b0b0b", "stopped", {}}, ""},
      {"0b0b", cloud::ExternalVm{"0b0b0b0b0b0b", "stopped", {}}, ""},
      {"vm-none", std::nullopt, "kavrik inspect vm-none failed: Error: VM not found: vm-none\n"},
  };
  for (const auto& c : cases) {
    auto got = d.resolve_external_vm(c.name);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->id, c.want->id) << c.name;
      EXPECT_EQ(got->status, c.want->status) << c.name;
      EXPECT_EQ(got->ovalnet_ip, c.want->ovalnet_ip) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  ::unsetenv("KAVRIK_HOME");
}

// The tool answers for a VM whose id merely begins with the name asked for;
// its report names the VM it found, so that callers can tell.
TEST_F(DrelDriverTest, ResolveExternalVmNamesTheVmTheToolFound) {
  plant(sample_state("0b0b0b0b0b0b", "vm-stop"));
  ::setenv("KAVRIK_HOME", home_.c_str(), 1);
  cloud::DrelOptions options;
  options.kavrik_program = VORN_KAVRIK_TOOL;
  auto& d = driver(options);
  for (const char* query : {"vm-stop", "0b0b"}) {
    auto got = d.resolve_external_vm(query);
    ASSERT_TRUE(got) << query << ": " << got.error().text();
    EXPECT_EQ(got->id, "0b0b0b0b0b0b") << query;
    EXPECT_EQ(got->name, "vm-stop") << query;
  }
  ::unsetenv("KAVRIK_HOME");
}

// A forced removal takes a VM only by its whole id: one whose id merely
// begins with the text asked for, or whose name it is, is another VM, and
// stays.
TEST_F(DrelDriverTest, DeleteNeverTakesAVmByTheBeginningOfItsId) {
  for (const auto& [id, name] : {std::pair{"abcd12345678", "web"}, std::pair{"ffff00000000", "abcd"}}) {
    auto s = sample_state(id, name);
    s.vm_config.network.mode = kavrik::NetworkMode::None;
    plant(s);
  }
  auto& d = driver();
  auto by_prefix = d.delete_vm("abcd1");
  ASSERT_FALSE(by_prefix);
  EXPECT_TRUE(by_prefix.error().is_not_found());
  EXPECT_EQ(by_prefix.error().text(), "VM not found: abcd1");
  auto tried = d.try_delete_vm("abcd1");
  ASSERT_TRUE(tried);
  EXPECT_FALSE(*tried);
  EXPECT_TRUE(fs::exists(home_ / "vms" / "abcd12345678" / "state.json"));

  // Nor by a name: neither the VM of that name nor the one whose id begins
  // with it.
  EXPECT_TRUE(d.delete_vm("abcd").error().is_not_found());
  EXPECT_TRUE(fs::exists(home_ / "vms" / "ffff00000000" / "state.json"));
  EXPECT_TRUE(fs::exists(home_ / "vms" / "abcd12345678" / "state.json"));
  ASSERT_TRUE(d.delete_vm("ffff00000000"));
  EXPECT_FALSE(fs::exists(home_ / "vms" / "ffff00000000"));
  ASSERT_TRUE(d.delete_vm("abcd12345678"));
  EXPECT_FALSE(fs::exists(home_ / "vms" / "abcd12345678"));
}

namespace {

// The host side of a guest's vsock socket, played by the test: it takes the
// handshake and the request, then answers only when told to.
class FakeGuest {
 public:
  explicit FakeGuest(const fs::path& socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGuest() {
    answer();
    thread_.join();
    ::close(listener_);
  }
  // The request line, once it arrived.
  std::string request() { return request_.get_future().get(); }
  void answer() {
    std::call_once(answered_, [this] { go_.set_value(); });
  }

 private:
  std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void write_text(int fd, const std::string& text) {
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    EXPECT_EQ(read_line(fd), "CONNECT 1024");
    write_text(fd, "OK 1073741824\n");
    request_.set_value(read_line(fd));
    go_.get_future().wait();
    write_text(fd, "OUTPUT:hello\n{\"exit_code\":7,\"error\":null}\n");
    ::close(fd);
  }

  int listener_ = -1;
  std::thread thread_;
  std::promise<std::string> request_;
  std::promise<void> go_;
  std::once_flag answered_;
};

}  // namespace

TEST_F(DrelDriverTest, ExecRefusesAVmThatIsNotRunningWithoutConnecting) {
  auto stopped = sample_state("aaaaaaaaaaaa", "stopped");
  stopped.status = kavrik::VmStatus::Stopped;
  stopped.vm_config.state_dir = (temp_.path() / "nowhere").string();
  auto no_dir = sample_state("bbbbbbbbbbbb", "no-dir");
  no_dir.status = kavrik::VmStatus::Running;
  plant(stopped);
  plant(no_dir);
  auto& d = driver();
  EXPECT_EQ(d.find_guest("aaaaaaaaaaaa").error().text(), "VM is not running");
  EXPECT_EQ(d.find_guest("bbbbbbbbbbbb").error().text(), "Vsock error: no state dir");
  EXPECT_EQ(d.find_guest("none").error().text(), "VM not found: none");
}

// The guest runs [command, args...] with no environment and no working
// directory; its output goes to the daemon's standard output, marked as the
// VM's. While the guest command runs, other operations are not held up by it.
TEST_F(DrelDriverTest, ExecRunsTheGuestCommandOutsideTheMutex) {
  const fs::path vm_dir = temp_.path() / "vm";
  fs::create_directories(vm_dir);
  auto vm = sample_state("cccccccccccc", "guest");
  vm.status = kavrik::VmStatus::Running;
  vm.vm_config.state_dir = vm_dir.string();
  plant(vm);
  FakeGuest guest(vm_dir / "vsock.sock");
  std::string printed;
  std::mutex printed_mutex;
  cloud::DrelOptions options;
  options.exec.out = [&](std::string_view text) {
    std::lock_guard g(printed_mutex);
    printed.append(text);
  };
  auto& d = driver(options);

  auto guest_channel = d.find_guest("cccccccccccc");
  ASSERT_TRUE(guest_channel) << guest_channel.error().text();
  EXPECT_EQ(guest_channel->address, (vm_dir / "vsock.sock").string());
  auto exec = std::async(std::launch::async, [&] { return d.exec(*guest_channel, "echo", {"hello"}, nullptr); });
  EXPECT_EQ(json::parse(guest.request()), json::parse(R"({"cmd":["echo","hello"],"env":[],"working_dir":null})"));
  // The guest has not answered yet; another operation still gets through.
  auto status = std::async(std::launch::async, [&] { return d.vm_status("cccccccccccc"); });
  const bool answered = status.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  guest.answer();
  ASSERT_TRUE(answered) << "vm_status waited for the guest command";
  EXPECT_EQ(status.get().value(), "running");
  auto code = exec.get();
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(printed, "guest cccccccccccc output: hello\n");
}

// A VM whose lock another holder has (another process starting it, say)
// holds up that VM's own operations and no other: another VM is removed and
// the busy one's record read meanwhile, a removal that must not wait is
// refused with nothing done, and the waiting removal completes once the
// lock is free.
TEST_F(DrelDriverTest, ABusyVmHoldsUpItsOwnOperationsAlone) {
  for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
    auto s = sample_state(id, std::string("vm-") + id[0]);
    s.vm_config.network.mode = kavrik::NetworkMode::None;
    plant(s);
  }
  auto& d = driver();
  const fs::path busy_dir = home_ / "vms" / "aaaaaaaaaaaa";
  auto lock = kavrik::acquire_dir_lock(busy_dir / "vm");
  ASSERT_TRUE(lock);
  std::optional<kavrik::DirLock> holder(std::move(*lock));
  auto waiting = std::async(std::launch::async, [&] { return d.delete_vm("aaaaaaaaaaaa"); });
  while (vorn_test_support::flock_waiters(busy_dir / "vm.lock") == 0) std::this_thread::yield();

  auto other = std::async(std::launch::async, [&] { return d.delete_vm("bbbbbbbbbbbb"); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "waited for another VM's lock";
  EXPECT_TRUE(other.get());
  EXPECT_FALSE(fs::exists(home_ / "vms" / "bbbbbbbbbbbb"));
  EXPECT_EQ(d.vm_status("aaaaaaaaaaaa").value(), "created");
  EXPECT_FALSE(d.try_delete_vm("aaaaaaaaaaaa").has_value());
  EXPECT_TRUE(fs::exists(busy_dir / "state.json"));
  EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  holder.reset();
  auto removed = waiting.get();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(fs::exists(busy_dir));
}
