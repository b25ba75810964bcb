/*
 * The transport is run against a scripted server on a real Unix socket, so these tests cover the
 * bytes sent as well as the errors returned. Each scenario starts a server on the fixture's socket
 * path, makes an exchange and compares the result or the error text. A server leaves scope before
 * the next one binds the same path. The last test needs no socket and checks only how errors are
 * written out.
 */
#include "openrpc/transport.hpp"

#include "scripted_unix_server.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using openrpc::RpcClientError;
using openrpc::TransportLimits;
using openrpc::unix_http_post;
using openrpc_test::Answer;
using openrpc_test::reply;
using openrpc_test::ScriptedUnixServer;

struct TransportTest : ::testing::Test {
  // The directory must be declared before the socket path, whose initializer uses it. Each test
  // gets a fresh fixture and so begins without a socket file.
  vorn_test_support::TempDir dir{"openrpc_test"};
  std::string sock = (dir.path() / "pm.sock").string();
};

TEST_F(TransportTest, RequestOnTheWireMatchesTheGoldenBytes) {
  ScriptedUnixServer server(sock, [](const std::string&, int) { return reply(200, "OK", "{}"); });
  const std::string body = R"({"jsonrpc":"2.0","method":"job.get","params":{"id":7},"id":1})";
  auto answer = unix_http_post(sock, "/rpc", body);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(*answer, "{}");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The whole request is compared, so an added header or a changed order fails the test. The body
  // is 61 bytes long, as its Content-Length says.
  EXPECT_EQ(seen[0],
            "POST /rpc HTTP/1.1\r\n"
            "Host: localhost\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 61\r\n"
            "\r\n" +
                body);
}

TEST_F(TransportTest, StatusAndBodyTable) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string path;
    std::string want;  // the body, or the error's display
    bool ok;
  };
  // The literal is split because "\xffb" would be read as one hex escape, with b as a further
  // digit. The result has a wrong byte at index 1 and a cut-off sequence at its end.
  const std::string bad_utf8 = std::string("a\xff") + "b\xe2\x82";
  // 299 and 300 mark the upper edge of success. The reason in the error comes from the status code
  // and not from the server: 599 is sent with "Odd" but reported as unknown. The same broken body
  // is repaired with replacement characters in a 500 answer, yet makes a 200 answer fail at index
  // 1.
  const std::vector<Case> cases = {
      {204, "No Content", "", "/rpc", "", true},
      {299, "Whatever", "x", "/rpc", "x", true},
      {300, "Multiple Choices", "m", "/rpc", "Transport error: HTTP 300 Multiple Choices from /rpc: m", false},
      {404, "Not Found", "not found", "/rpc", "Transport error: HTTP 404 Not Found from /rpc: not found", false},
      {599, "Odd", "o", "/x", "Transport error: HTTP 599 <unknown status code> from /x: o", false},
      {500, "Internal Server Error", bad_utf8, "/rpc",
       "Transport error: HTTP 500 Internal Server Error from /rpc: a\xef\xbf\xbd"
       "b\xef\xbf\xbd",
       false},
      {200, "OK", bad_utf8, "/rpc",
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1", false},
      {200, "OK", "ab\xe2\x82", "/rpc",
       "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte sequence from index 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new server is made in each round. Its destructor removes the socket file, without which
    // the next bind to this path would fail.
    ScriptedUnixServer server(sock, [&](const std::string&, int) { return reply(c.status, c.reason, c.body); });
    auto answer = unix_http_post(sock, c.path, "{}");
    ASSERT_EQ(static_cast<bool>(answer), c.ok);
    EXPECT_EQ(c.ok ? *answer : answer.error().display(), c.want);
  }
}

TEST_F(TransportTest, ConnectFailures) {
  // No server is running, so the socket file does not exist.
  auto missing = unix_http_post(sock, "/rpc", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RpcClientError::Kind::Connection);
  EXPECT_EQ(missing.error().display(),
            "Connection error: Failed to connect to " + sock + ": No such file or directory");

  // This failure comes from test_connect and the one above from the HTTP client; both must give
  // the same text.
  auto tested = openrpc::UnixHttpTransport::connect(sock, "/rpc");
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().display(), missing.error().display());

  // A bad request path on a missing socket: the connection is reported first.
  auto both = unix_http_post(sock, "/r pc", "{}");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind, RpcClientError::Kind::Connection);
}

TEST_F(TransportTest, BadRequestPathFailsBeforeSending) {
  ScriptedUnixServer server(sock, [](const std::string&, int) { return reply(200, "OK", "{}"); });
  // With a live peer the blank in the path is the error that gets reported, unlike in the test
  // above.
  auto r = unix_http_post(sock, "/r pc", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
  EXPECT_TRUE(r.error().text.starts_with("Failed to build request: ")) << r.error().text;
  // The test connection did reach the server, but it carried no bytes and so was not recorded as a
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TransportTest, PeerClosingOrBabblingOrHanging) {
  {
    // The server reads the request and closes without a status line, so the failure counts as one
    // of the request and not of the body.
    ScriptedUnixServer server(sock, [](const std::string&, int) { return Answer{Answer::Mode::Close, {}}; });
    auto r = unix_http_post(sock, "/rpc", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Transport);
    EXPECT_TRUE(r.error().text.starts_with("Request failed: ")) << r.error().text;
  }
  {
    // The head promises 100 bytes but only 5 follow before the close. As the status is already
    // known, the body is blamed.
    ScriptedUnixServer server(sock, [](const std::string&, int) {
      return Answer{Answer::Mode::Reply, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"};
    });
    auto r = unix_http_post(sock, "/rpc", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Failed to read response body: ")) << r.error().text;
  }
  {
    ScriptedUnixServer server(sock, [](const std::string&, int) { return reply(200, "OK", std::string(5000, 'x')); });
    TransportLimits small;
    // The answer is well formed with 5000 bytes, so it is the cap of 1000 alone that makes it
    // fail.
    small.max_body_bytes = 1000;
    auto r = unix_http_post(sock, "/rpc", "{}", small);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Transport error: Failed to read response body: body is larger than 1000 bytes");
  }
  {
    ScriptedUnixServer server(sock, [](const std::string&, int) { return Answer{Answer::Mode::Hang, {}}; });
    TransportLimits quick;
    // The short limit keeps the test quick, as the server stays silent and the default is 30
    // seconds.
    quick.timeout = std::chrono::milliseconds(300);
    auto r = unix_http_post(sock, "/rpc", "{}", quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RpcClientError::Kind::Timeout);
    EXPECT_EQ(r.error().display(), "Timeout: no complete answer from " + sock + " within 300 ms");
  }
}

TEST_F(TransportTest, EachExchangeHasItsOwnConnection) {
  // Each answer is the request's index. The first post gets "0" although the test connection came
  // earlier, because the server does not count empty connections there.
  ScriptedUnixServer server(sock, [](const std::string&, int i) { return reply(200, "OK", std::to_string(i)); });
  auto t = openrpc::UnixHttpTransport::connect(sock, "/rpc");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->post("{}"), "0");
  EXPECT_EQ(*t->post("{}"), "1");
  EXPECT_EQ(server.connections(), 3);  // the test connection and one per exchange
}

TEST(RpcClientErrorText, DisplayAndDebugForms) {
  struct Case {
    RpcClientError e;
    std::string display;
    std::string debug;
  };
  // Quotes inside a text are escaped in the debug form and left alone in the display form. Missing
  // data is written as None by debug and left out by display. Data that is present is printed
  // compactly, so {"a": [1, "x"]} loses its blanks.
  const std::vector<Case> cases = {
      {RpcClientError::connection("c"), "Connection error: c", "Connection(\"c\")"},
      {RpcClientError::serialization("s"), "Serialization error: s", "Serialization(\"s\")"},
      {RpcClientError::deserialization("d \"q\""), "Deserialization error: d \"q\"",
       "Deserialization(\"d \\\"q\\\"\")"},
      {RpcClientError::transport("t"), "Transport error: t", "Transport(\"t\")"},
      {RpcClientError::rpc_error(-32601, "Method not found", std::nullopt), "RPC error -32601: Method not found",
       "RpcError { code: -32601, message: \"Method not found\", data: None }"},
      {RpcClientError::rpc_error(7, "m", nlohmann::json::parse(R"({"a": [1, "x"]})")),
       R"(RPC error 7: m (data: {"a":[1,"x"]}))", R"(RpcError { code: 7, message: "m", data: Some({"a":[1,"x"]}) })"},
      {RpcClientError::timeout("late"), "Timeout: late", "Timeout(\"late\")"},
      {RpcClientError::invalid_response("i"), "Invalid response: i", "InvalidResponse(\"i\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
