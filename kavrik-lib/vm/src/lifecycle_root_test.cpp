// Needs root: a TAP device and a mount in fresh namespaces.
#include "kavrik/hypervisor/testsupport/standin_vm.hpp"
#include "kavrik/vm/manager.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/mounts.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool mounted(const fs::path& point) { return !vorn_test_support::mounted_type(point).empty(); }

// A hypervisor killed from outside: the liveness pass releases its TAP device
// and its overlay mount through the host's own teardown and clean-up.
TEST(VmLifecycleRoot, KilledHypervisorsNetworkAndStorageAreReleased) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("kavrik_life_root", [&](const fs::path& scratch) {
    auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(scratch / "home"));
    ASSERT_TRUE(opened) << opened.error().display();
    VmManager& manager = *opened;

    const std::string id = "ab12cd34ef56";
    const fs::path vm_dir = scratch / "home" / "vms" / id;
    testsupport::StandinVm vm(vm_dir);
    auto pid = vm.launch();
    ASSERT_TRUE(pid) << pid.error().display();

    auto ip = vorn_common::process::run(
        vorn_common::process::Command({"ip", "tuntap", "add", "dev", "tap-ab12cd34", "mode", "tap"}));
    ASSERT_TRUE(ip && ip->success()) << (ip ? ip->err : ip.error().message);
    const fs::path merged = vm_dir / "storage" / "overlay" / "merged";
    fs::create_directories(merged);
    ASSERT_EQ(::mount("tmpfs", merged.c_str(), "tmpfs", 0, nullptr), 0);

    RuntimeState s;
    s.id = id;
    s.name = "web";
    s.image_ref = "alpine";
    s.vm_config = vm.config();
    s.vm_config.id = id;
    s.vm_config.network.mode = NetworkMode::Tap;
    s.status = VmStatus::Running;
    s.vmm_pid = vm.pid();
    s.network_state = NetworkState{};
    s.network_state->tap_device = "tap-ab12cd34";
    s.network_state->ip_address = "192.168.200.9/24";
    s.storage_state = StorageState{};
    s.storage_state->overlay_dir = (vm_dir / "storage" / "overlay").string();
    s.created_at = UtcTime::now();
    ASSERT_TRUE(manager.save_runtime_state(s));

    ::kill(vm.pid(), SIGKILL);
    ASSERT_TRUE(testsupport::wait_gone(vm.pid(), 30s));
    ASSERT_TRUE(manager.refresh_liveness());

    auto after = manager.get(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, VmStatus::Stopped);
    EXPECT_FALSE(fs::exists("/sys/class/net/tap-ab12cd34"));
    EXPECT_FALSE(mounted(merged));
  });
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A freezer cgroup of the test's own, on the host's cgroup v1 freezer
// hierarchy mounted beneath the scratch directory (the fresh namespaces have
// their own /sys). Its frozen tasks act on no signal, SIGKILL included, until
// they are thawed (cgroup v2's freezer would let SIGKILL through). Thawed,
// emptied and unmounted when it goes.
class Freezer {
 public:
  explicit Freezer(const fs::path& scratch) : root_(scratch / "freezer"), group_(root_ / "kavrik-test") {
    fs::create_directories(root_);
    if (::mount("cgroup", root_.c_str(), "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, "freezer") != 0) return;
    mounted_ = true;
    std::error_code ec;
    fs::create_directory(group_, ec);
    usable_ = !ec && fs::exists(group_ / "freezer.state");
  }
  ~Freezer() {
    if (usable_) {
      thaw();
      for (int i = 0; i < 3000 && ::rmdir(group_.c_str()) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  Freezer(const Freezer&) = delete;
  Freezer& operator=(const Freezer&) = delete;

  [[nodiscard]] bool usable() const { return usable_; }
  // Moves the process in and freezes it; true once the group is frozen.
  [[nodiscard]] bool freeze(std::int32_t pid) {
    std::ofstream(group_ / "cgroup.procs") << pid << '\n';
    std::ofstream(group_ / "freezer.state") << "FROZEN\n";
    for (int i = 0; i < 3000; ++i) {
      if (read_text(group_ / "freezer.state").rfind("FROZEN", 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void thaw() { std::ofstream(group_ / "freezer.state") << "THAWED\n"; }

 private:
  fs::path root_, group_;
  bool mounted_ = false;
  bool usable_ = false;
};

// A hypervisor that cannot end in time (frozen: its SIGKILL stays pending)
// is not removed: the removal fails naming its process, and the VM stays,
// state and directory, until a removal finds the process ended.
TEST(VmLifecycleRoot, ARemovalFailsWhileTheHypervisorCannotEnd) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("kavrik_life_frozen", [&](const fs::path& scratch) {
    Freezer freezer(scratch);
    if (!freezer.usable()) GTEST_SKIP() << "no cgroup v1 freezer on this host";
    auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(scratch / "home"));
    ASSERT_TRUE(opened) << opened.error().display();
    VmManager& manager = *opened;
    const std::string id = "fe12cd34ef56";
    const fs::path vm_dir = scratch / "home" / "vms" / id;
    testsupport::StandinVm vm(vm_dir);
    ASSERT_TRUE(vm.launch());
    RuntimeState s;
    s.id = id;
    s.name = "frozen";
    s.image_ref = "alpine";
    s.vm_config = vm.config();
    s.vm_config.id = id;
    s.vm_config.network.mode = NetworkMode::None;
    s.status = VmStatus::Running;
    s.vmm_pid = vm.pid();
    s.created_at = UtcTime::now();
    ASSERT_TRUE(manager.save_runtime_state(s));
    ASSERT_TRUE(freezer.freeze(vm.pid()));

    StopOptions quick;
    quick.api_timeout = 300ms;
    quick.exit_timeout = 300ms;
    quick.exit_poll = 20ms;
    auto removed = manager.remove(id, true, quick);
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().display(), ::testing::HasSubstr(std::to_string(vm.pid())));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(vm.pid())));
    EXPECT_TRUE(fs::exists(vm_dir / "state.json"));
    ASSERT_TRUE(manager.refresh_liveness());
    auto kept = manager.get(id);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(kept->status, VmStatus::Running);

    freezer.thaw();
    ASSERT_TRUE(testsupport::wait_gone(vm.pid(), 30s));
    ASSERT_TRUE(manager.remove(id, true, quick));
    EXPECT_FALSE(fs::exists(vm_dir));
  });
}

}  // namespace
}  // namespace kavrik
