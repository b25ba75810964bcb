// The interface through which the object server reaches the code behind one
// registered record type, and the records that travel through it.
//
// The registry keeps one `DomainHandler` per type; the dispatcher calls only
// `call_service` (or `call_service_async`) and `handle_request`, each under
// the read lock of the handler's registry entry (which covers the call, not
// an answer that comes later), from threads of the blocking pool. Calls of
// one handler run concurrently, so implementations must be thread-safe; all
// operations are const for that reason. Operations may block for as long as
// the work behind them runs. Failures are values (`wexo::Error`, or an
// `ObjectResponse` with `success` clear); implementations must not throw.
//
// `call_service_async` is `call_service` for callers that can wait without
// a thread: `done` gets the outcome once, before the call returns or later
// from another thread, for methods that wait on something asynchronous (and
// never, when what they wait on shuts down first). The default answers with
// `call_service` at once.
//
// `new_` and `delete_` stand for the operations `new` and `delete`, which
// are C++ keywords.
#pragma once

#include "wexo/error.hpp"
#include "wexo/wire.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {

// One object operation as the dispatcher hands it over.
struct ObjectRequest {
  std::string request_id;  // the request's id as compact JSON text; empty without id
  std::string argument;    // the sid, object text, query or whole params text
  ObjectOp op;

  friend bool operator==(const ObjectRequest&, const ObjectRequest&) = default;
};

struct ObjectResponse {
  std::string request_id;  // copied from the request
  std::string text;        // the result text, or the failure's display text
  bool success = false;

  friend bool operator==(const ObjectResponse&, const ObjectResponse&) = default;
};

// The compute method router's answer to one call: on success the result text
// (JSON text, PELTO text, a sid, sids joined by line feeds, "true"/"false"),
// on failure the empty result and a message.
struct RpcResponse {
  std::string id;
  std::string result;
  std::optional<std::string> error;
  bool success = false;

  friend bool operator==(const RpcResponse&, const RpcResponse&) = default;
};

using ServiceCallDone = std::function<void(tl::expected<std::string, Error>)>;

[[nodiscard]] RpcResponse rpc_response_ok(std::string_view id, std::string result);
[[nodiscard]] RpcResponse rpc_response_error(std::string_view id, std::string_view message);

class DomainHandler {
 public:
  virtual ~DomainHandler() = default;

  [[nodiscard]] virtual std::string type_name() const = 0;
  [[nodiscard]] virtual tl::expected<std::string, Error> new_() const = 0;
  [[nodiscard]] virtual tl::expected<std::string, Error> get(std::string_view sid) const = 0;
  [[nodiscard]] virtual tl::expected<std::string, Error> set(std::string_view object_text) const = 0;
  [[nodiscard]] virtual tl::expected<void, Error> delete_(std::string_view sid) const = 0;
  [[nodiscard]] virtual tl::expected<std::string, Error> list() const = 0;
  [[nodiscard]] virtual tl::expected<std::string, Error> find(std::string_view query) const = 0;
  [[nodiscard]] virtual tl::expected<std::string, Error> exists(std::string_view sid) const = 0;
  [[nodiscard]] virtual tl::expected<nlohmann::json, Error> call_custom(std::string_view method) const = 0;
  // `method` is "<lowercased type>.<operation>"; `params` is JSON null when
  // the request had none. The result text is turned into JSON by the caller.
  [[nodiscard]] virtual tl::expected<std::string, Error> call_service(std::string_view method,
                                                                      const nlohmann::json& params) const = 0;
  virtual void call_service_async(std::string_view method, const nlohmann::json& params, ServiceCallDone done) const;

  // Descriptive operations nothing in the server calls yet.
  [[nodiscard]] virtual std::vector<std::string> custom_methods() const = 0;
  [[nodiscard]] virtual std::optional<std::string> openrpc_spec() const = 0;
  [[nodiscard]] virtual bool supports_find() const = 0;
  [[nodiscard]] virtual bool supports_custom() const = 0;
  [[nodiscard]] virtual std::optional<std::string> description() const = 0;

  [[nodiscard]] virtual ObjectResponse handle_request(const ObjectRequest& request) const = 0;
};

}  // namespace wexo
