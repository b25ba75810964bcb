// The JSON-RPC 2.0 wire records of the object server, how a request is read
// from one line and how a response is written as one line, and the two small
// readers the dispatcher applies to object operations.
//
// Reading (`read_request_line`): the line (without its line feed) is trimmed
// of Unicode white space at both ends and must be exactly one JSON text,
// either an object (members `jsonrpc` and `method` required strings,
// `params` and `id` optional, JSON null counting as absent, other members
// ignored, a member given twice an error) or an array taken by position as
// `jsonrpc`, `method`, `params`, `id` (at least two and at most four
// elements). Batches are not supported. Every failure is one text ending in
// " at line <l> column <c>", for instance "missing field `method` at line 1
// column 27", "invalid type: map, expected a string at line 1 column 1",
// "trailing characters at line 1 column 19", "recursion limit exceeded at
// line 1 column 130"; it becomes the message of a -32700 response. Bytes that
// are not UTF-8 fail with "stream did not contain valid UTF-8".
//
// Writing (`response_to_json`): compact JSON with the envelope members in the
// fixed order `jsonrpc`, `result` (when present, or `result_text` as it
// stands), `error` (when present;
// `code`, `message`, `data` when present), `id` (null when absent).
// `response_to_line` adds the line feed and falls back to `kFallbackLine`
// when the response cannot be written (a string that is not UTF-8).
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexo {

struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  std::optional<nlohmann::json> params;  // never holds JSON null
  std::optional<nlohmann::json> id;      // never holds JSON null

  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> data;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
  std::optional<nlohmann::json> id;
  // A result that is written JSON text already (`rewrite_json_text`),
  // written as it stands in place of `result`: a handler's answer reaches
  // its caller without a tree made of it.
  std::optional<std::string> result_text;

  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};

// The codes this server answers with.
inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kServiceError = -32000;

// The 83 characters plus line feed written when a response cannot be written.
inline constexpr std::string_view kFallbackLine =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"Serialization error\"},\"id\":null}\n";

[[nodiscard]] JsonRpcResponse response_ok(std::optional<nlohmann::json> id, nlohmann::json result);
// `text` is JSON text as the writer writes it (`rewrite_json_text`).
[[nodiscard]] JsonRpcResponse response_ok_text(std::optional<nlohmann::json> id, std::string text);
[[nodiscard]] JsonRpcResponse response_error(std::optional<nlohmann::json> id, JsonRpcError error);
// -32601 "Method not found" with the method name as data.
[[nodiscard]] JsonRpcError method_not_found(std::string_view method);

// The error text is the -32700 message.
[[nodiscard]] tl::expected<JsonRpcRequest, std::string> read_request_line(std::string_view line);
// The same for a line the caller has already found to be valid UTF-8 (the
// connection task checks it first to log the read error), so the hot path
// scans the line once.
[[nodiscard]] tl::expected<JsonRpcRequest, std::string> read_valid_request_line(std::string_view line);

// `line_size`: what `response_line_size` said of it, when the caller has
// asked already (it is asked otherwise, to make the text at its size).
[[nodiscard]] tl::expected<std::string, std::string> response_to_json(const JsonRpcResponse& response,
                                                                      std::optional<std::size_t> line_size = {});
// The JSON text and a line feed, or `kFallbackLine`.
[[nodiscard]] std::string response_to_line(const JsonRpcResponse& response, std::optional<std::size_t> line_size = {});
// The bytes of `response_to_line` (line feed included), found without
// writing it; an error where it would write `kFallbackLine`.
[[nodiscard]] tl::expected<std::size_t, std::string> response_line_size(const JsonRpcResponse& response);

// The operation word of an object method.
enum class ObjectOpKind : std::uint8_t { New, Get, Set, Delete, List, Find, Exists, Spec, Custom };

struct ObjectOp {
  ObjectOpKind kind = ObjectOpKind::Custom;
  std::string custom;  // the lowercased word, for `Custom` only

  friend bool operator==(const ObjectOp&, const ObjectOp&) = default;
};

// Lowercases the word (full Unicode lowercasing); "new", "get", "set",
// "delete", "list", "find", "exists" name their operation, "spec" and
// "openrpc" give `Spec`, anything else (the empty word too) is `Custom`.
[[nodiscard]] ObjectOp parse_object_op(std::string_view word);

// The string member `name` of object params; null when the params are no
// object or the member is absent or not a string.
[[nodiscard]] const std::string* string_member(const std::optional<nlohmann::json>& params, const char* name);

// The argument text of an object operation: the string member `sid` (get,
// delete, exists), `data` (set; else the whole params as compact JSON),
// `query` (find), or the whole params as compact JSON (new, list, spec,
// custom); the empty text when the member or params are absent.
[[nodiscard]] std::string parse_object_params(const ObjectOp& op, const std::optional<nlohmann::json>& params);

// What handling the record text of an object's `set` (a PELTO text: TOML
// after its prefix) may hold at most while its handler reads it: the copies
// the argument makes on its way, and the TOML tree, a node for every value
// and key and a table for every header, with the room their containers take
// as they grow. Found in one scan, without making anything.
[[nodiscard]] std::size_t record_text_charge(std::string_view text);

// Full Unicode lowercasing of UTF-8 text (invalid sequences kept as they are).
[[nodiscard]] std::string unicode_lowercase(std::string_view text);

}  // namespace wexo
