// Needs root: the real `ip` and `iptables` in a fresh network namespace.
#include "kavrik/network/backend.hpp"
#include "kavrik/network/teardown.hpp"
#include "kavrik/utils/recording_runner.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace kavrik {
namespace {

namespace proc = vorn_common::process;

std::string output_of(std::vector<std::string> argv) {
  auto out = proc::run(proc::Command(std::move(argv)));
  return out && out->success() ? out->out : std::string("(failed)");
}

// How many lines of `iptables-save` contain `fragment`.
int rule_count(const std::string& fragment) {
  std::istringstream in(output_of({"iptables-save"}));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

bool device_exists(const std::string& name) {
  auto out = proc::run(proc::Command({"ip", "link", "show", name}));
  return out && out->success();
}

// Every start ensures the bridge: one that is there is found without
// starting a process.
TEST(HostNetwork, AnExistingBridgeIsFoundWithoutAProcess) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("net_bridge", [](const std::filesystem::path&) {
    ASSERT_NE(output_of({"ip", "link", "add", "kvt-br0", "type", "bridge"}), "(failed)");
    testing::RecordingRunner runner;
    LocalNetwork net(runner);
    ASSERT_TRUE(net.ensure_bridge("kvt-br0"));
    EXPECT_TRUE(runner.calls().empty()) << ::testing::PrintToString(runner.calls());
    // A missing one is probed (here the probe finds it: nothing is made).
    ASSERT_TRUE(net.ensure_bridge("kvt-none0"));
    EXPECT_EQ(runner.calls(), (std::vector<std::vector<std::string>>{{"ip", "link", "show", "kvt-none0"}}));
    EXPECT_NE(output_of({"ip", "link", "delete", "kvt-br0"}), "(failed)");
  });
}

// A device of the bridge's name that is no bridge (an operator's TAP device,
// say) is refused by name and left as it is: nothing replaces it, nothing
// is attached to it.
TEST(HostNetwork, ADeviceOfTheBridgesNameThatIsNoBridgeIsLeftAlone) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("net_not_bridge", [](const std::filesystem::path&) {
    ASSERT_NE(output_of({"ip", "tuntap", "add", "dev", "kvt-br0", "mode", "tap"}), "(failed)");
    testing::RecordingRunner runner;
    LocalNetwork net(runner);
    const auto ensured = net.ensure_bridge("kvt-br0");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "host network device kvt-br0 is not a bridge; it is left alone");
    EXPECT_TRUE(runner.calls().empty()) << ::testing::PrintToString(runner.calls());
    EXPECT_THAT(output_of({"ip", "-d", "link", "show", "kvt-br0"}), ::testing::HasSubstr("tun type tap"));
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/kvt-br0/bridge"));
    EXPECT_NE(output_of({"ip", "link", "delete", "kvt-br0"}), "(failed)");
  });
}

// The kernel of the namespace the check runs in decides, not /sys/class/net:
// in a namespace whose /sys was not mounted anew (as `unshare --net` leaves
// it, played here by an empty file system over /sys/class/net) a device of
// the bridge's name that is no bridge is still refused, and the bridge is
// still found without a process.
TEST(HostNetwork, TheBridgeCheckAsksTheKernelNotSysfs) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("net_not_bridge_sysfs", [](const std::filesystem::path&) {
    ASSERT_NE(output_of({"ip", "tuntap", "add", "dev", "kvt-br0", "mode", "tap"}), "(failed)");
    ASSERT_NE(output_of({"ip", "link", "add", "kvt-br1", "type", "bridge"}), "(failed)");
    ASSERT_EQ(::mount("vornsys", "/sys/class/net", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    testing::RecordingRunner runner;
    LocalNetwork net(runner);
    const auto ensured = net.ensure_bridge("kvt-br0");
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "host network device kvt-br0 is not a bridge; it is left alone");
    EXPECT_TRUE(net.ensure_bridge("kvt-br1"));
    EXPECT_TRUE(runner.calls().empty()) << ::testing::PrintToString(runner.calls());
    EXPECT_EQ(::umount("/sys/class/net"), 0) << std::strerror(errno);
    EXPECT_THAT(output_of({"ip", "-d", "link", "show", "kvt-br0"}), ::testing::HasSubstr("tun type tap"));
    EXPECT_NE(output_of({"ip", "link", "delete", "kvt-br0"}), "(failed)");
    EXPECT_NE(output_of({"ip", "link", "delete", "kvt-br1"}), "(failed)");
  });
}

std::string sys_net(const std::string& device, const std::string& file) {
  std::ifstream in("/sys/class/net/" + device + "/" + file);
  std::string text;
  std::getline(in, text);
  return text;
}

// The kernel's own calls make the TAP device that `ip` would make: a TAP
// without packet information that outlives its maker, on the bridge, up;
// no process runs. Their failures name the step and the device.
TEST(HostNetwork, KernelCallsMakeTheTapDeviceIpWould) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("net_kernel_tap", [](const std::filesystem::path&) {
    ASSERT_NE(output_of({"ip", "link", "add", "kvt-br0", "type", "bridge"}), "(failed)");
    testing::RecordingRunner runner;
    LocalNetwork net(runner, TapLinks::Kernel);
    ASSERT_TRUE(net.create_tap("kvt-tap0"));
    ASSERT_TRUE(net.attach_tap_to_bridge("kvt-tap0", "kvt-br0"));
    ASSERT_TRUE(net.set_link_up("kvt-tap0"));
    EXPECT_TRUE(runner.calls().empty()) << ::testing::PrintToString(runner.calls());
    EXPECT_EQ(sys_net("kvt-tap0", "tun_flags"), "0x1802");  // IFF_TAP | IFF_NO_PI | IFF_PERSIST
    EXPECT_EQ(std::filesystem::read_symlink("/sys/class/net/kvt-tap0/master").filename(), "kvt-br0");
    EXPECT_THAT(output_of({"ip", "-d", "link", "show", "kvt-tap0"}), ::testing::HasSubstr(",UP"));

    struct Case {
      std::string name;
      std::function<NetResult()> step;
      std::string error;
    };
    const Case cases[] = {
        {"a TAP in the name of the bridge", [&] { return net.create_tap("kvt-br0"); },
         "cannot create TAP device kvt-br0: Invalid argument"},
        {"a name too long", [&] { return net.create_tap("kvt-0123456789abcdef"); },
         "cannot create TAP device kvt-0123456789abcdef: Invalid argument"},
        {"a missing device", [&] { return net.attach_tap_to_bridge("kvt-none0", "kvt-br0"); },
         "cannot attach TAP device kvt-none0: No such device"},
        {"a missing bridge", [&] { return net.attach_tap_to_bridge("kvt-tap0", "kvt-none0"); },
         "cannot attach TAP device kvt-tap0: No such device"},
        {"a missing device raised", [&] { return net.set_link_up("kvt-none0"); },
         "cannot set link up kvt-none0: No such device"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto r = c.step();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_NE(output_of({"ip", "link", "delete", "kvt-tap0"}), "(failed)");
    EXPECT_NE(output_of({"ip", "link", "delete", "kvt-br0"}), "(failed)");
  });
}

TEST(HostNetwork, BridgeTapNatAndForwardsInANamespace) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("net_root", [](const std::filesystem::path&) {
    auto ops = local_network_ops();
    auto& local = dynamic_cast<LocalNetwork&>(*ops.bridge);
    ASSERT_TRUE(ops.bridge->ensure_bridge("kavrik0"));
    ASSERT_TRUE(ops.bridge->ensure_bridge("kavrik0"));
    local.ensure_nat_rules("kavrik0");
    EXPECT_THAT(output_of({"ip", "-4", "addr", "show", "dev", "kavrik0"}), ::testing::HasSubstr("192.168.200.1/24"));
    EXPECT_EQ(rule_count("-A POSTROUTING -s 192.168.200.0/24 ! -o kavrik0 -j MASQUERADE"), 1);
    EXPECT_EQ(rule_count("-A FORWARD -i kavrik0 -j ACCEPT"), 1);
    EXPECT_EQ(rule_count("-A FORWARD -o kavrik0 -j ACCEPT"), 1);

    RuntimeState vm;
    vm.id = "4f1c2b3a-0000-4000-8000-000000000001";
    vm.status = VmStatus::Running;
    vm.vm_config.network.mode = NetworkMode::Tap;
    vm.vm_config.network.port_forwards = {{8080, 80, "tcp"}};
    NetworkSetupContext ctx;
    ctx.vm_id = vm.id;
    ctx.mode = "tap";
    ctx.port_forwards = vm.vm_config.network.port_forwards;
    ctx.ip_address = "192.168.200.2/24";
    auto result = TapBackend(ops).setup(ctx);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(device_exists("tap-4f1c2b3a"));
    auto members = ops.bridge->list_bridge_members("kavrik0");
    ASSERT_TRUE(members);
    EXPECT_THAT(*members, ::testing::ElementsAre("tap-4f1c2b3a"));
    const std::string dnat = "--dport 8080 -j DNAT --to-destination 192.168.200.2:80";
    EXPECT_EQ(rule_count("-A PREROUTING -p tcp -m tcp " + dnat), 1);
    EXPECT_EQ(rule_count("-A OUTPUT -d 127.0.0.1/32 -p tcp -m tcp " + dnat), 1);
    EXPECT_EQ(rule_count("-A POSTROUTING -d 192.168.200.2/32 -p tcp -m tcp --dport 80 -j MASQUERADE"), 1);

    vm.network_state = NetworkState{};
    vm.network_state->ip_address = result->ip_address;
    ASSERT_TRUE(teardown_network(vm));
    EXPECT_FALSE(device_exists("tap-4f1c2b3a"));
    EXPECT_EQ(rule_count("8080"), 0);
    EXPECT_EQ(rule_count("192.168.200.2"), 0);
    // The bridge and its NAT outlive the VM.
    EXPECT_EQ(rule_count("-A FORWARD -i kavrik0 -j ACCEPT"), 1);
    // Teardown of a VM whose device is already gone succeeds.
    EXPECT_TRUE(teardown_network(vm));
    ASSERT_TRUE(ops.tap->delete_tap("kavrik0"));  // the bridge is the test's to remove
  });
}

TEST(HostNetwork, FailedSetupLeavesNoTapDevice) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("net_root", [](const std::filesystem::path&) {
    auto ops = local_network_ops();
    NetworkSetupContext ctx;
    ctx.vm_id = "deadbeef-1";
    ctx.bridge = "kavrik0";
    // No address allocated: fails after the device was created and attached.
    auto r = TapBackend(ops).setup(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "IP address must be allocated by the manager");
    EXPECT_FALSE(device_exists("tap-deadbeef"));
    ASSERT_TRUE(ops.tap->delete_tap("kavrik0"));
  });
}

}  // namespace
}  // namespace kavrik
