/*
 * Turns operations on one record type, and direct service calls, into named RPC calls against a
 * CloudDomain store, and turns the replies back into values, errors or response texts. An object
 * request goes through handle_object_request, which picks the operation and trims its argument
 * where that is wanted; crud_router then builds the method name and params and hands both to
 * dispatch_compute_method. The per-operation methods enter at crud_router, so their arguments
 * arrive untrimmed. Failures travel as wexo::Error values until handle_object_request flattens
 * them to text.
 */
#include "vorn_compute_server/cloud/rpc/compute_domain_handler.hpp"

#include "vorn_compute_server/cloud/rpc/router.hpp"

#include <vorn_common/client_text.hpp>
#include <vorn_common/json_reader.hpp>
#include <wexo/db/text.hpp>
#include <wexo/wire.hpp>

#include <cstddef>

namespace vorn_compute_server::cloud {
namespace {

// A failed reply becomes a Redis operation error whatever went wrong behind it, so callers can
// tell causes apart only by the message.
tl::expected<std::string, wexo::Error> from_reply(wexo::RpcResponse reply) {
  if (reply.success) return std::move(reply.result);
  return tl::make_unexpected(wexo::Error::redis_operation(reply.error ? std::move(*reply.error) : "Unknown error"));
}

namespace client_text = vorn_common::client_text;

// What reading an argument into a tree holds for every value, member and key
// of its text: an nlohmann value, its place in a map node or a vector that
// doubles as it grows, a member name's string. Its strings are held up to
// five times: a string being read grows by doubling (three times its bytes
// as it moves), and the router's answer may quote it.
constexpr std::size_t kArgumentItemCost = 4 * sizeof(nlohmann::json) + 64;
// The depth bound comes from the same JSON module whose parse_text reads the argument below, so
// the two limits move together.
const client_text::Reader kArgumentReader{"argument", client_text::Syntax::Json,
                                          client_text::Bounds{vorn_common::json::kMaxDepth, 128, 1U << 20},
                                          kArgumentItemCost, 5};

}  // namespace

// Missing or empty text gives {}, text holding a JSON object is the params itself, and anything
// else becomes one string member: "get" with 1000 gives {"sid":"1000"}, a string and not a number.
// Only a refused admission returns an error.
tl::expected<nlohmann::json, wexo::Error> object_operation_params(std::string_view operation,
                                                                  std::optional<std::string_view> argument) {
  if (!argument || argument->empty()) return nlohmann::json::object();
  const auto wrapped = [&] {
    const char* member = operation == "set" ? "obj" : operation == "find" ? "query" : "sid";
    nlohmann::json out = nlohmann::json::object();
    out[member] = std::string(*argument);
    return out;
  };
  // Only an object is taken as params: any other text is the member itself,
  // and is never made into a tree.
  const auto first = argument->find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (*argument)[first] != '{') return wrapped();
  // The charge has to come before parse_text, since afterwards the tree's memory would already be
  // held. A refusal ends the call instead of falling back to the wrapped form.
  if (auto admitted = client_text::admit(kArgumentReader, *argument); !admitted) {
    return tl::make_unexpected(wexo::Error::redis_operation(std::move(admitted.error())));
  }
  auto parsed = vorn_common::json::parse_text(*argument);
  // Text that opens with a brace but does not parse is still passed on as the plain member, which
  // leaves it to the router to judge.
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return wrapped();
}

// The type name is lowercased but the operation is appended as given: "VM" and "get" make
// "vm.get". Standard exceptions end here as errors, so callers have only the returned value to
// check.
tl::expected<std::string, wexo::Error> crud_router(wexo::CloudDomain& store, std::string_view type_name,
                                                   std::string_view operation,
                                                   std::optional<std::string_view> argument) {
  try {
    RpcRequest request;
    request.method = wexo::unicode_lowercase(type_name);
    request.method += '.';
    request.method += operation;
    auto params = object_operation_params(operation, argument);
    if (!params) return tl::make_unexpected(std::move(params.error()));
    request.params = std::move(*params);
    return from_reply(dispatch_compute_method(store, request));
  } catch (const std::exception& e) {
    return tl::make_unexpected(wexo::Error::redis_operation(e.what()));
  }
}

// Unlike crud_router, this passes the method name and params on as they are, with no wrapping of
// bare text.
tl::expected<std::string, wexo::Error> call_service_method(wexo::CloudDomain& store, std::string_view method,
                                                           const nlohmann::json& params) {
  try {
    return from_reply(dispatch_compute_method(store, RpcRequest{std::string(method), std::string(), params}));
  } catch (const std::exception& e) {
    return tl::make_unexpected(wexo::Error::redis_operation(e.what()));
  }
}

wexo::ObjectResponse handle_object_request(const ComputeDomainHandler& handler, const wexo::ObjectRequest& request) {
  using Kind = wexo::ObjectOpKind;
  auto route = [&](std::string_view op, std::optional<std::string_view> argument) {
    // type_name() returns a temporary string; it lives until the end of this full expression, so
    // the view of it stays valid for the whole call.
    return crud_router(handler.store(), handler.type_name(), op, argument);
  };
  const std::string_view argument = request.argument;
  // Every case has to assign this. A kind added without a case would leave the empty success in
  // place and be answered as done.
  tl::expected<std::string, wexo::Error> outcome = std::string();
  switch (request.op.kind) {
    case Kind::New: outcome = route("new", std::nullopt); break;
    // Sids are trimmed here, so " 0001\n" finds 0001, while record texts and queries go on byte
    // for byte.
    case Kind::Get: outcome = route("get", wexo::db::trim_whitespace(argument)); break;
    case Kind::Set: outcome = route("set", argument); break;
    case Kind::Delete:
      outcome = route("delete", wexo::db::trim_whitespace(argument));
      // A successful delete answers with empty text, whatever the router said; an error keeps its
      // message.
      if (outcome) outcome->clear();
      break;
    case Kind::List: outcome = route("list", std::nullopt); break;
    case Kind::Find: outcome = route("find", argument); break;
    case Kind::Exists: outcome = route("exists", wexo::db::trim_whitespace(argument)); break;
    case Kind::Spec: outcome = tl::make_unexpected(wexo::Error::redis_operation("OpenRPC spec not available")); break;
    case Kind::Custom:
      outcome =
          tl::make_unexpected(wexo::Error::unknown_method("Custom method '" + request.op.custom + "' not supported"));
      break;
  }
  wexo::ObjectResponse response;
  response.request_id = request.request_id;
  response.success = outcome.has_value();
  // The error's kind survives only as the prefix that display() writes, such as "Redis operation
  // error: ".
  response.text = outcome ? std::move(*outcome) : outcome.error().display();
  return response;
}

ComputeDomainHandler::ComputeDomainHandler(std::shared_ptr<wexo::CloudDomain> store, std::string type_name)
    : store_(std::move(store)), type_name_(std::move(type_name)) {}

std::string ComputeDomainHandler::type_name() const { return type_name_; }

tl::expected<std::string, wexo::Error> ComputeDomainHandler::new_() const {
  return crud_router(*store_, type_name_, "new", std::nullopt);
}
tl::expected<std::string, wexo::Error> ComputeDomainHandler::get(std::string_view sid) const {
  return crud_router(*store_, type_name_, "get", sid);
}
tl::expected<std::string, wexo::Error> ComputeDomainHandler::set(std::string_view object_text) const {
  return crud_router(*store_, type_name_, "set", object_text);
}
tl::expected<void, wexo::Error> ComputeDomainHandler::delete_(std::string_view sid) const {
  auto outcome = crud_router(*store_, type_name_, "delete", sid);
  if (!outcome) return tl::make_unexpected(std::move(outcome.error()));
  return {};
}
tl::expected<std::string, wexo::Error> ComputeDomainHandler::list() const {
  return crud_router(*store_, type_name_, "list", std::nullopt);
}
tl::expected<std::string, wexo::Error> ComputeDomainHandler::find(std::string_view query) const {
  return crud_router(*store_, type_name_, "find", query);
}
tl::expected<std::string, wexo::Error> ComputeDomainHandler::exists(std::string_view sid) const {
  return crud_router(*store_, type_name_, "exists", sid);
}
tl::expected<nlohmann::json, wexo::Error> ComputeDomainHandler::call_custom(std::string_view method) const {
  return tl::make_unexpected(wexo::Error::unknown_method("Custom method '" + std::string(method) + "' not supported"));
}
tl::expected<std::string, wexo::Error> ComputeDomainHandler::call_service(std::string_view method,
                                                                          const nlohmann::json& params) const {
  return call_service_method(*store_, method, params);
}

// Answers through `done` what call_service would return. The callback owns `done`, so it may run
// after this method has returned.
void ComputeDomainHandler::call_service_async(std::string_view method, const nlohmann::json& params,
                                              wexo::ServiceCallDone done) const {
  // Exceptions (allocation failures) go to the dispatcher, which answers once.
  dispatch_compute_method_async(
      *store_, RpcRequest{std::string(method), std::string(), params},
      [done = std::move(done)](wexo::RpcResponse reply) { done(from_reply(std::move(reply))); });
}

std::vector<std::string> ComputeDomainHandler::custom_methods() const { return {}; }
std::optional<std::string> ComputeDomainHandler::openrpc_spec() const { return std::nullopt; }
// find() is still routed despite this answer; the caller then gets the router's unknown-method
// error.
bool ComputeDomainHandler::supports_find() const { return false; }
bool ComputeDomainHandler::supports_custom() const { return false; }
std::optional<std::string> ComputeDomainHandler::description() const { return std::nullopt; }

wexo::ObjectResponse ComputeDomainHandler::handle_request(const wexo::ObjectRequest& request) const {
  return handle_object_request(*this, request);
}

}  // namespace vorn_compute_server::cloud
