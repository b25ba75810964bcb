// The texts a request carries that the daemon reads again (a record's TOML,
// a key list, an object operation's argument), sent in every shape that once
// made a reader crash, hold far more than its charge or work for minutes:
// each is answered (or refused with the error that names its limit), and the
// daemon's object server still answers afterwards. The compute domain
// handlers run over a temporary store behind the real Unix server, so that
// the server's charges and its cancel tokens are the daemon's.
#include "vorn_compute_server/daemon/startup.hpp"

#include "socket_flood.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <string>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using vorn_compute_server::testing::call;
using vorn_compute_server::testing::request;

std::string repeat(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}
// "k0=0\nk1=0\n...", `bytes` long at least.
std::string keys_of(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += "k" + std::to_string(i) + "=0\n";
  return out;
}
// "a.a.(...).a" of `parts` parts.
std::string dotted(std::size_t parts) { return "a" + repeat(".a", 2 * (parts - 1)); }

class ClientTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    vorn_common::log::init(*vorn_common::log::parse_directives("error"), false);
    socket_path_ = (dir_ / "vorn.sock").string();
    auto opened = wexo::open_object_store((dir_ / "store").string());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    store_->computeservice_handler.install(std::make_shared<cloud::ComputeServiceHandler>(
        store_, std::make_shared<cloud::StubDriver>(), (dir_ / "no_proc.sock").string(),
        cloud::make_shared_stats_sampler({}), 4, 1));
    ASSERT_TRUE(vorn_compute_server::daemon::start_object_server(server_, "root", "cloud", store_));
    auto serving = wexo::UnixServer::start(*runtime_, server_, {wexo::Listener{"root", socket_path_}});
    ASSERT_TRUE(serving) << serving.error().message;
    serving_ = std::move(*serving);
  }

  void TearDown() override {
    if (serving_) serving_->shutdown();
    runtime_->stop();
    if (store_) store_->computeservice_handler.install(nullptr);
  }

  vorn_test_support::TempDir temp_{"vorn_client_texts"};
  const fs::path& dir_ = temp_.path();
  std::string socket_path_;
  std::shared_ptr<wexo::CloudDomain> store_;
  std::unique_ptr<vorn_common::Runtime> runtime_ =
      std::make_unique<vorn_common::Runtime>(vorn_common::RuntimeOptions{2, 4, std::chrono::milliseconds(10'000)});
  wexo::ObjectServer server_ = wexo::new_object_server();
  std::unique_ptr<wexo::UnixServer> serving_;
};

// Each row: the method and params that carry the text, and what its reply
// must hold: null for a result, "" for any error (a text as large as the
// line limit may be refused for the memory budget before it is read at all),
// else the text of its error.
TEST_F(ClientTexts, EveryShapeOfEveryReaderIsAnsweredAndTheServerLives) {
  constexpr std::size_t kLong = std::size_t{4} << 20;
  constexpr std::size_t kDeep = std::size_t{4} << 20;        // brackets
  constexpr std::size_t kLineLimit = std::size_t{15} << 20;  // within the 16 MiB line, escapes and envelope included
  const auto set = [](std::string text) { return std::pair{"vm.set", json{{"data", std::move(text)}}}; };
  const auto keys = [](std::string text) {
    return std::pair{"computeservice.set_ssh_keys", json{{"secret", "s"}, {"keys", std::move(text)}}};
  };
  const auto get = [](std::string text) { return std::pair{"vm.get", json{{"sid", std::move(text)}}}; };
  constexpr const char* kParts = "a dotted key or table header of more parts than the limit of 128";
  constexpr const char* kDepth = "nested deeper than the limit of 128 levels";
  constexpr const char* kItems = "more values, members and keys than the limit of 1048576";
  struct Case {
    const char* what;
    std::pair<const char*, json> call;
    const char* error;
  } cases[] = {
      {"record: a dotted key of 185,150 parts", set("O:\n" + dotted(185'150) + "=0\n"), kParts},
      {"record: a header of 185,150 parts", set("O:\n[" + dotted(185'150) + "]\n"), kParts},
      {"record: an array-of-tables header", set("O:\n[[" + dotted(185'150) + "]]\n"), kParts},
      {"record: a dotted key to the line limit", set("O:\n" + dotted(kLineLimit / 2) + "=0\n"), ""},
      {"record: a header below a header", set("O:\n[" + dotted(100) + "]\n" + dotted(100) + "=0\n"), kDepth},
      {"record: inline tables", set("O:\na=" + repeat("{b=", 3 * 200'000) + "\n"), kDepth},
      {"record: inline tables to the line limit", set("O:\na=" + repeat("{b=", kLineLimit) + "\n"), ""},
      {"record: arrays", set("O:\na=" + repeat("[", 200'000) + "\n"), kDepth},
      {"record: arrays to the line limit", set("O:\na=" + repeat("[", kLineLimit) + "\n"), ""},
      {"record: many keys", set("O:\n" + keys_of(256 * 1024)), "missing field"},
      {"record: a long string", set("O:\na=\"" + repeat("x", kLong) + "\"\n"), "missing field"},
      {"record: a non-ASCII string", set("O:\na=\"" + repeat("\xC3\xA9", kLong) + "\"\n"), "missing field"},
      {"key list: nested", keys(repeat("[", kDeep)), kDepth},
      {"key list: numbers to the line limit", keys("[" + repeat("0,", kLineLimit) + "0]"), kItems},
      {"key list: a long key", keys("[[\"k\",\"" + repeat("x", kLong) + "\"]]"), nullptr},
      {"key list: a non-ASCII label", keys("[[\"" + repeat("\xC3\xA9", kLong) + "\",\"v\"]]"), nullptr},
      {"argument: nested arrays", get(repeat("[", kDeep)), "invalid sid"},
      {"argument: nested objects", get(repeat("{\"a\":", kLineLimit / 2)), kDepth},
      {"argument: numbers", get("{\"sid\":[" + repeat("0,", kLong) + "0]}"), kItems},
      {"argument: a long sid", get("{\"sid\":\"" + repeat("x", kLong) + "\"}"), "invalid sid"},
      {"argument: a non-ASCII sid", get("{\"sid\":\"" + repeat("\xC3\xA9", kLong) + "\"}"), "invalid sid"},
  };
  for (const auto& c : cases) {
    const json reply = call(socket_path_, request(c.call.first, c.call.second));
    ASSERT_TRUE(reply.is_object()) << c.what << ": no reply";
    if (c.error == nullptr) {
      EXPECT_TRUE(reply.contains("result")) << c.what << ": " << reply.dump().substr(0, 300);
    } else {
      ASSERT_TRUE(reply.contains("error")) << c.what << ": " << reply.dump().substr(0, 300);
      const std::string error = reply["error"].dump();
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error.substr(0, 300);
    }
    const json health = call(socket_path_, request("rpc.health"));
    ASSERT_EQ(health, json::parse(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})")) << c.what;
  }
}

// The list of 2.78 million empty objects (8.3 MB) that a reader quadratic in
// its entries worked on for about 25 minutes is refused at once. Answered
// within 2 s on an idle machine; the bound leaves room for a loaded,
// sanitized build and still tells linear from quadratic.
TEST_F(ClientTexts, AHugeKeyListIsRefusedAtOnce) {
  const std::string list = "[" + repeat("{},", 3 * 2'780'000) + "{}]";
  const json params = {{"secret", "s"}, {"keys", list}};
  const auto began = std::chrono::steady_clock::now();
  const json reply = call(socket_path_, request("computeservice.set_ssh_keys", params));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_TRUE(reply.is_object() && reply.contains("error")) << reply.dump().substr(0, 300);
  EXPECT_NE(reply["error"].dump().find("more values, members and keys than the limit of 1048576"), std::string::npos)
      << reply["error"];
}

}  // namespace
