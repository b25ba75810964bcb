// Needs root: a TAP device and a mount in fresh namespaces.
#include "kavrik/hypervisor/testsupport/standin_vm.hpp"
#include "kavrik/vm/manager.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/mounts.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kavrik
