// The texts a request carries that the daemon reads again (a record's TOML,
// a key list, an object operation's argument), sent in every shape that once
// made a reader crash, hold far more than its charge or work for minutes:
// each is answered (or refused with the error that names its limit), and the
// daemon's object server still answers afterwards. The compute domain
// handlers run over a temporary store behind the real Unix server, so that
// the server's charges and its cancel tokens are the daemon's.
#include "vorn_compute_server/daemon/startup.hpp"

#include "served_store.hpp"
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
#include <functional>
#include <string>
#include <vector>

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
    ASSERT_TRUE(served_.open(dir_));
    ASSERT_TRUE(served_.serve(std::make_shared<cloud::ComputeServiceHandler>(
                                  served_.store(), std::make_shared<cloud::StubDriver>(),
                                  (dir_ / "no_proc.sock").string(), cloud::make_shared_stats_sampler({}), 4, 1),
                              *runtime_, socket_path_));
  }

  void TearDown() override { served_.stop(*runtime_); }

  vorn_test_support::TempDir temp_{"vorn_client_texts"};
  const fs::path& dir_ = temp_.path();
  std::string socket_path_;
  std::unique_ptr<vorn_common::Runtime> runtime_ =
      std::make_unique<vorn_common::Runtime>(vorn_common::RuntimeOptions{2, 4, std::chrono::milliseconds(10'000)});
  vorn_compute_server::testing::ServedStore served_;
};

constexpr std::size_t kLong = std::size_t{1} << 20;
constexpr std::size_t kWide = std::size_t{4} << 20;        // 4 Mi brackets, 2 Mi numbers
constexpr std::size_t kLineLimit = std::size_t{15} << 20;  // within the 16 MiB line, escapes and envelope included
constexpr const char* kParts = "a dotted key or table header of more parts than the limit of 128";
constexpr const char* kDepth = "nested deeper than the limit of 128 levels";
constexpr const char* kItems = "more values, members and keys than the limit of 1048576";

// A text and what the reply to the request that carries it must hold: null
// for a result, "" for any error (a text as large as the line limit may be
// refused for the memory budget before it is read at all), else the text of
// its error.
struct Shape {
  const char* what;
  std::string text;
  const char* error;
};

// Sends each text as `params_of` places it in a request to `method`; each is
// answered as its row says, and the server answers afterwards.
void expect_answered(const std::string& socket_path, const char* method,
                     const std::function<json(std::string)>& params_of, const std::vector<Shape>& shapes) {
  for (const auto& shape : shapes) {
    const json reply = call(socket_path, request(method, params_of(shape.text)));
    ASSERT_TRUE(reply.is_object()) << shape.what << ": no reply";
    if (shape.error == nullptr) {
      EXPECT_TRUE(reply.contains("result")) << shape.what << ": " << reply.dump().substr(0, 300);
    } else {
      ASSERT_TRUE(reply.contains("error")) << shape.what << ": " << reply.dump().substr(0, 300);
      const std::string error = reply["error"].dump();
      EXPECT_NE(error.find(shape.error), std::string::npos) << shape.what << ": " << error.substr(0, 300);
    }
    const json health = call(socket_path, request("rpc.health"));
    ASSERT_EQ(health, json::parse(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})")) << shape.what;
  }
}

TEST_F(ClientTexts, EveryShapeOfARecordTextIsAnsweredAndTheServerLives) {
  expect_answered(socket_path_, "vm.set",
                  [](std::string text) {
                    return json{{"data", std::move(text)}};
                  },
                  {
                      {"a dotted key of 185,150 parts", "O:\n" + dotted(185'150) + "=0\n", kParts},
                      {"a header of 185,150 parts", "O:\n[" + dotted(185'150) + "]\n", kParts},
                      {"an array-of-tables header", "O:\n[[" + dotted(185'150) + "]]\n", kParts},
                      {"a dotted key to the line limit", "O:\n" + dotted(kLineLimit / 2) + "=0\n", ""},
                      {"a header below a header", "O:\n[" + dotted(100) + "]\n" + dotted(100) + "=0\n", kDepth},
                      {"inline tables", "O:\na=" + repeat("{b=", 3 * 200'000) + "\n", kDepth},
                      {"inline tables to the line limit", "O:\na=" + repeat("{b=", kLineLimit) + "\n", ""},
                      {"arrays", "O:\na=" + repeat("[", 200'000) + "\n", kDepth},
                      {"arrays to the line limit", "O:\na=" + repeat("[", kLineLimit) + "\n", ""},
                      {"many keys", "O:\n" + keys_of(256 * 1024), "missing field"},
                      {"a long string", "O:\na=\"" + repeat("x", kLong) + "\"\n", "missing field"},
                      {"a non-ASCII string", "O:\na=\"" + repeat("\xC3\xA9", kLong) + "\"\n", "missing field"},
                  });
}

TEST_F(ClientTexts, EveryShapeOfAKeyListIsAnsweredAndTheServerLives) {
  expect_answered(socket_path_, "computeservice.set_ssh_keys",
                  [](std::string text) {
                    return json{{"secret", "s"}, {"keys", std::move(text)}};
                  },
                  {
                      {"nested", repeat("[", kWide), kDepth},
                      {"numbers to the line limit", "[" + repeat("0,", kLineLimit) + "0]", kItems},
                      {"a long key", "[[\"k\",\"" + repeat("x", kLong) + "\"]]", nullptr},
                      {"a non-ASCII label", "[[\"" + repeat("\xC3\xA9", kLong) + "\",\"v\"]]", nullptr},
                  });
}

TEST_F(ClientTexts, EveryShapeOfAnArgumentIsAnsweredAndTheServerLives) {
  expect_answered(socket_path_, "vm.get",
                  [](std::string text) {
                    return json{{"sid", std::move(text)}};
                  },
                  {
                      {"nested arrays", repeat("[", kWide), "invalid sid"},
                      {"nested objects", repeat("{\"a\":", kWide), kDepth},
                      {"numbers", "{\"sid\":[" + repeat("0,", kWide) + "0]}", kItems},
                      {"a long sid", "{\"sid\":\"" + repeat("x", kLong) + "\"}", "invalid sid"},
                      {"a non-ASCII sid", "{\"sid\":\"" + repeat("\xC3\xA9", kLong) + "\"}", "invalid sid"},
                  });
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
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_TRUE(reply.is_object() && reply.contains("error")) << reply.dump().substr(0, 300);
  EXPECT_NE(reply["error"].dump().find("more values, members and keys than the limit of 1048576"), std::string::npos)
      << reply["error"];
}

}  // namespace
