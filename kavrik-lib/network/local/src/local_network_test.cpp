/*
 * Checks which commands `LocalNetwork` issues and how it treats their outcomes. A test gives a
 * `RecordingRunner` a script that maps an argument list to an outcome, builds a `LocalNetwork` on
 * it, calls one or more methods, and then compares `runner.calls()`, the returned value or the
 * captured log lines. Without a script the commands succeed. Where a whole call list is compared,
 * a reordered, extra or missing command fails the test, so changing a command means changing its
 * list here.
 */
#include "kavrik/network/host_ops.hpp"

#include "kavrik/utils/recording_runner.hpp"

#include <vorn_test_support/log_capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrik {
namespace {

using ::testing::ElementsAre;
using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;
using kavrik::testing::RecordingRunner;

// The redirection is done by the shell, so the whole command line has to stay one argument after
// "-c". Both the bridge and the port-forward lists contain it.
const Argv kRouteLocalnet = {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet"};

// Every probe and check fails (bridge and rules missing); everything else succeeds.
RecordingRunner::Script missing_probes() {
  return [](const Argv& argv) -> std::optional<kavrik::testing::Outcome> {
    // The size test guards the reads of argv[1] and argv[2], and limits the match to a probe of
    // one link: "ip link show br-test" has four arguments, while "ip link show master kavrik0" has
    // five and would succeed.
    const bool probe = (argv.size() == 4 && argv[0] == "ip" && argv[1] == "link" && argv[2] == "show") ||
                       (argv[0] == "iptables" && std::find(argv.begin(), argv.end(), "-C") != argv.end());
    return RecordingRunner::exit_with(probe ? 1 : 0);
  };
}

// Pins the full order: probe, create, raise, address, the two kernel switches, then the firewall
// rules. Each "-C" check fails here, so each is followed by the command that adds the same rule.
// The FORWARD rules go in at position 1, ahead of rules already in the chain, while the MASQUERADE
// rule is appended.
TEST(LocalNetwork, EnsureBridgeCreatesAndConfiguresAMissingBridge) {
  RecordingRunner runner(missing_probes());
  LocalNetwork net(runner);
  ASSERT_TRUE(net.ensure_bridge("br-test"));
  const Calls expected = {
      {"ip", "link", "show", "br-test"},
      {"ip", "link", "add", "br-test", "type", "bridge"},
      {"ip", "link", "set", "br-test", "up"},
      {"ip", "addr", "add", "192.168.200.1/24", "dev", "br-test"},
      {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"},
      kRouteLocalnet,
      {"iptables", "-t", "nat", "-C", "POSTROUTING", "-s", "192.168.200.0/24", "!", "-o", "br-test", "-j",
       "MASQUERADE"},
      {"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "192.168.200.0/24", "!", "-o", "br-test", "-j",
       "MASQUERADE"},
      {"iptables", "-C", "FORWARD", "-i", "br-test", "-j", "ACCEPT"},
      {"iptables", "-I", "FORWARD", "1", "-i", "br-test", "-j", "ACCEPT"},
      {"iptables", "-C", "FORWARD", "-o", "br-test", "-j", "ACCEPT"},
      {"iptables", "-I", "FORWARD", "1", "-o", "br-test", "-j", "ACCEPT"},
  };
  EXPECT_EQ(runner.calls(), expected);
}

// A probe that succeeds ends the work: neither the address, the kernel switches nor the firewall
// rules are looked at again for a bridge that exists.
TEST(LocalNetwork, EnsureBridgeOfAnExistingBridgeRunsOnlyTheProbe) {
  RecordingRunner runner;
  LocalNetwork net(runner);
  ASSERT_TRUE(net.ensure_bridge("kavrik0"));
  EXPECT_EQ(runner.calls(), (Calls{{"ip", "link", "show", "kavrik0"}}));
}

TEST(LocalNetwork, NatRulesThatArePresentAreNotAddedAgain) {
  RecordingRunner runner;  // every check succeeds
  LocalNetwork net(runner);
  net.ensure_nat_rules("kavrik0");
  for (const auto& call : runner.calls()) {
    // A command other than iptables passes; an iptables command passes only as a check, so an "-A"
    // or "-I" would fail here.
    EXPECT_TRUE(call[0] != "iptables" || std::find(call.begin(), call.end(), "-C") != call.end())
        << ::testing::PrintToString(call);
  }
  // The loop would also pass over an empty list, so the count proves that commands really ran.
  EXPECT_EQ(runner.calls().size(), 4u);
}

// Two kinds of error text are told apart. A command that could not start yields the system's text
// for the error number, here 2, while one that exits with a failure yields its command line, "
// failed: " and its standard error, line feed included.
TEST(LocalNetwork, EnsureBridgeFailures) {
  struct Case {
    const char* name;
    Argv failing;  // the command that fails
    // Selects the outcome for `failing`: true for a process that never started, false for exit
    // status 1 with "boom" on standard error.
    bool cannot_start;
    std::string expected;
  };
  const Case cases[] = {
      {"probe cannot start", {"ip", "link", "show", "kb"}, true, "No such file or directory"},
      {"create fails",
       {"ip", "link", "add", "kb", "type", "bridge"},
       false,
       "ip link add kb type bridge failed: boom\n"},
      {"raise fails", {"ip", "link", "set", "kb", "up"}, false, "ip link set kb up failed: boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner([&](const Argv& argv) -> std::optional<kavrik::testing::Outcome> {
      // Tested before the general answer below, because a probe that exits with 1 only means that
      // the bridge is missing, whereas a probe that cannot start is an error.
      if (argv == c.failing) {
        return c.cannot_start ? RecordingRunner::cannot_start(2) : RecordingRunner::exit_with(1, "", "boom\n");
      }
      // The probe has to report a missing bridge, or `ensure_bridge` would return success before
      // it reached the create and raise steps under test.
      return RecordingRunner::exit_with(argv == Argv{"ip", "link", "show", "kb"} ? 1 : 0);
    });
    LocalNetwork net(runner);
    auto r = net.ensure_bridge("kb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(LocalNetwork, BestEffortStepsNeverFailEnsureBridge) {
  // No iptables, no sh: the bridge is still made and raised.
  RecordingRunner runner([](const Argv& argv) -> std::optional<kavrik::testing::Outcome> {
    if (argv[0] != "ip") return RecordingRunner::cannot_start(2);
    // The address step may fail as well, as it does when the address is already assigned.
    if (argv[1] == "addr") return RecordingRunner::exit_with(2, "", "RTNETLINK answers: File exists\n");
    // Of the remaining "ip" commands only the probe fails, so creating and raising the bridge, the
    // two steps that must work, succeed.
    return RecordingRunner::exit_with(argv == Argv{"ip", "link", "show", "kb"} ? 1 : 0);
  });
  LocalNetwork net(runner);
  EXPECT_TRUE(net.ensure_bridge("kb"));
}

TEST(LocalNetwork, TapCommands) {
  RecordingRunner runner;
  LocalNetwork net(runner);
  ASSERT_TRUE(net.create_tap("tap-abcdefgh"));
  ASSERT_TRUE(net.attach_tap_to_bridge("tap-abcdefgh", "kavrik0"));
  ASSERT_TRUE(net.set_link_up("tap-abcdefgh"));
  ASSERT_TRUE(net.delete_tap("tap-abcdefgh"));
  // Four calls give four commands, so each method runs exactly one and probes nothing first.
  EXPECT_EQ(runner.calls(), (Calls{
                                {"ip", "tuntap", "add", "dev", "tap-abcdefgh", "mode", "tap"},
                                {"ip", "link", "set", "tap-abcdefgh", "master", "kavrik0"},
                                {"ip", "link", "set", "tap-abcdefgh", "up"},
                                {"ip", "link", "delete", "tap-abcdefgh"},
                            }));
}

TEST(LocalNetwork, TapCommandFailuresCarryTheArgumentsAndStandardError) {
  // `std::optional` is spelled out because the lambda names no return type and the script has to
  // return an optional outcome.
  RecordingRunner runner(
      [](const Argv&) { return std::optional(RecordingRunner::exit_with(1, "", "Cannot find device \"nope\"\n")); });
  LocalNetwork net(runner);
  auto up = net.set_link_up("nope");
  ASSERT_FALSE(up);
  // The arguments are joined with single spaces, and the standard error follows unchanged, with
  // its quotes and line feed.
  EXPECT_EQ(up.error(), "ip link set nope up failed: Cannot find device \"nope\"\n");
  EXPECT_TRUE(net.delete_tap("nope"));  // best effort
  EXPECT_FALSE(net.create_tap("nope"));
  EXPECT_FALSE(net.attach_tap_to_bridge("nope", "kavrik0"));
}

TEST(LocalNetwork, PortForwardRules) {
  RecordingRunner runner;
  LocalNetwork net(runner);
  const PortForwardRule rule{"192.168.200.5", "udp", 8080, 80};
  ASSERT_TRUE(net.add_port_forward(rule));
  ASSERT_TRUE(net.remove_port_forward(rule));
  const Calls expected = {
      kRouteLocalnet,
      {"iptables", "-t", "nat", "-I", "PREROUTING", "1", "-p", "udp", "--dport", "8080", "-j", "DNAT",
       "--to-destination", "192.168.200.5:80"},
      {"iptables", "-t", "nat", "-A", "OUTPUT", "-p", "udp", "-d", "127.0.0.1", "--dport", "8080", "-j", "DNAT",
       "--to-destination", "192.168.200.5:80"},
      {"iptables", "-t", "nat", "-A", "POSTROUTING", "-p", "udp", "-d", "192.168.200.5", "--dport", "80", "-j",
       "MASQUERADE"},
      {"iptables", "-t", "nat", "-D", "PREROUTING", "-p", "udp", "--dport", "8080", "-j", "DNAT", "--to-destination",
       "192.168.200.5:80"},
      {"iptables", "-t", "nat", "-D", "OUTPUT", "-p", "udp", "-d", "127.0.0.1", "--dport", "8080", "-j", "DNAT",
       "--to-destination", "192.168.200.5:80"},
      {"iptables", "-t", "nat", "-D", "POSTROUTING", "-p", "udp", "-d", "192.168.200.5", "--dport", "80", "-j",
       "MASQUERADE"},
  };
  EXPECT_EQ(runner.calls(), expected);
}

// An unsupported protocol counts as success, so a caller learns of the skipped rule only from the
// log. The comparison is case-sensitive: "TCP" is refused too.
TEST(LocalNetwork, PortForwardWithAProtocolOtherThanTcpOrUdpRunsNothing) {
  RecordingRunner runner;
  LocalNetwork net(runner);
  vorn_test_support::LogCapture log("kavrik_lib::network::local::nat");
  for (const char* protocol : {"--help", "TCP", "", "icmp"}) {
    EXPECT_TRUE(net.add_port_forward({"192.168.200.5", protocol, 1, 2}));
    EXPECT_TRUE(net.remove_port_forward({"192.168.200.5", protocol, 1, 2}));
  }
  EXPECT_TRUE(runner.calls().empty());
  // Four protocols, each with one add and one remove, give eight lines.
  EXPECT_EQ(log.take().size(), 8u);
}

TEST(LocalNetwork, BridgeMembers) {
  RecordingRunner runner([](const Argv& argv) {
    // The bridge name is the last argument, which lets one script serve both look-ups.
    if (argv.back() == "missing") return std::optional(RecordingRunner::exit_with(1, "", "does not exist\n"));
    return std::optional(
        RecordingRunner::exit_with(0,
                                   "5: tap-abc: <BROADCAST,MULTICAST,UP> mtu 1500 master kavrik0 state UP\r\n"
                                   "    link/ether 02:00:00:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
                                   "7: veth1@if6:: <BROADCAST> mtu 1500\n"
                                   "8:\n"));
  });
  LocalNetwork net(runner);
  auto members = net.list_bridge_members("kavrik0");
  ASSERT_TRUE(members);
  // The first line gives "tap-abc". The indented line is no interface header and gives nothing.
  // "veth1@if6::" loses its trailing colons but keeps "@if6", and "8:" has no name and is skipped.
  EXPECT_THAT(*members, ElementsAre("tap-abc", "veth1@if6"));
  EXPECT_EQ(runner.calls().front(), (Argv{"ip", "link", "show", "master", "kavrik0"}));
  // A failing command reads as a bridge without members, not as an error.
  auto none = net.list_bridge_members("missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LocalNetwork, BestEffortFailuresLeaveDebugLines) {
  RecordingRunner runner([](const Argv& argv) {
    if (argv[0] == "sh") return std::optional(RecordingRunner::cannot_start(2));
    return std::optional(RecordingRunner::exit_with(1, "", "  iptables: No chain/target/match by that name.\n"));
  });
  // The lines are written at debug level, so that level has to be on before the call.
  vorn_common::log::init({{"", vorn_common::log::Level::Debug}}, false);
  vorn_test_support::LogCapture log("kavrik_lib::utils");
  LocalNetwork net(runner);
  EXPECT_TRUE(net.add_port_forward({"192.168.200.5", "tcp", 1, 2}));
  const auto lines = log.take();
  // One line for the shell command and one for each of the three iptables rules: a failure does
  // not stop the steps after it.
  ASSERT_EQ(lines.size(), 4u);
  // `rfind` with position 0 tests for a prefix, which leaves the error text after "error=" open.
  EXPECT_EQ(lines[0].rfind("Best-effort command failed to execute context=enable route_localnet error=", 0), 0u)
      << lines[0];
  // The standard error is trimmed: its two leading spaces and its line feed are gone.
  EXPECT_EQ(lines[1],
            "Best-effort command failed context=PREROUTING DNAT rule stderr=iptables: No chain/target/match by that "
            "name.");
  vorn_common::log::init({{"", vorn_common::log::Level::Info}}, false);
}

TEST(LocalNetwork, OpsShareOneObject) {
  RecordingRunner runner;
  auto ops = local_network_ops(runner);
  // Pointers to different bases of one object may hold different addresses, so both are cast down
  // to `LocalNetwork` before they are compared.
  EXPECT_EQ(static_cast<void*>(dynamic_cast<LocalNetwork*>(ops.bridge.get())),
            static_cast<void*>(dynamic_cast<LocalNetwork*>(ops.tap.get())));
  // `bridge`, `tap` and one further owner share the object, which lives until the last of them
  // lets go.
  EXPECT_EQ(ops.bridge.use_count(), 3);
}

}  // namespace
}  // namespace kavrik
