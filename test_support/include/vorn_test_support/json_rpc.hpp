// JSON-RPC 2.0 calls as tests make them, and the checks on their replies.
//
// `RpcCalls` is the base of anything a test sends requests to (the daemon
// process, a fixture that reaches the methods in-process): the subclass
// supplies `exchange`, one request object in and the whole reply object out.
//
//   json node = daemon.result("computeservice.node_register");
//   EXPECT_EQ(daemon.error("computeservice.get_slice", {{"sid", "zz"}}), "Redis operation error: ...");
//   EXPECT_EQ(daemon.call("bogus")["error"]["code"], -32601);
//
// `result` records a test failure when the reply holds no "result";
// `error` records one when the reply is not an error with the expected code
// and without "data". Both then return an empty value, so a test goes on to
// report what else differs. Requests carry id 1.
//
// `reply_of_outcome` turns an in-process outcome (the result's JSON text, or
// an error message) into the reply the daemon sends for it (code -32000), so
// in-process tests check their answers with the same `expect_result` and
// `expect_error` as the end-to-end tests.
//
// Thread-safety: as the subclass's `exchange`; the checks are reentrant.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace vorn_test_support {

// The error code of a failed compute-service call.
inline constexpr int kServerErrorCode = -32000;

// {"jsonrpc":"2.0","id":1,"method":method,"params":params}
[[nodiscard]] nlohmann::json rpc_request(std::string_view method, nlohmann::json params = nlohmann::json::object());

// The reply line parsed; null (after a test failure) when the exchange
// failed or the line is not JSON.
[[nodiscard]] nlohmann::json parse_reply(const tl::expected<std::string, std::string>& line);

// The reply the daemon sends for a method's outcome: its result text parsed,
// or its error message with code -32000.
[[nodiscard]] nlohmann::json reply_of_outcome(const tl::expected<std::string, std::string>& outcome);

// The reply's "result"; null after a test failure when there is none.
// (Not [[nodiscard]]: a test may call only for the check.)
nlohmann::json expect_result(std::string_view method, const nlohmann::json& reply);
// The reply's error message; "" after a test failure when the reply is not
// an error, and a test failure when its code differs or it carries "data".
std::string expect_error(std::string_view method, const nlohmann::json& reply, int code = kServerErrorCode);

class RpcCalls {
 public:
  virtual ~RpcCalls() = default;

  // The whole reply to `method` with `params`.
  nlohmann::json call(std::string_view method, nlohmann::json params = nlohmann::json::object());
  nlohmann::json result(std::string_view method, nlohmann::json params = nlohmann::json::object());
  std::string error(std::string_view method, nlohmann::json params = nlohmann::json::object(),
                    int code = kServerErrorCode);

 protected:
  RpcCalls() = default;
  RpcCalls(const RpcCalls&) = default;
  RpcCalls(RpcCalls&&) noexcept = default;
  RpcCalls& operator=(const RpcCalls&) = default;
  RpcCalls& operator=(RpcCalls&&) noexcept = default;

  // Sends one request object; the reply object (null after a recorded test
  // failure when there is none).
  [[nodiscard]] virtual nlohmann::json exchange(const nlohmann::json& request) = 0;
};

}  // namespace vorn_test_support
