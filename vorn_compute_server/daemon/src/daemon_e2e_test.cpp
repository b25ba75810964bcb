// End-to-end tests of the daemon binary: start-up, serving, settings and
// their failures, and the two ways it ends.
#include "daemon_e2e.hpp"
#include "vm_host.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace e2e = vorn_compute_server::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_file(const fs::path& p, const std::string& text) {
  // An ofstream does not create directories. The temporary stream closes within its statement, so
  // the text is on disk before a daemon starts.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Hands each daemon to the test body, which waits for it and stops it, so that one test can run
// several on the same home. The home outlives them: locals of the body are destroyed before the
// fixture's members.
class Daemon : public ::testing::Test {
 protected:
  e2e::DaemonProcess start(e2e::DaemonOptions options = {}) {
    auto d = e2e::DaemonProcess::start(home_.path(), std::move(options));
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
  }
  vorn_test_support::TempDir home_{"vorn_e2e"};
};

}  // namespace

TEST_F(Daemon, AnswersHealthAndStopsCleanlyOnSigint) {
  auto d = start();
  ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text() << d.stdout_text();

  auto health = d.call("rpc.health");
  EXPECT_EQ(health["jsonrpc"], "2.0");
  EXPECT_EQ(health["id"], 1);
  EXPECT_TRUE(health.contains("result")) << health.dump();

  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
  // Read only after the daemon has ended, so that the shutdown lines are in the file.
  const auto out = d.stdout_text();
  EXPECT_NE(out.find(" INFO vorn_rpc_wexo::rpc::unix_server: Shutting down...\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO vorn_rpc_wexo::rpc::unix_server:   Removed socket: " + d.socket_path() + "\n"),
            std::string::npos)
      << out;
  // The clean end removes the socket file; SigtermEndsWithoutCleanUp checks the opposite case.
  EXPECT_FALSE(fs::exists(d.socket_path()));
  EXPECT_EQ(d.stderr_text(), "");
  // NO_COLOR=1: plain lines.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(Daemon, StartUpLogLinesInOrder) {
  e2e::DaemonOptions o;
  o.env["TCP_PORT"] = "7070";  // only the command line starts a bridge
  auto d = start(o);
  ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text();
  // The last expected line may be logged after the socket already accepts, so an interrupt sent
  // straight after wait_for_socket could cut it off.
  ASSERT_TRUE(d.wait_for_output("context(s) active"));
  EXPECT_EQ(d.interrupt_and_wait(), 0);
  const auto out = d.stdout_text();
  const std::string home = home_.path().string();
  const std::vector<std::string> in_order = {
      " INFO vorn_compute_server: vorn_compute_server starting\n",
      " INFO vorn_compute_server: Data dir: " + home + "/vorn/var/compute/data\n",
      " INFO vorn_compute_server: Socket: " + d.socket_path() + "\n",
      " INFO vorn_compute_server::cloud::server::rpc::hypervisor::drel_driver: DrelDriver initialized (drel-lib "
      "backend, 10 ovalnet peers)\n",
      " INFO vorn_compute_server: Reconciling VM states with drel...\n",
      " INFO vorn_compute_server: vorn_compute_server listening on unix:" + d.socket_path() + "\n",
      " INFO vorn_compute_server: Protocol: raw JSON-RPC 2.0 (newline-delimited)\n",
      " INFO vorn_rpc_wexo::rpc::unix_server:   root → unix://" + d.socket_path() + "\n",
      "  Raw JSON-RPC — 1 context(s) active\n",
  };
  EXPECT_EQ(out.find("TCP bridge"), std::string::npos) << out;
  std::size_t at = 0;
  // Each search begins where the previous match ended: other lines may stand between two expected
  // ones, but a swapped pair fails. The expected texts begin at the space before the level, so
  // whatever precedes it on the line is not compared.
  for (const auto& line : in_order) {
    auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    at = found + line.size();
  }
}

TEST_F(Daemon, ObjectOperationsStorePeltoFilesUnderHome) {
  auto d = start();
  ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text();

  auto fresh = d.call("computenode.new");
  ASSERT_TRUE(fresh["result"].is_string()) << fresh.dump();
  const std::string text = fresh["result"];
  // rfind with position 0 tests for a prefix only. The same three bytes are looked for in the
  // stored file below.
  EXPECT_EQ(text.rfind("O:\n", 0), 0u) << text;

  auto stored = d.call("computenode.set", {{"obj", text}});
  ASSERT_TRUE(stored.contains("result")) << stored.dump();
  // The sid is used as a file name, so a string is taken without its JSON quotes; dump() on a
  // string would keep them and the path below would not exist.
  const std::string sid = stored["result"].is_string() ? stored["result"].get<std::string>() : stored["result"].dump();

  const fs::path file = home_.path() / "vorn/var/compute/data/root/cloud/compute_node" / (sid + ".pelto");
  ASSERT_TRUE(fs::is_regular_file(file)) << file << " " << stored.dump();
  std::ifstream in(file, std::ios::binary);
  // Sized before the read, because read() fills existing bytes and does not grow the string. A
  // shorter file leaves NULs in place and fails the comparison.
  std::string head(3, '\0');
  in.read(head.data(), 3);
  EXPECT_EQ(head, "O:\n");

  auto back = d.call("computenode.get", {{"sid", sid}});
  EXPECT_TRUE(back["result"].is_string()) << back.dump();
  auto listed = d.call("computenode.list");
  // Searching the dumped text finds the sid whatever shape the list has.
  EXPECT_NE(listed.dump().find(sid), std::string::npos) << listed.dump();
  EXPECT_EQ(d.interrupt_and_wait(), 0);
}

TEST_F(Daemon, SigtermEndsWithoutCleanUp) {
  auto d = start();
  ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text();
  // The negative value says that the signal itself ended the process; a daemon that caught SIGTERM
  // and exited would give a code of 0 or more.
  EXPECT_EQ(d.signal_and_wait(SIGTERM), -SIGTERM);
  EXPECT_TRUE(fs::exists(d.socket_path())) << "the socket file stays";
  EXPECT_EQ(d.stdout_text().find("Shutting down..."), std::string::npos);

  // A stale socket file of a killed daemon does not keep the next one out.
  auto next = start();
  // The file left by the first daemon cannot satisfy this wait, since it needs an accepted
  // connection.
  ASSERT_TRUE(next.wait_for_socket()) << next.stderr_text();
  EXPECT_TRUE(next.call("rpc.health").contains("result"));
  EXPECT_EQ(next.interrupt_and_wait(), 0);
}

TEST_F(Daemon, SecondDaemonOnTheSameHomeRefusesToStart) {
  auto first = start();
  ASSERT_TRUE(first.wait_for_socket()) << first.stderr_text();

  // Run to its end, because this daemon is expected to stop by itself. Its output is captured
  // apart from the first one's files.
  auto second = e2e::run_daemon_to_end(home_.path());
  ASSERT_TRUE(second) << second.error();
  // `code` is optional and empty after a death by signal, so this also fails for a crash.
  EXPECT_EQ(second->status.code, 1) << second->err;
  EXPECT_EQ(second->err, "Error: " + first.socket_path() + " is in use by a running server\n");
  // It stopped before the store: no second opening logged, nothing touched.
  EXPECT_EQ(second->out.find("Reconciling"), std::string::npos) << second->out;

  // The refused start must leave the socket file in place: this call opens a new connection
  // through the path.
  EXPECT_TRUE(first.call("rpc.health").contains("result"));
  EXPECT_EQ(first.interrupt_and_wait(), 0);
}

namespace {

// Every regular file below `dir`, by its path, with its bytes.
std::map<std::string, std::string> file_contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator throws when `dir` does not exist, so the store must have been created before.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Keys are full paths, so two results compare equal only for the same directory. Equality of
    // the maps then covers added, removed and changed files at once.
    out[entry.path().string()] = bytes.str();
  }
  return out;
}

}  // namespace

// Two daemons started at one moment on one home: exactly one serves; the
// other stops with the message before it touches the store (it reconciles
// nothing and no file of the store changes). On fresh homes, and on a home
// whose store holds a VM.
TEST(DaemonPairs, OfTwoDaemonsStartedAtOnceOneServesAndTheOtherTouchesNothing) {
  // The outcome depends on timing, so it is tried 8 times on each kind of home, 16 pairs in all.
  constexpr int kPairs = 8;
  vorn_test_support::TempDir with_vm("vorn_e2e_pair");
  e2e::DaemonOptions with_vm_options;
  // Without a VM manager the deployed VM ends in the state "error", which gives the store a
  // settled record to compare with.
  e2e::use_standby_driver(with_vm_options, with_vm.path());
  {
    auto d = e2e::DaemonProcess::start(with_vm.path(), with_vm_options);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text();
    ASSERT_TRUE(d->result("computeservice.node_register").is_object());
    const json vm = d->result(
        "computeservice.deploy_vm",
        {{"name", "web-1"}, {"slice_count", 1}, {"secret", "s3cret"}, {"image", "img"}, {"ssh_keys", json::array()}});
    ASSERT_TRUE(vm.is_object()) << vm.dump();
    // The state is awaited before the daemon is stopped, so that the snapshot below shows the
    // final record and not one on its way there.
    EXPECT_EQ(e2e::wait_for_vm_state(*d, vm["sid"], "s3cret", "error").value("state", ""), "error");
    EXPECT_EQ(d->interrupt_and_wait(), 0);
  }
  const fs::path store = with_vm.path() / "vorn/var/compute/data/root/cloud";
  // Taken after the daemon's clean end, so nothing writes to the store while it is read.
  const auto stored = file_contents(store);
  // An empty snapshot would make the later comparisons prove nothing, for instance if the path
  // were wrong.
  ASSERT_FALSE(stored.empty());

  for (const bool fresh : {true, false}) {
    for (int i = 0; i < kPairs; ++i) {
      SCOPED_TRACE((fresh ? "fresh home, pair " : "home with a VM, pair ") + std::to_string(i));
      // Declared before the two daemons, so it is destroyed after them: a daemon still running
      // when an assertion ends the test is killed before its home is removed.
      std::optional<vorn_test_support::TempDir> fresh_home;
      if (fresh) fresh_home.emplace("vorn_e2e_pair");
      const fs::path home = fresh ? fresh_home->path() : with_vm.path();
      e2e::DaemonOptions options;
      e2e::use_standby_driver(options, home);
      // Separate names keep the two outputs apart; the loser is recognised by its own stderr and
      // stdout below.
      options.output_name = "daemon-a";
      auto a = e2e::DaemonProcess::start(home, options);
      options.output_name = "daemon-b";
      // The first start returns once its child is spawned, so the second follows while the first
      // is still starting up. Waiting for a socket in between would remove the race.
      auto b = e2e::DaemonProcess::start(home, options);
      ASSERT_TRUE(a && b);
      // The loser ends by itself, at once.
      e2e::DaemonProcess* loser = nullptr;
      // At most 3000 rounds of 10 ms, about 30 seconds. Either daemon may lose, so both are asked
      // in each round.
      for (int wait = 0; wait < 3000 && loser == nullptr; ++wait) {
        if (!a->running()) {
          loser = &*a;
        } else if (!b->running()) {
          loser = &*b;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      ASSERT_NE(loser, nullptr) << "both daemons run";
      e2e::DaemonProcess& winner = loser == &*a ? *b : *a;
      // running() has already recorded the exit, so this returns at once.
      EXPECT_EQ(loser->wait(), 1);
      // Both daemons use the default socket name on the same home, so the winner's path is also
      // the one the loser tried.
      EXPECT_EQ(loser->stderr_text(), "Error: " + winner.socket_path() + " is in use by a running server\n");
      // The shortened word matches both "Reconciling" and "Reconciled".
      EXPECT_EQ(loser->stdout_text().find("Reconcil"), std::string::npos) << loser->stdout_text();
      ASSERT_TRUE(winner.wait_for_socket()) << winner.stderr_text();
      EXPECT_TRUE(winner.call("rpc.health").contains("result"));
      EXPECT_EQ(winner.interrupt_and_wait(), 0) << winner.stderr_text();
      if (!fresh) {
        // Read after the winner's clean end, this holds the winner to the same rule: starting up
        // over the stored VM and stopping must leave the bytes as they were. One snapshot serves
        // all 8 pairs, so changes cannot build up unnoticed.
        EXPECT_EQ(file_contents(store), stored);
      }
    }
  }
}

TEST_F(Daemon, HeartbeatSetUpLines) {
  struct Case {
    std::string explorers;
    bool configured;
  };
  // The first value has only blanks, commas and a scheme without a path, and must count as no
  // explorer. The second names a socket that the test does not create: being configured does not
  // depend on the explorer answering.
  const Case cases[] = {{" unix://, ,", false}, {"unix://" + (home_.path() / "explorer.sock").string(), true}};
  for (const auto& c : cases) {
    e2e::DaemonOptions o;
    o.env["EXPLORER_ADDRESSES"] = c.explorers;
    auto d = start(o);
    ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text();
    EXPECT_EQ(d.interrupt_and_wait(), 0);
    const auto out = d.stdout_text();
    EXPECT_NE(out.find(" INFO vorn_compute_server: Explorer heartbeat sender started\n"), std::string::npos) << out;
    // Compares presence with the expectation, so the line must appear in the second case and must
    // be missing in the first.
    EXPECT_EQ(out.find("Heartbeat sender configured for 1 explorer(s)") != std::string::npos, c.configured) << out;
  }
}

TEST_F(Daemon, TcpBridgeRelaysToTheSocket) {
  // A port that was free a moment ago.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which makes the kernel pick a free one; getsockname then writes it
  // into `addr`. The same `addr` serves for the connection to the bridge later.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Network byte order to host order, for the decimal text on the command line.
  const int port = ntohs(addr.sin_port);
  ::close(probe);

  e2e::DaemonOptions o;
  o.args = {"--tcp-port", std::to_string(port)};
  auto d = start(o);
  ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text();
  // The line feed ends the number: without it, port 4000 would also match a line for port 40001.
  ASSERT_TRUE(d.wait_for_output("TCP bridge listening on 0.0.0.0:" + std::to_string(port) + "\n"));

  // The line is logged when the bridge task is spawned; its bind may still follow.
  int fd = -1;
  // At most 5000 tries 2 ms apart, at least 10 seconds in all. Each try takes a new socket, and
  // `fd` stays -1 until one connects.
  for (int attempt = 0; attempt < 5000 && fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ASSERT_GE(fd, 0) << std::strerror(errno) << "\n" << d.stdout_text();
  const std::string line = vorn_test_support::rpc_request("rpc.health").dump() + "\n";
  // The request is short enough to expect a single send to take it whole; the length check makes a
  // partial send a failure here instead of a missing reply later.
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find('\n') == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  // With exceptions off, a malformed or empty reply becomes a discarded value, so the test fails
  // with the reply text and does not throw.
  auto parsed = json::parse(reply, nullptr, false);
  EXPECT_TRUE(!parsed.is_discarded() && parsed.contains("result")) << reply;
  EXPECT_EQ(d.interrupt_and_wait(), 0);
}

TEST(DaemonStartUpFailures, SettingsAndCommandLine) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // exact, when not empty
    std::string out;  // exact, when not empty
  };
  // Two cases sit on a boundary: 65536 is one above the largest TCP port, and an interval of 0 is
  // a valid number that is still refused. With the interval 0 and the delay -1 together, the delay
  // is reported, so both must be parsed before the interval is checked for zero.
  const Case cases[] = {
      {"interval abc",
       {},
       {{"VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", "abc"}},
       1,
       "Error: VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be a valid u64, got 'abc'\n",
       ""},
      {"interval 0",
       {},
       {{"VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", "0"}},
       1,
       "Error: VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS must be greater than 0\n",
       ""},
      {"interval 0, delay bad",
       {},
       {{"VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS", "0"}, {"VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS", "-1"}},
       1,
       "Error: VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS must be a valid u64, got '-1'\n",
       ""},
      {"port too large", {"--tcp-port", "65536"}, {}, 2, "", ""},
      {"unknown option", {"--bogus"}, {}, 2, "", ""},
      // The version is answered before anything touches HOME.
      {"version", {"--version"}, {{"HOME", "/proc/no/such/home"}}, 0, "", "vorn_compute_server 0.1.0\n"},
  };
  for (const auto& c : cases) {
    vorn_test_support::TempDir home("vorn_e2e");
    e2e::DaemonOptions o;
    o.args = c.args;
    // The HOME of the version case replaces the temporary one, because the options' variables are
    // added last. The working directory stays the temporary home.
    o.env = c.env;
    auto r = e2e::run_daemon_to_end(home.path(), o);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->status.code, c.status) << c.name << "\n" << r->err;
    if (!c.err.empty()) {
      EXPECT_EQ(r->err, c.err) << c.name;
    }
    // For status 2 the wording is left open; only some message on standard error is required.
    if (c.status == 2) {
      EXPECT_FALSE(r->err.empty()) << c.name;
    }
    if (!c.out.empty()) {
      EXPECT_EQ(r->out, c.out) << c.name;
    }
  }
}

// A setting that stops start-up at once shows which source won without
// starting a server: the error message names the value that was applied.
TEST(DaemonEnvFiles, Precedence) {
  const std::string var = "VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS";
  struct Case {
    std::string name;
    // An empty optional leaves that source out altogether, which differs from setting it to an
    // empty value.
    std::optional<std::string> environment, cwd_file, home_file;
    std::string winner;
  };
  // The values are words, not numbers, so whichever one is applied is refused and quoted: "cwd"
  // winning gives "got 'cwd'".
  const Case cases[] = {
      {"home file only", std::nullopt, std::nullopt, "home", "home"},
      {"working directory beats home", std::nullopt, "cwd", "home", "cwd"},
      {"environment beats both", "env", "cwd", "home", "env"},
  };
  for (const auto& c : cases) {
    vorn_test_support::TempDir root("vorn_e2e");
    const auto home = root.path() / "home";
    const auto cwd = root.path() / "project" / "deeper";  // the file is found two levels up
    fs::create_directories(home);
    fs::create_directories(cwd);
    // This file lies in a directory above the working directory, so the daemon has to search
    // upwards. The home is beside `project`, not above it, so that search cannot meet the home's
    // file by chance.
    if (c.cwd_file) write_file(root.path() / "project" / ".env", "# settings\n" + var + "=" + *c.cwd_file + "\n");
    if (c.home_file) write_file(home / ".env", var + "=" + *c.home_file + "\n");
    e2e::DaemonOptions o;
    o.cwd = cwd;
    // The harness removes VORN_COMPUTE_* variables inherited from the test's own environment, so
    // the value is present only in the case that sets it.
    if (c.environment) o.env[var] = *c.environment;
    auto r = e2e::run_daemon_to_end(home, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status.code, 1) << c.name;
    EXPECT_EQ(r->err, "Error: " + var + " must be a valid u64, got '" + c.winner + "'\n") << c.name;
  }
}

TEST(DaemonEnvFiles, LogFilterFromAFileTakesEffect) {
  vorn_test_support::TempDir home("vorn_e2e");
  write_file(home.path() / ".env", "VORN_COMPUTE_LOG=off\nVORN_COMPUTE_SERVER_SOCKET_NAME=from-file.sock\n");
  auto d = e2e::DaemonProcess::start(home.path());
  ASSERT_TRUE(d);
  // start() derives the path from the options alone and knows nothing of the name in the file, so
  // it assumed the default. Without this line the wait would poll a socket that never appears.
  d->set_socket_path(home.path().string() + "/vorn/var/sockets/from-file.sock");
  ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text();
  EXPECT_EQ(d->interrupt_and_wait(), 0);
  // Read after the end, so the filter must have held from the first start-up line to the last
  // shutdown line.
  EXPECT_EQ(d->stdout_text(), "");
}

TEST(DaemonSocketPath, LengthLimit) {
  // <home>/vorn/var/sockets/<name>: the kernel's limit is 107 bytes plus NUL.
  for (std::size_t length : {107u, 108u}) {
    vorn_test_support::TempDir home("vorn_e2e");
    const std::string prefix = home.path().string() + "/vorn/var/sockets/";
    // Keeps the subtraction below from wrapping round and leaves a name of at least six
    // characters. A temporary directory with a very long path fails here with a clear cause.
    ASSERT_LT(prefix.size() + 5, length);
    // Fills the path to the exact length: a prefix of 50 bytes gets a name of 57 characters for
    // 107 and 58 for 108.
    const std::string name(length - prefix.size(), 's');
    e2e::DaemonOptions o;
    o.env["VORN_COMPUTE_SERVER_SOCKET_NAME"] = name;
    if (length == 107) {
      auto d = e2e::DaemonProcess::start(home.path(), o);
      ASSERT_TRUE(d);
      // Confirms that the harness computed the same full path, so the case really sits on the
      // limit.
      ASSERT_EQ(d->socket_path().size(), 107u);
      ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text();
      EXPECT_EQ(d->interrupt_and_wait(), 0);
    } else {
      // Run to its end, since wait_for_socket refuses a path of this length itself and could not
      // show the daemon's own message.
      auto r = e2e::run_daemon_to_end(home.path(), o);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status.code, 1);
      EXPECT_EQ(r->err, "Error: path must be shorter than SUN_LEN\n");
    }
  }
}

// A damaged image-cache index is set aside and named in an ERROR line;
// start-up goes on with the VM driver, and the daemon serves.
TEST_F(Daemon, DamagedImageIndexIsSetAsideAndTheDriverStarts) {
  // The harness removes KAVRIK_HOME from the child's environment, and the test relies on the
  // daemon then using .kavrik under HOME.
  const fs::path images = home_.path() / ".kavrik" / "images";
  // Cut off in the middle of the array, so it cannot parse as JSON.
  write_file(images / "index.json", "{\"images\": [not json");
  auto d = start();
  ASSERT_TRUE(d.wait_for_socket()) << d.stderr_text() << d.stdout_text();
  EXPECT_TRUE(d.call("rpc.health").contains("result"));
  EXPECT_TRUE(d.result("computeservice.node_register").is_object());
  EXPECT_EQ(d.interrupt_and_wait(), 0);
  const auto out = d.stdout_text();
  // The expected text stops after "damaged-", which leaves the rest of the new name open. string()
  // is used because streaming a path would put quotes around it.
  EXPECT_NE(out.find(" ERROR kavrik_lib::oci::cache: Damaged image index set aside; rebuilt from the image "
                     "directories path=" +
                     (images / "index.json").string() + " set_aside_as=" + (images / "index.json.damaged-").string()),
            std::string::npos)
      << out;
  // A served socket alone would not prove the point, since the daemon also serves with the
  // stand-by driver; these two checks tell which driver was started.
  EXPECT_NE(out.find("DrelDriver initialized"), std::string::npos) << out;
  EXPECT_EQ(out.find("falling back to StubDriver"), std::string::npos) << out;
}
