/*
 * Runs the TAP and Ovalnet backends and teardown_network against a RecordingRunner, which keeps
 * the argument lists it is given and answers with chosen exit codes. The runner sits under the
 * real LocalNetwork, so these tests pin the backends and the host layer together, down to the
 * words and order of the ip and iptables commands. Setup is checked for success, for cleanup after
 * a failing step and for refused forwards; teardown for its rules and for shared device names. The
 * bridge lookup also asks the kernel directly, so the expected lists assume a test host without a
 * kavrik0 device.
 */
#include "kavrik/network/backend.hpp"
#include "kavrik/network/teardown.hpp"

#include "kavrik/utils/recording_runner.hpp"

#include <vorn_test_support/log_capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrik {
namespace {

using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;
using kavrik::testing::Outcome;
using kavrik::testing::RecordingRunner;

// The default id has 36 characters, so setups using it also show the cut to tap-01234567. The
// address carries its /24 here, while the forward rules are expected with the bare 192.168.200.5.
NetworkSetupContext context(std::string id = "0123456789abcdef0123456789abcdef0123") {
  NetworkSetupContext ctx;
  ctx.vm_id = std::move(id);
  ctx.mode = "tap";
  ctx.ip_address = "192.168.200.5/24";
  ctx.gateway = "192.168.200.1";
  ctx.mac_address = "02:00:00:00:00:05";
  return ctx;
}

// The iptables rule-chain words of every iptables call, e.g. "-I PREROUTING udp".
std::vector<std::string> nat_calls(const Calls& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (c[0] != "iptables") continue;
    // Position of the protocol: "iptables -t nat -I PREROUTING 1 -p udp" has the rule number at
    // index 5 and udp at 7; "-A OUTPUT -p udp" has no number, so udp is at 6. The last word is the
    // DNAT destination or MASQUERADE. This layout holds for the forward rules only, so callers
    // need a bridge that already exists, as creating one adds iptables calls of another shape.
    out.push_back(c[3] + " " + c[4] + " " + c[c[5] == "1" ? 7 : 6] + " " + c.back());
  }
  return out;
}

TEST(TapBackend, SetupCreatesAttachesRaisesAndForwards) {
  RecordingRunner runner;  // the bridge exists
  TapBackend backend(local_network_ops(runner));
  auto ctx = context();
  ctx.port_forwards = {{8080, 80, ""}, {5353, 53, "udp"}};
  auto result = backend.setup(ctx);
  ASSERT_TRUE(result) << result.error().display();
  const auto calls = runner.calls();
  // Stops the test before the indexing below could read past the end of a short list.
  ASSERT_GE(calls.size(), 4u);
  // The order matters: the device must exist before it can join the bridge, and the bridge must be
  // confirmed before the attach.
  EXPECT_EQ(calls[0], (Argv{"ip", "tuntap", "add", "dev", "tap-01234567", "mode", "tap"}));
  EXPECT_EQ(calls[1], (Argv{"ip", "link", "show", "kavrik0"}));
  EXPECT_EQ(calls[2], (Argv{"ip", "link", "set", "tap-01234567", "master", "kavrik0"}));
  EXPECT_EQ(calls[3], (Argv{"ip", "link", "set", "tap-01234567", "up"}));
  EXPECT_THAT(nat_calls(calls),
              ::testing::ElementsAre("-I PREROUTING tcp 192.168.200.5:80", "-A OUTPUT tcp 192.168.200.5:80",
                                     "-A POSTROUTING tcp MASQUERADE", "-I PREROUTING udp 192.168.200.5:53",
                                     "-A OUTPUT udp 192.168.200.5:53", "-A POSTROUTING udp MASQUERADE"));
  NetworkSetupResult expected;
  expected.tap_device = "tap-01234567";
  expected.bridge = "kavrik0";
  expected.mac_address = "02:00:00:00:00:05";
  expected.ip_address = "192.168.200.5/24";
  expected.gateway = "192.168.200.1";
  EXPECT_EQ(*result, expected);
}

TEST(TapBackend, NamesAndDefaults) {
  // Names are "tap-" plus at most eight characters of the id: abcde is used whole, while the
  // 36-character id gives 4 + 8 = 12, within the 15 characters Linux allows for an interface name.
  EXPECT_EQ(tap_device_name("abcde"), "tap-abcde");
  EXPECT_EQ(tap_device_name("0123456789abcdef0123456789abcdef0123").size(), 12u);
  EXPECT_EQ(network_mode_name(NetworkMode::Tap), "tap");
  EXPECT_EQ(network_mode_name(NetworkMode::Ovalnet), "ovalnet");
  EXPECT_EQ(network_mode_name(NetworkMode::None), "none");

  RecordingRunner runner;
  TapBackend backend(local_network_ops(runner));
  auto ctx = context("abcde");
  ctx.bridge = "br-test";
  // Without a gateway in the context, the result is expected to carry the bridge's own address,
  // 192.168.200.1.
  ctx.gateway.reset();
  auto result = backend.setup(ctx);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bridge, "br-test");
  EXPECT_EQ(result->gateway, "192.168.200.1");
  // A bridge named in the context must replace the default in the commands as well as in the
  // result, so kavrik0 may not appear as an argument anywhere.
  for (const auto& c : runner.calls()) EXPECT_EQ(std::count(c.begin(), c.end(), "kavrik0"), 0);
  EXPECT_EQ(backend.name(), "tap");
}

// Walks through the steps after the device is created and makes one fail per case. Whatever
// failed, the error must name its step and the last command must delete the device, or a failed
// start would leave tap-vm1 behind on the host.
TEST(TapBackend, FailedSetupAfterTheTapWasCreatedDeletesIt) {
  struct Case {
    const char* name;
    Argv failing;
    bool without_ip;
    std::string error;
    std::string step;
  };
  // The last case fails no command: its empty argument list matches no call, and the error comes
  // from the missing address instead.
  const Case cases[] = {
      {"bridge cannot be made",
       {"ip", "link", "add", "kavrik0", "type", "bridge"},
       false,
       "ip link add kavrik0 type bridge failed: no\n",
       "ensure bridge"},
      {"attach fails",
       {"ip", "link", "set", "tap-vm1", "master", "kavrik0"},
       false,
       "ip link set tap-vm1 master kavrik0 failed: no\n",
       "attach TAP device"},
      {"raise fails",
       {"ip", "link", "set", "tap-vm1", "up"},
       false,
       "ip link set tap-vm1 up failed: no\n",
       "set link up"},
      {"no address", {}, true, "IP address must be allocated by the manager", "check address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner([&](const Argv& argv) -> std::optional<Outcome> {
      // The failing probe sends ensure_bridge down its creation path; with a bridge already
      // present, "ip link add" would not run and the first case could not fail.
      if (argv == Argv{"ip", "link", "show", "kavrik0"}) return RecordingRunner::exit_with(1);  // no bridge yet
      if (argv == c.failing) return RecordingRunner::exit_with(1, "", "no\n");
      return RecordingRunner::exit_with(0);
    });
    TapBackend backend(local_network_ops(runner));
    auto ctx = context("vm1");
    if (c.without_ip) ctx.ip_address.reset();
    auto r = backend.setup(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Network error: " + c.error);
    EXPECT_EQ(r.error().step(), c.step);
    EXPECT_EQ(runner.calls().back(), (Argv{"ip", "link", "delete", "tap-vm1"}));
  }
}

// When the first command fails there is no device of this setup's own to remove. Deleting the name
// anyway could take away a device that something else made, so exactly one call is allowed.
TEST(TapBackend, ATapThatCannotBeCreatedIsNotDeleted) {
  RecordingRunner runner([](const Argv&) { return std::optional(RecordingRunner::exit_with(1, "", "busy\n")); });
  TapBackend backend(local_network_ops(runner));
  auto r = backend.setup(context("vm1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ip tuntap add dev tap-vm1 mode tap failed: busy\n");
  EXPECT_EQ(runner.calls().size(), 1u);
}

// A forward the host cannot install costs only that forward: the VM still
// gets its device, its address and its other forwards.
TEST(TapBackend, AForwardWithAnotherProtocolIsSkippedWithAWarning) {
  // The capture is bound to the target that LocalNetwork uses for refused forwards; the warnings
  // checked below are logged there.
  vorn_test_support::LogCapture log("kavrik_lib::network::local::nat");
  RecordingRunner runner;
  TapBackend backend(local_network_ops(runner));
  auto ctx = context();
  // Two accepted forwards with three rules each give the six calls expected below. "-j" stands for
  // a protocol that iptables could read as an option.
  ctx.port_forwards = {{80, 80, "tcp"}, {81, 81, "-j"}, {82, 82, "sctp"}, {5353, 53, "udp"}};
  auto r = backend.setup(ctx);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->tap_device, "tap-01234567");
  EXPECT_EQ(r->ip_address, "192.168.200.5/24");
  const auto calls = runner.calls();
  EXPECT_EQ(calls[0], (Argv{"ip", "tuntap", "add", "dev", "tap-01234567", "mode", "tap"}));
  EXPECT_THAT(nat_calls(calls),
              ::testing::ElementsAre("-I PREROUTING tcp 192.168.200.5:80", "-A OUTPUT tcp 192.168.200.5:80",
                                     "-A POSTROUTING tcp MASQUERADE", "-I PREROUTING udp 192.168.200.5:53",
                                     "-A OUTPUT udp 192.168.200.5:53", "-A POSTROUTING udp MASQUERADE"));
  const auto lines = log.take();
  for (const char* skipped : {"protocol=-j host_port=81", "protocol=sctp host_port=82"}) {
    EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(skipped))) << skipped;
  }
}

TEST(OvalnetBackend, AddsPeersAndTheFlag) {
  RecordingRunner runner;
  OvalnetBackend backend(local_network_ops(runner));
  auto ctx = context();
  ctx.ovalnet_peers = {"tcp://10.0.0.2:9651", "tcp://10.0.0.1:9651"};
  auto r = backend.setup(ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ovalnet_enabled);
  EXPECT_EQ(r->ovalnet_peers, ctx.ovalnet_peers);
  EXPECT_EQ(backend.name(), "ovalnet");
  // The same context, peers included, goes through the plain TAP backend to show that the Ovalnet
  // fields are set by OvalnetBackend alone.
  auto tap = TapBackend(local_network_ops(runner)).setup(ctx);
  ASSERT_TRUE(tap);
  EXPECT_FALSE(tap->ovalnet_enabled);
  EXPECT_TRUE(tap->ovalnet_peers.empty());
}

// Without a saved address, network_state stays unset, as for a VM whose setup did not get that
// far.
RuntimeState vm(std::string id, NetworkMode mode, std::optional<std::string> saved_ip) {
  RuntimeState s;
  s.id = std::move(id);
  s.status = VmStatus::Running;
  s.vm_config.network.mode = mode;
  s.vm_config.network.port_forwards = {{2222, 22, "tcp"}};
  if (saved_ip) {
    s.network_state = NetworkState{};
    s.network_state->ip_address = saved_ip;
  }
  return s;
}

// Mode None runs nothing even with an address. Without an address the DNAT destination cannot be
// rebuilt, so the forward 2222 to 22 is passed over and only the device goes. With one, the three
// rules are deleted first and the device last.
TEST(TeardownNetwork, RemovesForwardsOnlyWithAnAddressAndAlwaysTheTap) {
  struct Case {
    const char* name;
    NetworkMode mode;
    std::optional<std::string> ip;
    Calls expected;
  };
  const Argv del = {"ip", "link", "delete", "tap-abcdefgh"};
  const Case cases[] = {
      {"none", NetworkMode::None, "192.168.200.9/24", {}},
      {"tap without address", NetworkMode::Tap, std::nullopt, {del}},
      {"ovalnet with address",
       NetworkMode::Ovalnet,
       "192.168.200.9/24",
       {{"iptables", "-t", "nat", "-D", "PREROUTING", "-p", "tcp", "--dport", "2222", "-j", "DNAT", "--to-destination",
         "192.168.200.9:22"},
        {"iptables", "-t", "nat", "-D", "OUTPUT", "-p", "tcp", "-d", "127.0.0.1", "--dport", "2222", "-j", "DNAT",
         "--to-destination", "192.168.200.9:22"},
        {"iptables", "-t", "nat", "-D", "POSTROUTING", "-p", "tcp", "-d", "192.168.200.9", "--dport", "22", "-j",
         "MASQUERADE"},
        del}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every command fails: teardown still succeeds.
    RecordingRunner runner([](const Argv&) { return std::optional(RecordingRunner::exit_with(1, "", "gone\n")); });
    const auto ops = local_network_ops(runner);
    EXPECT_TRUE(teardown_network(vm("abcdefgh-1", c.mode, c.ip), nullptr, &ops));
    EXPECT_EQ(runner.calls(), c.expected);
  }
}

// Both ids start with abcdefgh and so share tap-abcdefgh. The VM being torn down has no saved
// address, so the device deletion is the one command it could cause, and an empty call list means
// the device was kept.
TEST(TeardownNetwork, LeavesATapThatAnotherLiveVmWithTheSamePrefixOwns) {
  RecordingRunner runner;
  const auto ops = local_network_ops(runner);
  RuntimeStateMap all;
  all["abcdefgh-owner"] = vm("abcdefgh-owner", NetworkMode::Tap, "192.168.200.2/24");
  auto other = vm("abcdefgh-other", NetworkMode::Tap, std::nullopt);
  other.status = VmStatus::Stopped;
  all[other.id] = other;
  EXPECT_TRUE(teardown_network(other, &all, &ops));
  EXPECT_TRUE(runner.calls().empty());
  // Once the owner has stopped, the device is no one else's.
  all["abcdefgh-owner"].status = VmStatus::Stopped;
  EXPECT_TRUE(teardown_network(other, &all, &ops));
  // The runner has collected calls since the start of the test, so this single entry comes from
  // the second teardown.
  EXPECT_EQ(runner.calls(), (Calls{{"ip", "link", "delete", "tap-abcdefgh"}}));
}

}  // namespace
}  // namespace kavrik
