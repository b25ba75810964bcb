// End-to-end tests of the explorer heartbeat: the daemon binary sends to
// explorer stand-ins listening on Unix sockets in the test's home.
#include "daemon_e2e.hpp"
#include "standin_process.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e = vorn_compute_server::testing;
using nlohmann::json;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

class Heartbeat : public e2e::DaemonTest {
 protected:
  std::unique_ptr<e2e::StandinProcess> explorer(const std::string& name, e2e::StandinProcess::Env env = {}) {
    env["EXPLORER_STANDIN_RECORD"] = record(name).string();
    auto e = e2e::StandinProcess::explorer(socket(name), env);
    EXPECT_TRUE(e) << e.error();
    return e ? std::move(*e) : nullptr;
  }
  std::filesystem::path socket(const std::string& name) const { return home_.path() / (name + ".sock"); }
  std::filesystem::path record(const std::string& name) const { return home_.path() / (name + ".record"); }

  // A daemon with the first heartbeat at once and then every second.
  void start_sending_to(const std::string& explorer_addresses) {
    e2e::DaemonOptions options;
    options.env["EXPLORER_ADDRESSES"] = explorer_addresses;
    options.env["VORN_COMPUTE_HEARTBEAT_INITIAL_DELAY_SECS"] = "0";
    options.env["VORN_COMPUTE_HEARTBEAT_INTERVAL_SECS"] = "1";
    options.env["VORN_COMPUTE_LOG"] = "debug";
    start(std::move(options));
  }

  // Waits until the explorer has recorded at least `n` request lines.
  std::vector<std::string> wait_for_lines(const std::string& name, std::size_t n,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> lines;
    EXPECT_TRUE(e2e::eventually(
        [&] {
          lines = lines_of(e2e::read_text(record(name)));
          return lines.size() >= n;
        },
        limit))
        << name << " got " << lines.size() << " line(s)\n"
        << daemon_->stdout_text();
    return lines;
  }
};

TEST_F(Heartbeat, ExplorerReceivesAWellFormedHeartbeatOnceTheNodeIsRegistered) {
  auto e = explorer("explorer");
  ASSERT_TRUE(e);
  start_sending_to(" unix://" + socket("explorer").string() + " , ,");

  // Cycles before registration send nothing.
  ASSERT_TRUE(daemon_->wait_for_output(
      "DEBUG vorn_compute_server::heartbeat_sender: Heartbeat: no node registered yet, skipping\n"))
      << daemon_->stdout_text();
  EXPECT_EQ(e2e::read_text(record("explorer")), "");

  json node = result("computeservice.node_register");
  ASSERT_TRUE(node.is_object());
  auto lines = wait_for_lines("explorer", 1);
  ASSERT_FALSE(lines.empty());
  // The record keeps each line with its line feed: the request was one line.
  const std::string text = e2e::read_text(record("explorer"));
  ASSERT_EQ(text.substr(0, text.find('\n') + 1), lines[0] + "\n");

  json request = json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(request.is_object()) << lines[0];
  // Compact, with the members of every object in byte order of their names.
  EXPECT_EQ(request.dump(), lines[0]);
  EXPECT_EQ(request["id"], 1);
  EXPECT_EQ(request["jsonrpc"], "2.0");
  EXPECT_EQ(request["method"], "explorer.ExplorerService.node_heartbeat");
  EXPECT_EQ(request.size(), 4u);

  const json& params = request["params"];
  const std::set<std::string> expected = {"available_slices",
                                          "cpu_usage",
                                          "disk_percent",
                                          "hostname",
                                          "load_avg_1",
                                          "memory_percent",
                                          "network_rx_bytes_per_sec",
                                          "network_rx_bytes_total",
                                          "network_tx_bytes_per_sec",
                                          "network_tx_bytes_total",
                                          "ovalnet_ip",
                                          "running_vms",
                                          "slice_count",
                                          "socket_path",
                                          "total_disk_gb",
                                          "total_memory_gb",
                                          "uptime_secs"};
  std::set<std::string> keys;
  for (const auto& [key, value] : params.items()) keys.insert(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(params["hostname"], node["hostname"]);
  EXPECT_EQ(params["slice_count"], node["slice_count"]);
  EXPECT_EQ(params["total_memory_gb"], node["total_memory_gb"]);
  EXPECT_EQ(params["total_disk_gb"], node["total_disk_gb"]);
  EXPECT_EQ(params["available_slices"], node["slice_count"]) << "every new slice is free";
  EXPECT_EQ(params["running_vms"], 0);
  EXPECT_EQ(params["socket_path"], daemon_->socket_path()) << "the advertised address defaults to the socket";
  EXPECT_EQ(params["ovalnet_ip"], "");

  // The address is logged as cleaned: no scheme, no blanks.
  EXPECT_TRUE(daemon_->wait_for_output(" INFO vorn_compute_server::heartbeat_sender: Heartbeat sent to " +
                                       socket("explorer").string() + "\n"))
      << daemon_->stdout_text();
  EXPECT_NE(daemon_->stdout_text().find("Heartbeat sender configured for 1 explorer(s)\n"), std::string::npos);
  // Heartbeats go on at the interval.
  wait_for_lines("explorer", 2);
}

// An explorer that accepts and never answers costs one cycle its time limit
// for that explorer; the next explorer still gets the heartbeat.
TEST_F(Heartbeat, AHangingExplorerDoesNotStopTheNextOne) {
  auto hanging = explorer("hanging", {{"EXPLORER_STANDIN_MODE", "hang"}});
  auto good = explorer("good");
  ASSERT_TRUE(hanging && good);
  start_sending_to("unix://" + socket("hanging").string() + ",unix://" + socket("good").string());
  ASSERT_TRUE(result("computeservice.node_register").is_object());

  auto lines = wait_for_lines("good", 1, std::chrono::seconds(60));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::parse(lines[0])["method"], "explorer.ExplorerService.node_heartbeat");
  // The hanging explorer got the same request first.
  auto held = lines_of(e2e::read_text(record("hanging")));
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held[0], lines[0]);

  ASSERT_TRUE(daemon_->wait_for_output("Heartbeat sent to " + socket("good").string() + "\n"));
  const std::string out = daemon_->stdout_text();
  const auto failed = out.find(" WARN vorn_compute_server::heartbeat_sender: Heartbeat failed for " +
                               socket("hanging").string() + ": ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(failed, out.find("Heartbeat sent to " + socket("good").string())) << out;
}

}  // namespace
