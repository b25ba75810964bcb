/*
 * Checks the settings readers and path helpers against tables of environments, without touching
 * the real one. Each case builds a map in which a missing key stands for an unset variable, passes
 * it through env_with, and compares the result or the exact error text. Much of the attention goes
 * to how unset, empty and non-UTF-8 values differ, since the functions do not all treat them
 * alike. FakeUsers stands in for the user database where home directories are looked up.
 */
#include "vorn_compute_server/daemon/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace d = vorn_compute_server::daemon;

namespace {

// The bytes 0xff and 0xfe never occur in valid UTF-8, so this is a variable that is set but cannot
// be read as text.
const std::string kNotUtf8 = "\xff\xfe";

d::EnvLookup env_with(std::map<std::string, std::string> vars) { return d::table_env(std::move(vars)); }

// Keeps accounts in memory so that results do not depend on the users of the machine running the
// tests. An unknown name gives nullopt, and so does the current user until `current` is set.
class FakeUsers final : public d::UserDatabase {
 public:
  std::map<std::string, std::string> homes;
  std::optional<std::string> current;
  std::optional<std::string> home_of_user(const std::string& name) const override {
    auto it = homes.find(name);
    if (it == homes.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> home_of_current_user() const override { return current; }
};

}  // namespace

TEST(EnvU64, AcceptsOnlyPlusAndDigitsWithinRange) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> want;  // nullopt: the error
  };
  // One leading plus and leading zeros are accepted; spaces, signs beyond that, suffixes and hex
  // are not. The two long numbers on either side of the limit are the largest 64-bit value and
  // that value plus one.
  const Case cases[] = {
      {std::nullopt, 60},
      {"", 60},
      {kNotUtf8, 60},
      {"30", 30},
      {"+30", 30},
      {"0030", 30},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"30s", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An absent value leaves the key out of the map, which is a different case from storing "".
    if (c.value) vars["VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS"] = *c.value;
    auto got = d::env_u64(env_with(vars), "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", 60);
    const auto label = c.value.value_or("<absent>");
    if (c.want) {
      // The message, and with it got.error(), is evaluated only when the assertion fails, that is,
      // when there is an error to read.
      ASSERT_TRUE(got) << label << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      ASSERT_FALSE(got) << label;
      // The rows that expect an error all carry a value, so *c.value can be read here.
      EXPECT_EQ(got.error(), "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be a valid u64, got '" + *c.value + "'");
    }
  }
}

TEST(EnvU32, FallsBackSilentlyOnAnythingUnusable) {
  // 4294967295 is the largest value that fits; 4294967296 must give the default 4 and not wrap to
  // 0. Unlike env_u64, text such as "8GB" gives the default without an error.
  const std::pair<std::optional<std::string>, std::uint32_t> cases[] = {
      {std::nullopt, 4},           {"8", 8},  {"+8", 8},     {"008", 8}, {"0", 0},
      {"4294967295", 4294967295u}, {" 8", 4}, {"8GB", 4},    {"-8", 4},  {"", 4},
      {"4294967296", 4},           {"+", 4},  {kNotUtf8, 4},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["VORN_COMPUTE_SLICE_SIZE_GB"] = *value;
    EXPECT_EQ(d::env_u32(env_with(vars), "VORN_COMPUTE_SLICE_SIZE_GB", 4), want) << value.value_or("<absent>");
  }
}

TEST(DaemonSettings, DefaultsOrderOfChecksAndZeroInterval) {
  auto defaults = d::read_daemon_settings(env_with({}));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->heartbeat_interval_secs, 60u);
  EXPECT_EQ(defaults->heartbeat_initial_delay_secs, 10u);
  EXPECT_FALSE(defaults->explorer_addresses);
  EXPECT_EQ(defaults->ovalnet_ip, "");
  EXPECT_EQ(defaults->socket_name, "vorn_compute_server.sock");

  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;
  };
  // The rows fix the order of the checks. With both values malformed the interval is reported;
  // with a zero interval and a malformed delay the delay is, because zero is tested only after
  // both have parsed.
  const Case failures[] = {
      {{{"VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", "abc"}, {"VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS", "x"}},
       "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be a valid u64, got 'abc'"},
      {{{"VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", "0"}, {"VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS", "x"}},
       "VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS must be a valid u64, got 'x'"},
      {{{"VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", "0"}}, "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be greater than 0"},
  };
  for (const auto& c : failures) {
    auto got = d::read_daemon_settings(env_with(c.vars));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }

  // Empty means something different for each setting: the explorer list counts as unset, but the
  // socket name does not get its default. A delay of 0 is allowed, unlike an interval of 0.
  auto set = d::read_daemon_settings(env_with({{"EXPLORER_ADDRESSES", ""},
                                               {"OVALNET_IP", kNotUtf8},
                                               {"VORN_COMPUTE_SERVER_SOCKET_NAME", ""},
                                               {"VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS", "0"}}));
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->explorer_addresses) << "an empty list does not count as set";
  EXPECT_EQ(set->ovalnet_ip, "");
  EXPECT_EQ(set->socket_name, "") << "an empty socket name stays empty";
  EXPECT_EQ(set->heartbeat_initial_delay_secs, 0u);
}

TEST(DaemonPaths, HomeSocketAndDataPaths) {
  EXPECT_EQ(d::home_dir(env_with({})), "/root");
  EXPECT_EQ(d::home_dir(env_with({{"HOME", kNotUtf8}})), "/root");
  // An empty HOME is kept as a value; only an absent or unreadable one gives "/root".
  EXPECT_EQ(d::home_dir(env_with({{"HOME", ""}})), "");

  auto p = d::daemon_paths("/root", "vorn_compute_server.sock");
  EXPECT_EQ(p.socket_path, "/root/vorn/var/sockets/vorn_compute_server.sock");
  EXPECT_EQ(p.data_dir, "/root/vorn/var/compute/data");
  EXPECT_EQ(p.store_root, "/root/vorn/var/compute/data/root/cloud");
  EXPECT_EQ(p.socket_dir, "/root/vorn/var/sockets");
  // No normalisation, and an empty name leaves the sockets directory with a trailing "/".
  EXPECT_EQ(d::daemon_paths("/h/", "s").socket_path, "/h//vorn/var/sockets/s");
  // The socket path is "/h/vorn/var/sockets/"; parent_dir drops the trailing slash first and then
  // removes "sockets" as the last component.
  EXPECT_EQ(d::daemon_paths("/h", "").socket_dir, "/h/vorn/var");

  // Repeated slashes before the last component go with it, so "/a//b" gives "/a" and not "/a/".
  const std::pair<std::string, std::optional<std::string>> parents[] = {
      {"/a/b/c", "/a/b"},  {"/a/b/", "/a"}, {"/a", "/"},     {"/", std::nullopt},
      {"a", std::nullopt}, {"a/b", "a"},    {"/a//b", "/a"},
  };
  for (const auto& [path, want] : parents) EXPECT_EQ(d::parent_dir(path), want) << path;
}

TEST(AdvertiseAddress, SetAndNotEmptyOrTheSocketPath) {
  EXPECT_EQ(d::advertise_address(env_with({{"VORN_COMPUTE_ADVERTISE_ADDRESS", ""}}), "/s.sock"), "/s.sock");
  EXPECT_EQ(d::advertise_address(env_with({{"VORN_COMPUTE_ADVERTISE_ADDRESS", "10.0.0.1"}}), "/s.sock"), "10.0.0.1");
}

TEST(OvalnetPeers, ValueOrTheTenBuiltInPeers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::vector<std::string>> want;  // nullopt: the built-in list
  };
  // Empty pieces are dropped but spaces are kept, so " a " survives whole. A lone comma still
  // counts as set and gives no peers, not the built-in ones.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {kNotUtf8, std::nullopt},
      {"a,,b", std::vector<std::string>{"a", "b"}},
      {" a ,b", std::vector<std::string>{" a ", "b"}},
      {",", std::vector<std::string>{}},
      {"tcp://10.0.0.1:9651", std::vector<std::string>{"tcp://10.0.0.1:9651"}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["DREL_OVALNET_PEERS"] = *c.value;
    auto got = d::ovalnet_peers(env_with(vars));
    const auto label = c.value.value_or("<absent>");
    if (c.want) {
      EXPECT_FALSE(got.builtin) << label;
      EXPECT_EQ(got.peers, *c.want) << label;
    } else {
      EXPECT_TRUE(got.builtin) << label;
      ASSERT_EQ(got.peers.size(), 10u) << label;
      for (const auto& peer : got.peers) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(peer.rfind("tcp://", 0), 0u) << peer;
        EXPECT_EQ(peer.substr(peer.size() - 5), ":9651") << peer;
      }
    }
  }
}

// The order is KAVRIK_HOME, SUDO_USER, DOAS_USER, HOME, the current user's home, then /root.
// KAVRIK_HOME is taken as it stands, even relative or empty; the others get "/.kavrik" appended.
TEST(VmManagerHome, FirstRuleThatAppliesWins) {
  FakeUsers users;
  users.homes = {{"alice", "/srv/alice"}, {"bob", "/srv/bob"}};
  users.current = "/var/lib/daemon";
  // Knows no accounts and no current user, which is what it takes to reach the final "/root".
  FakeUsers nobody;

  struct Case {
    std::map<std::string, std::string> vars;
    const FakeUsers* db;
    std::string want;
  };
  // A name missing from the database, like carol, falls back to "/home/carol". HOME behaves
  // differently here than in home_dir: bytes that are not UTF-8 are kept, and an empty value is
  // passed over.
  const Case cases[] = {
      {{{"KAVRIK_HOME", "/srv/vm"}, {"SUDO_USER", "alice"}}, &users, "/srv/vm"},
      {{{"KAVRIK_HOME", "rel"}}, &users, "rel"},
      {{{"KAVRIK_HOME", ""}, {"SUDO_USER", "alice"}}, &users, ""},
      {{{"KAVRIK_HOME", kNotUtf8}, {"SUDO_USER", "alice"}}, &users, "/srv/alice/.kavrik"},
      {{{"SUDO_USER", "alice"}, {"DOAS_USER", "bob"}}, &users, "/srv/alice/.kavrik"},
      {{{"SUDO_USER", "carol"}}, &users, "/home/carol/.kavrik"},
      {{{"DOAS_USER", "bob"}, {"HOME", "/h"}}, &users, "/srv/bob/.kavrik"},
      {{{"HOME", "/h"}}, &users, "/h/.kavrik"},
      {{{"HOME", "/h" + kNotUtf8}}, &users, "/h" + kNotUtf8 + "/.kavrik"},
      {{{"HOME", ""}}, &users, "/var/lib/daemon/.kavrik"},
      {{}, &users, "/var/lib/daemon/.kavrik"},
      {{}, &nobody, "/root/.kavrik"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
    EXPECT_EQ(d::vm_manager_home(env_with(c.vars), *c.db), c.want) << label;
  }
}

TEST(ProcSocketPath, OverrideOrHome) {
  // The override wins over HOME even when empty. An empty HOME leaves a path that starts at
  // "/vorn".
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{}, "/root/vorn/var/sockets/vorn_proc_server.sock"},
      {{{"HOME", "/h"}}, "/h/vorn/var/sockets/vorn_proc_server.sock"},
      {{{"HOME", ""}}, "/vorn/var/sockets/vorn_proc_server.sock"},
      {{{"HOME", kNotUtf8}}, "/root/vorn/var/sockets/vorn_proc_server.sock"},
      {{{"VORN_PROC_SOCKET", "/run/p.sock"}, {"HOME", "/h"}}, "/run/p.sock"},
      {{{"VORN_PROC_SOCKET", ""}}, ""},
  };
  for (const auto& [vars, want] : cases) EXPECT_EQ(d::proc_socket_path(env_with(vars)), want);
}
