/*
 * Builds requests, turns reply lines or in-process outcomes into reply objects, and checks those
 * objects with non-fatal GoogleTest expectations. The `RpcCalls` methods chain these steps: a
 * request is built, passed to the subclass's `exchange`, and the reply goes to the matching check.
 */
#include "vorn_test_support/json_rpc.hpp"

#include <gtest/gtest.h>

namespace vorn_test_support {

using nlohmann::json;

json rpc_request(std::string_view method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", 1}, {"method", std::string(method)}, {"params", std::move(params)}};
}

json parse_reply(const tl::expected<std::string, std::string>& line) {
  // The streamed message is evaluated only on failure, so `error()` is not called on a line that
  // holds a value.
  EXPECT_TRUE(line) << line.error();
  if (!line) return json();
  // With exceptions off, bad JSON gives a discarded value, replaced below by null.
  auto parsed = json::parse(*line, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "reply is not JSON: " << *line;
  return parsed.is_discarded() ? json() : parsed;
}

json reply_of_outcome(const tl::expected<std::string, std::string>& outcome) {
  json reply = {{"jsonrpc", "2.0"}, {"id", 1}};
  if (!outcome) {
    reply["error"] = {{"code", kServerErrorCode}, {"message", outcome.error()}};
    return reply;
  }
  auto parsed = json::parse(*outcome, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "result is not JSON: " << *outcome;
  reply["result"] = parsed.is_discarded() ? json() : parsed;
  return reply;
}

json expect_result(std::string_view method, const json& reply) {
  // A "result" that is null still counts as present, so it passes and null is returned.
  const bool ok = reply.is_object() && reply.contains("result");
  EXPECT_TRUE(ok) << method << ": " << reply.dump();
  return ok ? reply["result"] : json();
}

std::string expect_error(std::string_view method, const json& reply, int code) {
  // The order matters: indexing a const object requires that the key exists.
  const bool is_error = reply.is_object() && reply.contains("error") && reply["error"].is_object();
  EXPECT_TRUE(is_error) << method << ": " << reply.dump();
  if (!is_error) return {};
  const json& error = reply["error"];
  // A missing code defaults to null, which equals no number, so the check fails without throwing.
  EXPECT_EQ(error.value("code", json()), code) << method << ": " << reply.dump();
  EXPECT_FALSE(error.contains("data")) << method << ": " << reply.dump();
  const auto message = error.value("message", json());
  EXPECT_TRUE(message.is_string()) << method << ": " << reply.dump();
  return message.is_string() ? message.get<std::string>() : std::string();
}

json RpcCalls::call(std::string_view method, json params) { return exchange(rpc_request(method, std::move(params))); }

json RpcCalls::result(std::string_view method, json params) {
  return expect_result(method, call(method, std::move(params)));
}

std::string RpcCalls::error(std::string_view method, json params, int code) {
  return expect_error(method, call(method, std::move(params)), code);
}

}  // namespace vorn_test_support
