/*
 * Pins down the JSON-RPC test helpers against a peer whose replies the test scripts, so both the
 * request sent and the value returned can be compared. Two free functions are covered as well: one
 * builds a reply from an outcome, the other parses reply text. Failures the helpers raise are
 * caught with EXPECT_NONFATAL_FAILURE, which passes only when its statement raises exactly one
 * non-fatal failure containing the given text, so a helper that complained twice would fail here.
 */
#include "vorn_test_support/json_rpc.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using nlohmann::json;
namespace ts = vorn_test_support;

// Answers every request with a reply the test sets, and keeps the requests.
class Scripted : public ts::RpcCalls {
 public:
  json reply;
  std::vector<json> requests;

 protected:
  json exchange(const json& request) override {
    requests.push_back(request);
    return reply;
  }
};

TEST(RpcCalls, SendsOneRequestObjectAndReturnsTheReply) {
  Scripted peer;
  peer.reply = json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"a":[1]}})");
  EXPECT_EQ(peer.result("x.get", {{"sid", "0001"}}), json::parse(R"({"a":[1]})"));
  EXPECT_EQ(peer.call("rpc.health"), peer.reply);
  ASSERT_EQ(peer.requests.size(), 2u);
  // nlohmann::json keeps object keys sorted by default, so the expected text is in alphabetical
  // order, not in the order the members were set.
  EXPECT_EQ(peer.requests[0].dump(), R"({"id":1,"jsonrpc":"2.0","method":"x.get","params":{"sid":"0001"}})");
  // A call without params still sends an empty object, not null and not a missing member.
  EXPECT_EQ(peer.requests[1]["params"], json::object());
}

TEST(RpcCalls, ErrorReturnsTheMessageOfAnErrorWithTheExpectedCode) {
  Scripted peer;
  peer.reply = json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Not found: x"}})");
  EXPECT_EQ(peer.error("x.get"), "Not found: x");
  // Without a third argument error() expects -32000, so another code has to be passed explicitly.
  peer.reply["error"]["code"] = -32601;
  EXPECT_EQ(peer.error("x.get", json::object(), -32601), "Not found: x");
}

// Every reply that does not match what the test expects is a test failure,
// never a crash, and the helper still returns an empty value.
TEST(RpcCalls, MismatchedRepliesAreTestFailures) {
  struct Case {
    const char* reply;
    bool want_result;
    const char* failure;
  };
  // The third field is a substring of the failure: it shows that the message names the method and
  // quotes the offending reply. An extra "data" member counts as a mismatch even when code and
  // message fit.
  const Case cases[] = {
      {R"({"error":{"code":-32000,"message":"m"}})", true, "x.get: {\"error\""},
      {R"(null)", true, "x.get: null"},
      {R"([1])", true, "x.get: [1]"},
      {R"({"result":1})", false, "x.get: {\"result\":1}"},
      {R"({"error":{"code":-32602,"message":"m"}})", false, "-32602"},
      {R"({"error":{"code":-32000,"message":"m","data":"d"}})", false, "\"data\""},
      {R"({"error":{"code":-32000}})", false, "x.get"},
      {R"({"error":"text"})", false, "x.get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Scripted peer;
    peer.reply = json::parse(c.reply);
    if (c.want_result) {
      json got;
      EXPECT_NONFATAL_FAILURE(got = peer.result("x.get"), c.failure);
      EXPECT_TRUE(got.is_null());
    } else {
      // Starts non-empty, so an empty value afterwards proves that error() returned one.
      std::string got = "unset";
      EXPECT_NONFATAL_FAILURE(got = peer.error("x.get"), c.failure);
      if (std::string(c.reply).find("\"message\":\"m\"") == std::string::npos) {
        EXPECT_EQ(got, "");
      }
    }
  }
}

TEST(ReplyOfOutcome, IsTheDaemonsReplyForAResultTextOrAnErrorMessage) {
  EXPECT_EQ(ts::reply_of_outcome(std::string(R"(["a"])")).dump(), R"({"id":1,"jsonrpc":"2.0","result":["a"]})");
  EXPECT_EQ(ts::reply_of_outcome(tl::make_unexpected(std::string("Invalid input: x"))).dump(),
            R"({"error":{"code":-32000,"message":"Invalid input: x"},"id":1,"jsonrpc":"2.0"})");
  json reply;
  EXPECT_NONFATAL_FAILURE(reply = ts::reply_of_outcome(std::string("{")), "result is not JSON: {");
  EXPECT_TRUE(reply["result"].is_null());
}

TEST(ParseReply, FailedExchangesAndTextThatIsNotJsonAreTestFailures) {
  EXPECT_EQ(ts::parse_reply(std::string(R"({"id":1})")), json::parse(R"({"id":1})"));
  // Starts as a number, so the null checks below can't pass on an untouched variable.
  json reply = 1;
  EXPECT_NONFATAL_FAILURE(reply = ts::parse_reply(tl::make_unexpected(std::string("connect: refused"))),
                          "connect: refused");
  EXPECT_TRUE(reply.is_null());
  EXPECT_NONFATAL_FAILURE(reply = ts::parse_reply(std::string("not json")), "reply is not JSON: not json");
  EXPECT_TRUE(reply.is_null());
}

}  // namespace
