// End-to-end tests of the node services of the daemon binary as a client
// sees them: statistics, guest exec and console log, registration with other
// slice settings, method-name errors, the TCP bridge and the image list read
// from a web server.
#include "daemon_e2e.hpp"
#include "standin_process.hpp"

#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace e2e = vorn_compute_server::testing;
namespace cloud = vorn_compute_server::cloud;
using nlohmann::json;

namespace {

// Each test starts a daemon through the fixture base, sends it requests and compares the replies
// with exact texts or values. Most go through the base's `result`, `error` and `call`; the bridge
// test opens TCP connections of its own with the two socket helpers. `start` has to come before a
// request, and the settings under test go into its options. `vm_set` puts VM records straight into
// the daemon's store, so a test can pick a state and hypervisor id without deploying anything.
class NodeServices : public e2e::DaemonTest {
 protected:
  // Stores a VM the way a client does, with `vm.set` and its PELTO text.
  std::string vm_set(cloud::VmState state, std::optional<std::string> hypervisor_id) {
    cloud::Vm vm;
    vm.name = "web";
    vm.state = state;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    vm.secret = "s";
    vm.hypervisor_id = std::move(hypervisor_id);
    // Encoding can fail, so the result is checked before it is dereferenced. Both checks here are
    // non-fatal: on failure the test goes on with an empty text or an empty sid, and the fixture
    // method can still return a value.
    auto text = cloud::encode_vm_pelto(vm);
    EXPECT_TRUE(text);
    json sid = result("vm.set", json{{"obj", text ? *text : std::string()}});
    EXPECT_TRUE(sid.is_string()) << sid.dump();
    return sid.is_string() ? sid.get<std::string>() : std::string();
  }
};

TEST_F(NodeServices, NodeStatsIsAJsonStringHoldingTheStatistics) {
  start();
  json stats_text = result("computeservice.node_stats");
  ASSERT_TRUE(stats_text.is_string()) << stats_text.dump();
  // With exceptions turned off, bad JSON gives a discarded value, which the object check below
  // turns into an ordinary test failure.
  json stats = json::parse(stats_text.get<std::string>(), nullptr, false);
  ASSERT_TRUE(stats.is_object()) << stats_text;
  const std::set<std::string> expected = {"cpu_usage",
                                          "memory_used_mb",
                                          "memory_total_mb",
                                          "memory_percent",
                                          "disk_used_gb",
                                          "disk_total_gb",
                                          "disk_percent",
                                          "uptime_secs",
                                          "load_avg_1",
                                          "load_avg_5",
                                          "load_avg_15",
                                          "running_vms",
                                          "network_rx_bytes_per_sec",
                                          "network_tx_bytes_per_sec",
                                          "network_rx_bytes_total",
                                          "network_tx_bytes_total",
                                          "timestamp"};
  // Comparing whole sets finds a missing member as well as an unexpected one.
  std::set<std::string> keys;
  for (const auto& [key, value] : stats.items()) {
    keys.insert(key);
    // The parser marks a number as unsigned only when it is written as a non-negative integer, so
    // 12 passes while 12.5 and -1 fail, for the percentages and load averages too.
    EXPECT_TRUE(value.is_number_unsigned()) << key << " = " << value.dump();
  }
  EXPECT_EQ(keys, expected);
  // Compact, members in byte order of their names.
  EXPECT_EQ(stats.dump(), stats_text.get<std::string>());
  EXPECT_GT(stats["memory_total_mb"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(stats["running_vms"], 0);
}

// A call that reaches the driver reports the driver's answer: here the VM
// manager of the test home knows none of the hypervisor ids.
TEST_F(NodeServices, ExecAndConsoleLogAnswerTheDocumentedTexts) {
  start();
  // The three records separate the two conditions. `vm_exec` looks at the state, so the stopped VM
  // is refused even with hypervisor id hv-1. `vm_logs` looks at the id, so that same stopped VM
  // gets as far as the driver.
  const std::string stopped = vm_set(cloud::VmState::Stopped, std::nullopt);
  const std::string stopped_attached = vm_set(cloud::VmState::Stopped, "hv-1");
  const std::string running = vm_set(cloud::VmState::Running, "hv-2");
  const std::string prefix = "Redis operation error: ";
  const std::string not_running = prefix + "Invalid input: VM must be running to exec";
  const std::string no_hypervisor =
      prefix + "Invalid input: VM has no hypervisor ID \u2014 deploy the VM first to attach a hypervisor.";
  const std::string unknown_hv1 = prefix + "Internal error: VM not found: hv-1";
  const std::string unknown_hv2 = prefix + "Internal error: VM not found: hv-2";
  const std::string unknown = prefix + "Not found: object not found: zzzz";
  const std::string refused = prefix + "Not found: VM not found or secret does not match";

  // The defaults make a valid call with the secret that `vm_set` stores, so a row of the table
  // spells out only what it changes.
  auto exec = [](const std::string& sid, json args = json::array(), const std::string& secret = "s") {
    return json{{"sid", sid}, {"command", "uname"}, {"args", std::move(args)}, {"secret", secret}};
  };
  auto logs = [](const std::string& sid, const std::string& secret = "s") {
    return json{{"sid", sid}, {"secret", secret}};
  };
  struct Case {
    const char* method;
    json params;
    std::string message;
  };
  // A parameter of the wrong type is reported as missing: the number 1 among the strings rejects
  // `args` as a whole, and a numeric `sid` is named first although the other parameters are absent
  // as well. An unknown sid and a wrong secret get different messages.
  const Case cases[] = {
      {"computeservice.vm_exec", exec(stopped), not_running},
      {"computeservice.vm_exec", exec(stopped_attached, json{"-a"}), not_running},
      {"computeservice.vm_exec", exec(running, json{"-a"}), unknown_hv2},
      {"computeservice.vm_exec", exec("zzzz"), unknown},
      {"computeservice.vm_exec", exec(running, json::array(), "x"), refused},
      {"computeservice.vm_exec", exec(running, json{"-a", 1}), prefix + "Missing required parameter: args"},
      {"computeservice.vm_exec", json{{"sid", 7}}, prefix + "Missing required parameter: sid"},
      {"computeservice.vm_logs", logs(stopped), no_hypervisor},
      {"computeservice.vm_logs", logs(stopped_attached), unknown_hv1},
      {"computeservice.vm_logs", logs("zzzz"), unknown},
      {"computeservice.vm_logs", logs(stopped_attached, "x"), refused},
      {"computeservice.vm_logs", json{{"sid", stopped}}, prefix + "Missing required parameter: secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.method, c.params), c.message) << c.method << " " << c.params.dump();
  }
}

TEST_F(NodeServices, SlicesFollowTheSliceSizeAndReserve) {
  e2e::DaemonOptions options;
  options.env["VORN_COMPUTE_SLICE_SIZE_GB"] = "2";
  options.env["VORN_COMPUTE_RESERVED_MEMORY_GB"] = "1";
  start(std::move(options));
  json node = result("computeservice.node_register");
  ASSERT_TRUE(node.is_object()) << node.dump();
  const auto memory = node["total_memory_gb"].get<std::uint64_t>();
  const auto disk = node["total_disk_gb"].get<std::uint64_t>();
  // The reserve comes off before the division, and the rest is rounded down: 16 GB gives (16 - 1)
  // / 2 = 7 slices. The values are unsigned, so without the guard a node of 0 GB would wrap round
  // to a huge count instead of giving 0.
  const std::uint64_t count = (memory > 1 ? memory - 1 : 0) / 2;
  EXPECT_EQ(node["reserved_memory_gb"], 1);
  EXPECT_EQ(node["slice_count"], count);
  EXPECT_EQ(result("computeservice.node_status"), node);

  json slices = result("computeservice.list_slices");
  ASSERT_EQ(slices.size(), count);
  std::set<std::uint64_t> indexes;
  for (const auto& slice : slices) {
    EXPECT_EQ(slice["memory_gb"], 2);
    // The disk is shared out evenly in whole gigabytes: 100 GB over 7 slices is 14 each, and the
    // remaining 2 belong to no slice.
    EXPECT_EQ(slice["disk_gb"], count ? disk / count : disk);
    EXPECT_EQ(slice["node_sid"], node["sid"]);
    EXPECT_EQ(slice["status"], "free");
    indexes.insert(slice["index"].get<std::uint64_t>());
    EXPECT_EQ(result("computeservice.get_slice", json{{"sid", slice["sid"]}}), slice);
  }
  // Duplicates collapse in the set, so equal sizes prove that no two slices share an index.
  EXPECT_EQ(indexes.size(), count);
  EXPECT_EQ(error("computeservice.get_slice", json::parse(R"({"sid": 1.0})")),
            "Redis operation error: Missing required parameter: sid");
}

// Method names are matched byte for byte: another spelling is not a
// compute-service call at all.
TEST_F(NodeServices, MisspelledMethodIsMethodNotFound) {
  start();
  // One name differs in case, one has a trailing blank, and one has the right prefix but an
  // unknown method. Neither case folding nor trimming may rescue them.
  for (const char* name : {"computeservice.Node_status", "computeservice.vm_exec ", "computeservice.bogus"}) {
    json reply = call(name);
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    // JSON-RPC 2.0 reserves this code for an unknown method.
    EXPECT_EQ(reply["error"]["code"], -32601) << name;
    EXPECT_EQ(reply["error"]["message"], "Method not found") << name;
    EXPECT_EQ(reply["id"], 1);
  }
}

// A loopback port that was free a moment ago.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation, which asks the kernel to choose a free one at
  // `bind`; `getsockname` then reads back the choice.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Stays -1 if a call below fails, which the caller rejects by requiring a port above 0.
  int port = -1;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// One request line over TCP to 127.0.0.1:<port>; the first reply line.
tl::expected<std::string, std::string> tcp_request(int port, const std::string& line) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(std::string(std::strerror(errno)));
  // Closes the socket on every return below. It is set up only after the descriptor is known to be
  // valid.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::make_unexpected("connect: " + std::string(std::strerror(errno)));
  }
  const std::string out = line + "\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
  // the whole test process. A partial send counts as a failure too.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return tl::make_unexpected("send: " + std::string(std::strerror(errno)));
  }
  std::string reply;
  char buf[4096];
  // TCP keeps no message boundaries, so a reply may arrive in pieces and is collected until its
  // newline.
  while (reply.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 30 seconds apply to each wait for data, not to the whole reply.
    if (::poll(&p, 1, 30'000) <= 0) return tl::make_unexpected("no reply; got: " + reply);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = reply.find('\n');
  // A reply cut off before its newline is an error, with the partial text kept for the failure
  // message.
  if (nl == std::string::npos) return tl::make_unexpected("connection closed; got: " + reply);
  return reply.substr(0, nl);
}

TEST_F(NodeServices, TcpBridgeAnswersOverLoopback) {
  const int port = free_loopback_port();
  ASSERT_GT(port, 0);
  e2e::DaemonOptions options;
  options.args = {"--tcp-port", std::to_string(port)};
  start(std::move(options));
  ASSERT_TRUE(daemon_->wait_for_output("TCP bridge listening on 0.0.0.0:" + std::to_string(port) + "\n"));

  // The line is logged before the listener binds: retry until it accepts.
  tl::expected<std::string, std::string> reply = tl::make_unexpected(std::string("not tried"));
  // Each try opens a new connection, and `reply` outlives the lambda so that the last error can be
  // printed if none succeeds.
  ASSERT_TRUE(e2e::eventually([&] {
    reply = tcp_request(port, vorn_test_support::rpc_request("rpc.health").dump());
    return reply.has_value();
  })) << reply.error();
  json health = json::parse(*reply, nullptr, false);
  // Comparing parsed values leaves the order of the members open.
  EXPECT_EQ(health, json::parse(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})")) << *reply;

  // The same service as the Unix socket, not only the health check.
  auto stats =
      tcp_request(port, vorn_test_support::rpc_request("computeservice.list_vms", json{{"secret", "s"}}).dump());
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(json::parse(*stats)["result"], json::array()) << *stats;
}

TEST_F(NodeServices, ListImagesReadsTheConfiguredRegistry) {
  const auto file = home_.path() / "served" / "images.toml";
  std::filesystem::create_directories(file.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(file) << "[[images]]\nname = \"alpine\"\nsize_mb = 12\n\n"
                         "[[images]]\nname = \"debian\"\ntags = [\"stable\", \"12\"]\n";
  auto web = e2e::StandinProcess::http_file_server(home_.path(), {{"HTTP_STANDIN_FILE", file.string()}});
  ASSERT_TRUE(web) << web.error();
  const std::string url = "http://127.0.0.1:" + std::to_string((*web)->port()) + "/images.toml";

  e2e::DaemonOptions options;
  options.env["VORN_COMPUTE_REGISTRY_URL"] = url;
  // A proxy set for the test run must not take the loopback request.
  options.env["NO_PROXY"] = options.env["no_proxy"] = "127.0.0.1";
  start(std::move(options));
  json images = result("computeservice.list_images");
  ASSERT_TRUE(images.is_string()) << images.dump();
  // The list arrives as JSON text inside a string, hence the second parse. A key left out of the
  // TOML stays absent from the reply: alpine has no `tags` and debian no `size_mb`.
  EXPECT_EQ(json::parse(images.get<std::string>()),
            json::parse(R"([{"name":"alpine","size_mb":12},{"name":"debian","tags":["stable","12"]}])"));
  EXPECT_TRUE(daemon_->wait_for_output("Loaded 2 images from " + url + "\n")) << daemon_->stdout_text();
}

}  // namespace
