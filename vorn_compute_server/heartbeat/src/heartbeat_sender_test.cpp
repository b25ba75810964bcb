/*
 * Checks the heartbeat from pure text handling up to the running loop. The first tests call the
 * address cleaner, the request writer and the reply judge directly, with no socket. The fixture
 * tests then run child processes listening on Unix sockets in a temporary directory and compare
 * two results of a round: the lines each child recorded and the messages captured from the log.
 * The last two fill an object store and follow its records into the inventory and, through the
 * started sender, into a sent request. The log capture is process-wide state, so a test holds one
 * at a time.
 */
#include "vorn_compute_server/heartbeat_sender.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vorn_test_support/temp_dir.hpp>
#include <wexo/db/store.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "vorn_common/log.hpp"
#include "vorn_common/process.hpp"

using namespace vorn_compute_server;
namespace vlog = vorn_common::log;
namespace proc = vorn_common::process;
namespace records = vorn_compute_server::cloud;
using namespace std::chrono_literals;

TEST(ExplorerAddresses, Cleaning) {
  struct Case {
    std::string text;
    std::vector<std::string> addresses;
  };
  std::vector<Case> cases = {
      {" unix:///run/e1.sock , ,/run/e2.sock,unix://", {"/run/e1.sock", "/run/e2.sock"}},
      {"unix://unix:///run/x.sock", {"/run/x.sock"}},
      {"unix:// /run/y.sock", {" /run/y.sock"}},  // not trimmed again after the prefix
      {"\t/a\n,unix:/b,UNIX:///c", {"/a", "unix:/b", "UNIX:///c"}},
      {"", {}},
      {" , ,, unix://unix://", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_explorer_addresses(c.text), c.addresses) << "'" << c.text << "'";

  // Each call consumes its entry from the front of the view passed by reference, so the same
  // variable must be handed in again. The empty entry between the two commas is skipped rather
  // than returned, and nullopt marks the end.
  std::string_view rest = "/a,,/b";
  EXPECT_EQ(next_explorer_address(rest), "/a");
  EXPECT_EQ(next_explorer_address(rest), "/b");
  EXPECT_EQ(next_explorer_address(rest), std::nullopt);
}

// Compares the whole line byte for byte, so a renamed, added or reordered member fails here.
// Members stand in ascending key order, an empty ovalnet_ip is still sent as "", and the closing
// newline is part of the request.
TEST(HeartbeatRequest, ExactLineAndMemberOrder) {
  records::NodeStats s;
  s.cpu_usage = 5042;
  s.disk_percent = 1234;
  s.load_avg_1 = 50;
  s.load_avg_5 = 999;  // not sent
  s.memory_percent = 2497;
  s.network_rx_bytes_per_sec = 1500;
  // The largest 64-bit unsigned value must come out digit for digit; a detour through a signed
  // integer or a double would change it.
  s.network_rx_bytes_total = 18446744073709551615ull;
  s.network_tx_bytes_per_sec = 7;
  s.network_tx_bytes_total = 8;
  s.uptime_secs = 3600;
  // The quotes in the host name show that text is JSON-escaped: node-"1" is expected as node-\"1\"
  // on the wire.
  RegisteredNode node{"node-\"1\"", 64, 1000, 15};
  EXPECT_EQ(heartbeat_request_line(node, 1, 2, s, "/root/vorn/var/sockets/vorn_compute_server.sock", ""),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"explorer.ExplorerService.node_heartbeat\",\"params\":{"
            "\"available_slices\":1,\"cpu_usage\":5042,\"disk_percent\":1234,\"hostname\":\"node-\\\"1\\\"\","
            "\"load_avg_1\":50,\"memory_percent\":2497,\"network_rx_bytes_per_sec\":1500,"
            "\"network_rx_bytes_total\":18446744073709551615,\"network_tx_bytes_per_sec\":7,"
            "\"network_tx_bytes_total\":8,\"ovalnet_ip\":\"\",\"running_vms\":2,\"slice_count\":15,"
            "\"socket_path\":\"/root/vorn/var/sockets/vorn_compute_server.sock\",\"total_disk_gb\":1000,"
            "\"total_memory_gb\":64,\"uptime_secs\":3600}}\n");
}

// A reply is refused if it isn't valid JSON or is an object with an "error" key. The key's
// presence decides, not its value: null still counts as an error, and a result beside it doesn't
// help. Valid JSON of another shape, such as true or [1,2], is accepted. The error value is
// written out again with sorted keys, which is why "code" precedes "message" in the last case
// although the reply has them the other way round.
TEST(HeartbeatReply, Judgement) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // nothing: accepted
  };
  std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n", std::nullopt},
      {"true", std::nullopt},
      {"[1,2]  \r\n", std::nullopt},
      {"{\"error\":null}\n", "Explorer returned error: null"},
      {"{\"result\":1,\"error\":{\"message\":\"full\",\"code\":-32000}}",
       "Explorer returned error: {\"code\":-32000,\"message\":\"full\"}"},
  };
  for (const auto& c : cases) {
    auto r = check_heartbeat_reply(c.reply);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted reply.
      EXPECT_TRUE(r) << c.reply << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  for (std::string bad : {"", "\n", "not json", "{\"result\":1} trailing"}) {
    auto r = check_heartbeat_reply(bad);
    ASSERT_FALSE(r) << "'" << bad << "'";
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    // The JSON library starts its exception texts with a bracketed tag such as
    // "[json.exception...]"; this makes sure the tag has been cut from the message that reaches
    // the log.
    EXPECT_NE(r.error().front(), '[') << r.error();
  }
  EXPECT_NE(check_heartbeat_reply("").error().find("unexpected end of input"), std::string::npos);
}

namespace {

// The explorer stand-in as a child process.
class Explorer {
 public:
  // Starts the child and returns only once it has written "ready", so a test can connect right
  // after construction. The mode selects how the child answers, and the record file is where it
  // leaves the requests that lines() reads back.
  Explorer(const std::filesystem::path& dir, const std::string& name, const std::string& mode)
      : socket_((dir / (name + ".sock")).string()), record_(dir / (name + ".record")) {
    proc::Command cmd({EXPLORER_STANDIN, socket_});
    cmd.env = {{"EXPLORER_STANDIN_MODE", mode}, {"EXPLORER_STANDIN_RECORD", record_.string()}};
    auto ready = dir / (name + ".stdout");
    cmd.out = proc::Sink::to_file(ready, false);
    cmd.err = proc::Sink::inherit();
    auto child = proc::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    // The output file is opened afresh on each try, so a missing file or a half-written line just
    // leads to another try. 500 tries 10 ms apart give the child about 5 seconds.
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(ready);
      std::string line;
      if (std::getline(in, line) && line == "ready") return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the explorer stand-in did not start");
  }
  // The kill must come before the wait, because a child that is still serving would otherwise
  // block the destructor. The wait then reaps the process.
  ~Explorer() {
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
  }
  const std::string& socket() const { return socket_; }
  // Reads the record file anew on each call, so the result grows while the child runs. A file that
  // doesn't exist yet gives an empty list.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (bounded) for at least n recorded lines.
  bool wait_for_lines(std::size_t n) const {
    // Up to 1000 tries with 10 ms pauses, so about 10 seconds before giving up. A caller asserts
    // on the result before it uses lines().at(0).
    for (int i = 0; i < 1000; ++i) {
      if (lines().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string socket_;
  std::filesystem::path record_;
  std::optional<proc::Child> child_;
};

// Collects the heartbeat sender's log messages for as long as the object lives. The callback holds
// a pointer to this object, so the destructor has to unhook it before the members go.
class LogCapture {
 public:
  LogCapture() {
    // Debug level is needed because the "no node registered yet" message is logged at that level.
    vlog::init(*vlog::parse_directives("debug"), false);
    vlog::set_capture([this](vlog::Level level, std::string_view target, std::string_view message) {
      // Messages from other modules are dropped, which lets tests compare the full list or its
      // exact size.
      if (target != "vorn_compute_server::heartbeat_sender") return;
      std::lock_guard lk(m_);
      lines_.push_back({level, std::string(message)});
    });
  }
  ~LogCapture() {
    vlog::set_capture({});
    vlog::init(*vlog::parse_directives("info"), false);
  }
  // Returns a copy taken under the lock, since a sender on a Runtime may log from another thread
  // while the test reads.
  std::vector<std::pair<vlog::Level, std::string>> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<vlog::Level, std::string>> lines_;
};

// Members are initialised in declaration order, so temp has to stay above dir. The inventory
// describes a node with 7 slices, 3 of them available, and 2 running VMs; the requests are checked
// against these numbers.
struct HeartbeatFixture : ::testing::Test {
  vorn_test_support::TempDir temp{"hb"};
  std::filesystem::path dir = temp.path();
  // A short window keeps the cycles quick; the figures do not matter here.
  records::SharedStatsSampler sampler = records::make_shared_stats_sampler({{}, 10ms});
  NodeInventory inventory{RegisteredNode{"host-a", 32, 500, 7}, 3, 2};
  // Explorers that answer get all the time a busy machine needs; the short
  // limit is for the ones that never answer.
  ExplorerLimits limits{std::chrono::milliseconds(30'000), std::size_t{1} << 20};
  ExplorerLimits quick{std::chrono::milliseconds(300), std::size_t{1} << 20};
};

}  // namespace

// A failing address must not end the round. The missing socket is listed first, so the second
// explorer is reached only if the round carries on after the failure. Comparing the whole log also
// fixes the order and rules out extra messages.
TEST_F(HeartbeatFixture, MissingExplorerIsReportedAndTheNextStillServed) {
  Explorer second(dir, "second", "ok");
  const std::string missing = (dir / "missing.sock").string();
  LogCapture logs;
  heartbeat_round(inventory, {missing, second.socket()}, "/adv.sock", "10.1.2.3", sampler, limits);
  EXPECT_EQ(logs.lines(), (std::vector<std::pair<vlog::Level, std::string>>{
                              {vlog::Level::Warn, "Heartbeat failed for " + missing + ": No such file or directory"},
                              {vlog::Level::Info, "Heartbeat sent to " + second.socket()}}));
  ASSERT_TRUE(second.wait_for_lines(1));
  auto request = nlohmann::json::parse(second.lines().at(0));
  EXPECT_EQ(request["params"]["hostname"], "host-a");
  EXPECT_EQ(request["params"]["available_slices"], 3);
  EXPECT_EQ(request["params"]["running_vms"], 2);
  EXPECT_EQ(request["params"]["slice_count"], 7);
  EXPECT_EQ(request["params"]["socket_path"], "/adv.sock");
  EXPECT_EQ(request["params"]["ovalnet_ip"], "10.1.2.3");
}

TEST_F(HeartbeatFixture, RefusalsAndBadRepliesAreWarnings) {
  Explorer refusing(dir, "refusing", "error");
  Explorer garbage(dir, "garbage", "garbage");
  Explorer closing(dir, "closing", "close");
  Explorer hanging(dir, "hanging", "hang");
  LogCapture logs;
  heartbeat_round(inventory, {refusing.socket(), garbage.socket(), closing.socket()}, "/a", "", sampler, limits);
  // The hanging explorer gets a round of its own with the 300 ms limit; under the other limits the
  // test would sit out the full 30 seconds.
  heartbeat_round(inventory, {hanging.socket()}, "/a", "", sampler, quick);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l.first, vlog::Level::Warn) << l.second;
  EXPECT_EQ(lines[0].second, "Heartbeat failed for " + refusing.socket() +
                                 ": Explorer returned error: {\"code\":-32000,\"message\":\"node refused\"}");
  // rfind with position 0 tests for a prefix, leaving the rest of the parser's wording open.
  EXPECT_EQ(lines[1].second.rfind("Heartbeat failed for " + garbage.socket() + ": parse error", 0), 0u)
      << lines[1].second;
  // The same parser text that check_heartbeat_reply gives for an empty reply.
  EXPECT_NE(lines[2].second.find("unexpected end of input"), std::string::npos) << lines[2].second;
  EXPECT_EQ(lines[3].second, "Heartbeat failed for " + hanging.socket() + ": timed out after 300 ms");
}

TEST_F(HeartbeatFixture, EndlessReplyLineIsCut) {
  // An "explorer" that answers with an endless line.
  const std::string path = (dir / "flood.sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the thread does, so the client's connect can queue even if accept4 has
  // not been reached yet.
  ASSERT_EQ(::listen(fd, 4), 0);
  std::thread flood([fd] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string chunk(65536, 'x');
    // Sends until the client closes its end. MSG_NOSIGNAL turns that into an error return; without
    // it SIGPIPE would kill the test process. The join below therefore relies on the exchange
    // closing its connection when it gives up.
    while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(c);
  });
  // Two chunks of 65536 bytes already exceed 100000, so the size limit is expected to strike long
  // before the 5 seconds run out.
  ExplorerLimits small{std::chrono::milliseconds(5000), 100000};
  auto r = exchange_with_explorer(path, "{}\n", small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reply line longer than 100000 bytes");
  flood.join();
  ::close(fd);
}

TEST_F(HeartbeatFixture, NothingIsSentWithoutARegisteredNode) {
  Explorer explorer(dir, "e", "ok");
  LogCapture logs;
  // A default inventory holds no node. The round must then log one debug message and contact
  // nobody, even though a working address is given.
  heartbeat_round(NodeInventory{}, {explorer.socket()}, "/a", "", sampler, limits);
  EXPECT_EQ(logs.lines(), (std::vector<std::pair<vlog::Level, std::string>>{
                              {vlog::Level::Debug, "Heartbeat: no node registered yet, skipping"}}));
  EXPECT_TRUE(explorer.lines().empty());
}

TEST_F(HeartbeatFixture, LoopKeepsServingPastAHangingExplorer) {
  Explorer hanging(dir, "hanging", "hang");
  Explorer healthy(dir, "healthy", "ok");
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{2, 16, 1000ms});
  HeartbeatSender sender;
  // The hanging explorer comes first on purpose: the healthy one must still be served in each
  // cycle.
  sender.explorer_addresses = clean_explorer_addresses("unix://" + hanging.socket() + ", unix://" + healthy.socket());
  sender.advertise_address = "/adv.sock";
  sender.ovalnet_ip = "";
  sender.stats_sampler = sampler;
  sender.interval_secs = 1;
  sender.initial_delay_secs = 0;
  sender.limits = quick;
  // The inventory comes from a callback here, so this test needs no store. The call returns while
  // the cycles continue on the runtime, which is why the test waits for lines and then stops it.
  heartbeat_loop(runtime, sender, [this] { return inventory; });

  ASSERT_TRUE(healthy.wait_for_lines(2)) << "two cycles reach the healthy explorer";
  EXPECT_GE(hanging.lines().size(), 1u);
  runtime.stop();

  auto line = healthy.lines().at(0);
  auto request = nlohmann::ordered_json::parse(line);  // keeps the order as written
  std::vector<std::string> envelope, params;
  for (auto& [k, v] : request.items()) envelope.push_back(k);
  for (auto& [k, v] : request["params"].items()) params.push_back(k);
  EXPECT_EQ(envelope, (std::vector<std::string>{"id", "jsonrpc", "method", "params"}));
  EXPECT_EQ(params, (std::vector<std::string>{"available_slices", "cpu_usage", "disk_percent", "hostname", "load_avg_1",
                                              "memory_percent", "network_rx_bytes_per_sec", "network_rx_bytes_total",
                                              "network_tx_bytes_per_sec", "network_tx_bytes_total", "ovalnet_ip",
                                              "running_vms", "slice_count", "socket_path", "total_disk_gb",
                                              "total_memory_gb", "uptime_secs"}));
  EXPECT_EQ(request["id"], 1);
  EXPECT_EQ(request["jsonrpc"], "2.0");
  EXPECT_EQ(request["method"], "explorer.ExplorerService.node_heartbeat");
  // Searching for a space works as a test of compactness only because no value in this request
  // contains one.
  EXPECT_EQ(line.find(' '), std::string::npos) << "compact";
  EXPECT_GT(request["params"]["uptime_secs"].get<std::uint64_t>(), 0u) << "a real sample";
}

// Only Free slices and Running VMs are counted: one of three slices and one of three VMs, as
// Starting does not count as running. The slice_count of 3 is copied from the node record, not
// counted from the stored slices. The records are saved without setting an id and must stay
// separate; if each replaced the last, both counts would be 0.
TEST_F(HeartbeatFixture, InventoryFromTheStore) {
  auto opened = wexo::open_object_store((dir / "store").string());
  ASSERT_TRUE(opened);
  auto& store = **opened;
  EXPECT_FALSE(read_node_inventory(store).node) << "nothing registered yet";

  records::ComputeNode node;
  node.hostname = "host-b";
  node.total_memory_gb = 64;
  node.total_disk_gb = 900;
  node.slice_count = 3;
  ASSERT_TRUE(wexo::db_set_compute_node(store, node));
  for (auto status : {records::SliceStatus::Free, records::SliceStatus::InUse, records::SliceStatus::InUse}) {
    records::Slice slice;
    slice.node_sid = "other";  // every stored slice counts, whatever node it names
    slice.status = status;
    ASSERT_TRUE(wexo::db_set_slice(store, slice));
  }
  for (auto state : {records::VmState::Running, records::VmState::Stopped, records::VmState::Starting}) {
    records::Vm vm;
    vm.state = state;
    ASSERT_TRUE(wexo::db_set_vm(store, vm));
  }
  // An unreadable record is left out of the counts.
  std::ofstream(dir / "store" / "vm" / "zzzz.pelto") << "O:\nnot a vm\n";

  auto inventory_read = read_node_inventory(store);
  ASSERT_TRUE(inventory_read.node);
  EXPECT_EQ(inventory_read.node->hostname, "host-b");
  EXPECT_EQ(inventory_read.node->total_memory_gb, 64u);
  EXPECT_EQ(inventory_read.node->total_disk_gb, 900u);
  EXPECT_EQ(inventory_read.node->slice_count, 3u);
  EXPECT_EQ(inventory_read.available_slices, 1u);
  EXPECT_EQ(inventory_read.running_vms, 1u);
}

// Runs the whole path from stored records through start_heartbeat_sender to a request on the
// socket. The slice is saved with its default status and is expected to count as available.
TEST_F(HeartbeatFixture, StartedFromTheStoreAsTheDaemonDoes) {
  auto opened = wexo::open_object_store((dir / "store").string());
  ASSERT_TRUE(opened);
  records::ComputeNode node;
  node.hostname = "host-c";
  node.total_memory_gb = 16;
  node.total_disk_gb = 200;
  node.slice_count = 3;
  ASSERT_TRUE(wexo::db_set_compute_node(**opened, node));
  records::Slice free_slice;
  ASSERT_TRUE(wexo::db_set_slice(**opened, free_slice));

  Explorer explorer(dir, "e", "ok");
  LogCapture logs;
  // Declared after the log capture, so the runtime is destroyed first and the capture outlives the
  // work that logs into it.
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{2, 16, 1000ms});
  HeartbeatSender sender;
  sender.explorer_addresses = clean_explorer_addresses(" unix://" + explorer.socket() + " ,");
  sender.advertise_address = "/adv.sock";
  sender.store = *opened;
  sender.stats_sampler = sampler;
  // With no initial delay and 60 seconds between cycles, the first request comes at once and a
  // second is not expected during the test.
  sender.interval_secs = 60;
  sender.initial_delay_secs = 0;
  start_heartbeat_sender(runtime, sender);
  ASSERT_TRUE(explorer.wait_for_lines(1));
  runtime.stop();

  auto request = nlohmann::json::parse(explorer.lines().at(0));
  EXPECT_EQ(request["params"]["hostname"], "host-c");
  EXPECT_EQ(request["params"]["available_slices"], 1);
  EXPECT_EQ(request["params"]["running_vms"], 0);
  EXPECT_EQ(request["params"]["total_memory_gb"], 16);
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  // The configuration message must come before any message of the first round. It counts cleaned
  // addresses, so the trailing comma does not make a second explorer.
  EXPECT_EQ(lines.front(),
            (std::pair<vlog::Level, std::string>{vlog::Level::Info, "Heartbeat sender configured for 1 explorer(s)"}));
}
