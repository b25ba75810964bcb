// The real `kavrik` tool run by several processes at once on one home, as
// the compute service's jobs and an operator do: the image is already in the
// home's cache, so creation needs nothing from outside.
#include <kavrik/hypervisor/testsupport/standin_vm.hpp>
#include <kavrik/oci/cache.hpp>
#include <kavrik/oci/image_ref.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <kavrik/vm/state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

constexpr const char* kImage = "vorn/app:1";

struct Home {
  vorn_test_support::TempDir temp{"kavrik_procs"};
  fs::path home = temp.path() / "home";

  Home() {
    fs::create_directories(home / "kernels");
    std::ofstream(home / "kernels" / "vmlinux") << "fixture kernel";
    auto cache = kavrik::open_image_cache(home / "images");
    if (!cache) throw std::runtime_error(cache.error().display());
    const std::string digest = "sha256:" + std::string(64, 'c');
    auto entry = kavrik::update_cache_entry(*cache, {kavrik::normalize_image_ref(kImage), digest, {}, std::nullopt});
    if (!entry) throw std::runtime_error(entry.error().display());
    const fs::path rootfs = home / "images" / kavrik::digest_to_dirname(digest) / "rootfs";
    fs::create_directories(rootfs / "etc");
    std::ofstream(rootfs / "etc" / "hostname") << "guest\n";
    if (!kavrik::record_rootfs_path(*cache, kavrik::digest_to_dirname(digest), rootfs)) {
      throw std::runtime_error("cannot record the root file system");
    }
  }

  // The tool's outcome, bounded in time.
  [[nodiscard]] proc::Output kavrik(std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
    args.insert(args.begin(), KAVRIK_TOOL);
    proc::Command command(std::move(args));
    command.env = std::move(env);
    command.env.emplace_back("KAVRIK_HOME", home.string());
    command.timeout = std::chrono::seconds(60);
    auto out = proc::run(command);
    if (!out) throw std::runtime_error(out.error().message);
    return *out;
  }

  // The ids of the VMs of the home whose state names `name`.
  [[nodiscard]] std::vector<std::string> vms_named(const std::string& name) const {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(home / "vms")) {
      if (!e.is_directory()) continue;
      auto state = kavrik::load_runtime_state(home / "vms", e.path().filename().string());
      if (state && state->name == name) ids.push_back(state->id);
    }
    return ids;
  }
};

// Names are unique across processes: of two creations of one name started
// together, one makes the VM and the other is refused, whatever their order.
TEST(KavrikProcesses, TwoCreationsOfOneNameMakeOneVm) {
  Home h;
  for (int round = 0; round < 6; ++round) {
    const std::string name = "dup-" + std::to_string(round);
    auto first = std::async(std::launch::async, [&] { return h.kavrik({"create", "--name", name, kImage}); });
    auto second = std::async(std::launch::async, [&] { return h.kavrik({"create", "--name", name, kImage}); });
    const proc::Output outcomes[] = {first.get(), second.get()};
    int made = 0;
    for (const auto& o : outcomes) {
      if (o.success()) {
        ++made;
        continue;
      }
      EXPECT_EQ(o.status.code, 1) << o.err;
      EXPECT_NE(o.err.find("Error: VM already exists: " + name + "\n"), std::string::npos) << o.err;
    }
    EXPECT_EQ(made, 1) << name << ": " << outcomes[0].err << outcomes[1].err;
    EXPECT_EQ(h.vms_named(name).size(), 1u) << name;
  }
}

// An operator removes a VM by its id with the tool; its name is free again,
// and a second removal finds nothing.
TEST(KavrikProcesses, DeleteRemovesAVmAndFreesItsName) {
  Home h;
  const proc::Output created = h.kavrik({"create", "--name", "leftover", kImage});
  ASSERT_TRUE(created.success()) << created.err;
  const auto ids = h.vms_named("leftover");
  ASSERT_EQ(ids.size(), 1u);
  const proc::Output removed = h.kavrik({"delete", ids[0]});
  EXPECT_TRUE(removed.success()) << removed.err;
  EXPECT_TRUE(removed.out.empty()) << removed.out;
  EXPECT_FALSE(fs::exists(h.home / "vms" / ids[0]));
  EXPECT_TRUE(h.vms_named("leftover").empty());
  const proc::Output again = h.kavrik({"delete", ids[0]});
  EXPECT_EQ(again.status.code, 1) << again.err;
  EXPECT_NE(again.err.find("Error: "), std::string::npos) << again.err;
  EXPECT_TRUE(h.kavrik({"create", "--name", "leftover", kImage}).success());
}

// The daemon runs the tool for every guest command and look-up: a run that
// pulls and unpacks nothing loads neither the HTTP nor the archive library
// (each brings dozens of others, and their loading was most of a run's time).
TEST(KavrikProcesses, ARunThatPullsNothingLoadsNoHttpOrArchiveLibrary) {
  Home h;
  const proc::Output created = h.kavrik({"create", "--name", "light", kImage});
  ASSERT_TRUE(created.success()) << created.err;
  const proc::Output inspected = h.kavrik({"inspect", "light"}, {{"LD_DEBUG", "files"}});
  ASSERT_TRUE(inspected.success()) << inspected.err;
  ASSERT_NE(inspected.err.find("file=libc.so.6"), std::string::npos) << "no loader report";
  for (const char* library : {"libcurl", "libarchive"}) {
    EXPECT_EQ(inspected.err.find(library), std::string::npos) << library;
  }
}

// A guest command and a look at a VM through the tool find the VM by its
// id, its name or a unique prefix of its id alike; a VM that is not running
// runs nothing, and a state file that names another VM is reported as
// damaged whichever way it is asked for.
TEST(KavrikProcesses, GuestCommandsAndLooksFindTheVmByIdNameOrPrefix) {
  Home h;
  kavrik::testsupport::StandinVm guest(h.temp.path() / "guest");
  auto launched = guest.launch();
  ASSERT_TRUE(launched) << launched.error().display();
  auto plant = [&](kavrik::RuntimeState state, const std::string& dir) {
    fs::create_directories(h.home / "vms" / dir);
    ASSERT_TRUE(
        vorn_common::write_file_atomic(h.home / "vms" / dir / "state.json", *kavrik::runtime_state_to_json(state)));
  };
  auto running = kavrik::testing::sample_state("0a1b2c3d4e5f", "web");
  running.status = kavrik::VmStatus::Running;
  running.vm_config.state_dir = (h.temp.path() / "guest").string();
  plant(running, running.id);
  auto stopped = kavrik::testing::sample_state("9f8e7d6c5b4a", "idle");
  stopped.status = kavrik::VmStatus::Stopped;
  plant(stopped, stopped.id);
  plant(kavrik::testing::sample_state("0a1b2c3d4e5f", "twin"), "7777aaaa7777");  // names another VM's id

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // for inspect: a text the report holds
    std::string err;  // a text standard error holds
  };
  const Case cases[] = {
      {{"exec", "0a1b2c3d4e5f", "--", "echo", "hi"}, 0, "hi\n", ""},
      {{"exec", "web", "--", "echo", "hi"}, 0, "hi\n", ""},
      {{"exec", "0a1b", "--", "echo", "hi"}, 0, "hi\n", ""},
      {{"exec", "0a1b2c3d4e5f", "--", "exit", "3"}, 3, "", ""},
      {{"exec", "9f8e7d6c5b4a", "--", "echo", "hi"}, 1, "", "Error: VM is not running\n"},
      {{"exec", "nothing", "--", "echo", "hi"}, 1, "", "(its name cannot be read: it may be nothing)"},
      {{"inspect", "0a1b2c3d4e5f"}, 0, "\"name\": \"web\"", ""},
      {{"inspect", "idle"}, 0, "\"status\": \"stopped\"", ""},
      {{"inspect", "7777aaaa7777"}, 1, "", "damaged"},
  };
  for (const auto& c : cases) {
    const proc::Output o = h.kavrik(c.args);
    const std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(o.status.code, c.code) << what << ": " << o.err;
    if (c.args[0] == "exec") {
      EXPECT_EQ(o.out, c.out) << what;
    } else {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << what << ": " << o.out;
    }
    EXPECT_NE(o.err.find(c.err), std::string::npos) << what << ": " << o.err;
  }
}

// A caller holding a VM's id (the compute service's jobs) names it with
// --id: the VM of exactly that id, never one whose name is that text nor one
// whose id merely begins with it. With --if-needed, a start of a running VM
// and a stop of one that is not running have nothing to do and succeed;
// without it they fail as before. Nothing is changed on a VM not meant.
TEST(KavrikProcesses, TheExactIdFormReachesOnlyThatVmAndIfNeededTakesWhatIsAlreadySo) {
  Home h;
  kavrik::testsupport::StandinVm guest(h.temp.path() / "guest");
  auto launched = guest.launch();
  ASSERT_TRUE(launched) << launched.error().display();
  // Without a network device: a command that did reach one of them would
  // change nothing on the host's network on its way to failing.
  auto plant = [&](kavrik::RuntimeState state) {
    state.vm_config.network.mode = kavrik::NetworkMode::None;
    fs::create_directories(h.home / "vms" / state.id);
    ASSERT_TRUE(vorn_common::write_file_atomic(h.home / "vms" / state.id / "state.json",
                                               *kavrik::runtime_state_to_json(state)));
  };
  auto running = kavrik::testing::sample_state("0a1b2c3d4e5f", "web");
  running.status = kavrik::VmStatus::Running;
  running.vmm_pid = guest.pid();
  running.vm_config.state_dir = (h.temp.path() / "guest").string();
  plant(running);
  auto stopped = kavrik::testing::sample_state("9f8e7d6c5b4a", "idle");
  stopped.status = kavrik::VmStatus::Stopped;
  plant(stopped);
  // Named like an id that no VM has, and stopped: a start by that name
  // would act on it.
  auto named = kavrik::testing::sample_state("5e5e5e5e5e5e", "feedfacecafe");
  named.status = kavrik::VmStatus::Stopped;
  plant(named);
  auto state_text = [&](const std::string& id) {
    std::ifstream in(h.home / "vms" / id / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before[] = {state_text(running.id), state_text(stopped.id), state_text(named.id)};

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a text standard error holds
  };
  const Case cases[] = {
      {{"start", "--id", "--", "feedfacecafe"}, 1, "VM not found: feedfacecafe"},
      {{"start", "--id", "--if-needed", "--", "feedfacecafe"}, 1, "VM not found: feedfacecafe"},
      {{"stop", "--id", "--", "0a1b"}, 1, "VM not found: 0a1b"},
      {{"delete", "--id", "--", "idle"}, 1, "VM not found: idle"},
      {{"inspect", "--id", "web"}, 1, "VM not found: web"},
      {{"start", "--id", "--", "0a1b2c3d4e5f"}, 1, "VM is already running"},
      {{"start", "--id", "--if-needed", "--", "0a1b2c3d4e5f"}, 0, ""},
      {{"stop", "--id", "--", "9f8e7d6c5b4a"}, 1, "VM is not running"},
      {{"stop", "--id", "--if-needed", "--", "9f8e7d6c5b4a"}, 0, ""},
      {{"inspect", "--id", "9f8e7d6c5b4a"}, 0, ""},
      // The form of the compute service's guest commands.
      {{"exec", "--id", "--", "web", "echo", "hi"}, 1, "VM not found: web"},
      {{"exec", "--id", "--", "0a1b", "echo", "hi"}, 1, "VM not found: 0a1b"},
      {{"exec", "--id", "--", "feedfacecafe", "echo", "hi"}, 1, "VM not found: feedfacecafe"},
      {{"exec", "--id", "--", "0a1b2c3d4e5f", "echo", "hi"}, 0, ""},
  };
  for (const auto& c : cases) {
    const proc::Output o = h.kavrik(c.args);
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(o.status.code, c.code) << what << ": " << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << what << ": " << o.err;
  }
  EXPECT_EQ(state_text(running.id), before[0]);
  EXPECT_EQ(state_text(stopped.id), before[1]);
  EXPECT_EQ(state_text(named.id), before[2]);
}

}  // namespace
