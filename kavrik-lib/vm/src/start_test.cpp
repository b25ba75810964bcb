// The parts of VM start that need no host: DNS servers and the overlay
// address read out of guest output.
#include "kavrik/vm/ovalnet_probe.hpp"
#include "kavrik/vm/sample_state.hpp"
#include "kavrik/vm/start.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Servers = std::vector<std::string>;

// The rows pin these rules: loopback and unspecified addresses are dropped, a repeated server is
// kept once in first-seen order, text after the address is ignored, and the keyword must match
// exactly, in lower case. A host name such as "dns.example" is accepted as it stands.
TEST(DnsServers, ParsedLineByLine) {
  struct Case {
    std::string text;
    Servers servers;
  } cases[] = {
      {"nameserver 10.0.0.2\nnameserver 10.0.0.3\n", {"10.0.0.2", "10.0.0.3"}},
      {"nameserver 127.0.0.53\noptions edns0\n", {}},
      {"nameserver 127.1.2.3\nnameserver 0.0.0.0\nnameserver ::1\nnameserver ::\n", {}},
      {"nameserver 1.1.1.1\nnameserver 1.1.1.1\r\nnameserver 2001:db8::1 extra\n", {"1.1.1.1", "2001:db8::1"}},
      {"  # nameserver 9.9.9.9\nnameserver\n\tnameserver\tdns.example\n", {"dns.example"}},
      {"Nameserver 9.9.9.9\nnameservers 8.8.8.8\nsearch x\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dns_servers(c.text), c.servers) << c.text;
}

// Files are tried in the order given and their servers are not merged: a missing file or one with
// loopback servers alone passes the turn on, and "other" is not consulted once "real" has
// answered.
TEST(DnsServers, TheFirstFileThatGivesOneWins) {
  vorn_test_support::TempDir dir("dns");
  std::ofstream(dir.path() / "loopback") << "nameserver 127.0.0.53\n";
  std::ofstream(dir.path() / "real") << "nameserver 192.0.2.1\n";
  std::ofstream(dir.path() / "other") << "nameserver 192.0.2.2\n";
  // The byte 0xff cannot occur in UTF-8. The line before it is well formed, yet the whole file is
  // passed over, so the answer comes from "other".
  std::ofstream(dir.path() / "bad-utf8") << "nameserver 192.0.2.9\n\xff\n";
  const fs::path d = dir.path();
  EXPECT_THAT(read_dns_servers({d / "missing", d / "loopback", d / "real", d / "other"}), ElementsAre("192.0.2.1"));
  EXPECT_THAT(read_dns_servers({d / "bad-utf8", d / "other"}), ElementsAre("192.0.2.2"));
  // When no file gives a server the result is an empty list.
  EXPECT_TRUE(read_dns_servers({d / "loopback", d / "missing"}).empty());
}

// The first usable address in the output wins and comes back in its short form,
// "FD00:0:0:0:0:0:0:7" as "fd00::7". Link-local addresses (up to febf::), loopback, multicast,
// unspecified and IPv4-mapped ones are passed over. The whole word before the "/" must be an
// address, so "fd00::1;reboot" gives nothing instead of being cut to "fd00::1".
TEST(OvalnetProbe, IpAddrOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> address;
  } cases[] = {
      {"3: ovalnet    inet6 fd00:1::5/64 scope global \\       valid_lft forever\n", "fd00:1::5"},
      {"3: ovalnet    inet6 fe80::1/64 scope link\r\n3: ovalnet    inet6 FD00:0:0:0:0:0:0:7/64 scope global\n",
       "fd00::7"},
      {"3: ovalnet    inet6 fd00::1\n", "fd00::1"},
      {"3: ovalnet    inet6 not-an-address/64\n3: ovalnet    inet6 fd00::2/64 scope global\n", "fd00::2"},
      {"3: ovalnet    inet6 fd00::1;reboot/64\n", std::nullopt},
      {"3: ovalnet    inet 10.0.0.1/24\n", std::nullopt},
      {"3: ovalnet    inet6 ::1/128\n3: ovalnet    inet6 febf::2/64\n3: ovalnet    inet6 ::ffff:10.0.0.5/96\n",
       std::nullopt},
      {"3: ovalnet    inet6 ff02::1/64\n3: ovalnet    inet6 :: /64\n3: ovalnet    inet6 fd00::3/64\n", "fd00::3"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ip_addr_probe(c.output), c.address) << c.output;
}

// Here the address is a run of hex digits without colons, as in Linux's /proc/net/if_inet6, and
// the interface name comes last of the standard columns. "fd000001" followed by zeros and a final
// 5 becomes "fd00:1::5"; the same address on eth0 is ignored, as is one with a digit missing.
TEST(OvalnetProbe, IfInet6Output) {
  struct Case {
    std::string output;
    std::optional<std::string> address;
  } cases[] = {
      {"fe800000000000000000000000000001 03 40 20 80 ovalnet\n"
       "fd000001000000000000000000000005 03 40 00 80 ovalnet\n",
       "fd00:1::5"},
      {"fd000001000000000000000000000005 03 40 00 80 eth0\n", std::nullopt},
      {"fd00000100000000000000000000005 03 40 00 80 ovalnet\n", std::nullopt},
      {"fd00zzzz000000000000000000000005 03 40 00 80 ovalnet extra\n", "fd00::5"},
      // Addresses the guest may not claim are passed over.
      {"00000000000000000000000000000001 01 80 10 80 ovalnet\n"
       "00000000000000000000ffff0a000005 01 80 10 80 ovalnet\n"
       "ff020000000000000000000000000001 01 80 10 80 ovalnet\n"
       "fd000000000000000000000000000009 01 80 10 80 ovalnet\n",
       "fd00::9"},
      {"00000000000000000000000000000000 01 80 10 80 ovalnet\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_if_inet6_probe(c.output), c.address) << c.output;
}

// The probe runs without the manager; its answer lands only in the run it
// asked, and an answer of nothing clears what was recorded.
TEST(OvalnetProbe, TheAnswerIsRecordedOnlyForTheProbedRun) {
  vorn_test_support::TempDir dir("ovalnet_record");
  RuntimeState run = testing::sample_state("aaaaaaaaaaaa", "vm");
  run.status = VmStatus::Running;
  run.vmm_pid = 100;
  run.started_at = UtcTime{10, 0};
  run.vm_config.network.mode = NetworkMode::Ovalnet;
  // This has to be the directory that the manager opened on "home" uses for this id, because the
  // state is later loaded back from "home/vms".
  run.vm_config.state_dir = (dir.path() / "home/vms/aaaaaaaaaaaa").string();
  run.network_state = NetworkState{};
  // The target is taken before any case changes the state, so it stands for the run with pid 100
  // started at 10. The cases then alter what is on disk behind its back.
  const auto target = ovalnet_probe_target(run);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->socket, *run.vm_config.state_dir + "/vsock.sock");

  struct Case {
    std::string name;
    std::function<void(RuntimeState&)> meanwhile;
    std::optional<std::string> answer;
    bool recorded;
    std::optional<std::string> stored;
  };
  // `stored` is compared only where `recorded` is true. The "nothing found" row starts from
  // fd00::9 on purpose: an empty answer for the right run counts as recorded and must erase the
  // old address.
  const Case cases[] = {
      {"same run", [](RuntimeState&) {}, "fd00::5", true, "fd00::5"},
      {"stopped meanwhile", [](RuntimeState& s) { s.status = VmStatus::Stopped; }, "fd00::5", false, std::nullopt},
      {"started anew",
       [](RuntimeState& s) {
         s.vmm_pid = 200;
         s.started_at = UtcTime{20, 0};
       },
       "fd00::5", false, std::nullopt},
      {"nothing found", [](RuntimeState& s) { s.network_state->ovalnet_ip = "fd00::9"; }, std::nullopt, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = VmManager::open({}, DataPaths::from_base(dir.path() / "home"));
    ASSERT_TRUE(m) << m.error().display();
    RuntimeState now = run;
    c.meanwhile(now);
    // Each case starts from a fresh copy of `run` and overwrites the state that the case before
    // left in the shared directory.
    ASSERT_TRUE(m->save_runtime_state(now));
    auto recorded = record_ovalnet_ip(*m, *target, c.answer);
    ASSERT_TRUE(recorded) << recorded.error().display();
    EXPECT_EQ(*recorded, c.recorded);
    auto on_disk = load_runtime_state(dir.path() / "home/vms", run.id);
    ASSERT_TRUE(on_disk);
    // Recording must not bring back an old status: a VM stopped during the probe stays stopped. A
    // refused answer also leaves the address just as it was saved.
    EXPECT_EQ(on_disk->status, now.status);
    EXPECT_EQ(on_disk->network_state->ovalnet_ip, c.recorded ? c.stored : now.network_state->ovalnet_ip);
  }
  auto m = VmManager::open({}, DataPaths::from_base(dir.path() / "home"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->remove(run.id, true));
  // A VM that is gone is an ordinary "not recorded", not an error; value() would throw on one. The
  // check after it makes sure that recording did not create the directory again.
  EXPECT_EQ(record_ovalnet_ip(*m, *target, "fd00::5").value(), false);  // removed meanwhile
  EXPECT_FALSE(fs::exists(dir.path() / "home/vms" / run.id));

  // Nothing to ask: not running, another network, no state directory.
  RuntimeState stopped = run;
  // Each copy differs from `run` in one field, and `run` itself gave a target above, so each
  // refusal comes from that field alone.
  stopped.status = VmStatus::Stopped;
  RuntimeState tap = run;
  tap.vm_config.network.mode = NetworkMode::Tap;
  RuntimeState no_dir = run;
  no_dir.vm_config.state_dir.reset();
  for (const auto* s : {&stopped, &tap, &no_dir}) EXPECT_FALSE(ovalnet_probe_target(*s));
}

}  // namespace
}  // namespace kavrik
