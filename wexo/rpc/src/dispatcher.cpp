#include "wexo/dispatcher.hpp"

#include "wexo/json.hpp"

#include <dravin/parser.hpp>
#include <generator/schemas/openrpc.hpp>

#include <exception>
#include <string>
#include <vector>

namespace wexo {
namespace {

JsonRpcResponse internal_error(const std::optional<nlohmann::json>& id, std::string data) {
  return response_error(id, JsonRpcError{kInternalError, "Internal error", std::move(data)});
}

std::vector<std::string_view> split_method(std::string_view method) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = method.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(method.substr(start));
      return parts;
    }
    parts.push_back(method.substr(start, dot - start));
    start = dot + 1;
  }
}

// Object operations answer text; only `exists` answers a truth value. A sid
// made of digits or a one-line listing must reach the client as the text it
// is, not as a number.
nlohmann::json object_result_value(const ObjectOp& op, std::string text) {
  if (op.kind == ObjectOpKind::Exists && (text == "true" || text == "false")) return text == "true";
  return nlohmann::json(std::move(text));
}

JsonRpcResponse object_operation(const JsonRpcRequest& request, const HandlerEntry& entry, std::string_view op_word) {
  ObjectRequest object_request;
  object_request.op = parse_object_op(op_word);
  object_request.argument = parse_object_params(object_request.op, request.params);
  if (request.id) {
    if (auto text = to_json_text(*request.id)) object_request.request_id = std::move(*text);
  }
  ObjectResponse response;
  try {
    response = entry.with_read([&](const DomainHandler& h) { return h.handle_request(object_request); });
  } catch (const std::exception& e) {
    return internal_error(request.id, e.what());
  }
  if (!response.success) return internal_error(request.id, std::move(response.text));
  return response_ok(request.id, object_result_value(object_request.op, std::move(response.text)));
}

tl::expected<std::string, Error> call_service(const HandlerEntry& entry, const std::string& method,
                                              const nlohmann::json& params) {
  try {
    return entry.with_read([&](const DomainHandler& h) { return h.call_service(method, params); });
  } catch (const std::exception& e) {
    return tl::make_unexpected(Error::redis_operation(e.what()));
  }
}

JsonRpcResponse service_response(const JsonRpcRequest& request, tl::expected<std::string, Error> outcome) {
  if (!outcome) return response_error(request.id, JsonRpcError{kServiceError, outcome.error().display(), {}});
  return response_ok(request.id, service_result_value(std::move(*outcome)));
}

JsonRpcResponse discover(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server) {
  auto domains = resolve_context(server, context);
  if (!domains) return internal_error(request.id, domains.error().display());
  nlohmann::json methods = nlohmann::json::array();
  nlohmann::json schemas = nlohmann::json::object();
  for (const auto& domain : *domains) {
    std::optional<dravin::Schema> schema;
    with_domain_schema(server, context, domain, [&](std::optional<std::string_view> text) {
      if (!text) return;
      if (auto parsed = dravin::parse_schema_text(*text)) schema = std::move(*parsed);
    });
    if (!schema) continue;
    auto document = generator::build_openrpc_document(*schema);
    if (!document || !document->is_object()) continue;
    auto m = document->find("methods");
    if (m == document->end() || !m->is_array()) continue;
    for (auto& method : *m) methods.push_back(std::move(method));
    // Every "$ref" of the methods points into these.
    auto c = document->find("components");
    if (c != document->end() && c->is_object()) {
      auto s = c->find("schemas");
      if (s != c->end() && s->is_object()) {
        for (auto& [name, value] : s->get_ref<nlohmann::json::object_t&>()) schemas[name] = std::move(value);
      }
    }
  }
  nlohmann::json result = nlohmann::json::object();
  result["openrpc"] = "1.3.2";
  result["info"] = {{"title", "Vorn WEXO — " + std::string(context)}, {"version", "0.1.0"}};
  result["methods"] = std::move(methods);
  result["components"] = {{"schemas", std::move(schemas)}};
  return response_ok(request.id, std::move(result));
}

JsonRpcResponse register_context_request(const JsonRpcRequest& request, const ObjectServer& server) {
  const std::string* name = nullptr;
  if (request.params && request.params->is_object()) {
    auto it = request.params->find("name");
    if (it != request.params->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      name = &it->get_ref<const std::string&>();
    }
  }
  if (!name) {
    return response_error(request.id,
                          JsonRpcError{kInvalidParams, "Invalid params", "Missing or empty 'name' parameter"});
  }
  if (has_context(server, *name)) {
    return response_ok(request.id, nlohmann::json{{"context", *name}, {"status", "already_exists"}});
  }
  // Contexts come from start-up only; nothing creates them on request.
  return internal_error(request.id, "Context lifecycle not configured");
}

JsonRpcResponse route_three_parts(const JsonRpcRequest& request, std::string_view context,
                                  const ObjectServer& server, std::string_view domain, const std::string& type,
                                  std::string_view op) {
  if (auto entry = resolve_type_handler(server, context, domain, type)) {
    return object_operation(request, **entry, op);
  }
  const std::string service_method = type + "." + std::string(op);
  auto entry = resolve_domain_handler(server, context, domain);
  if (!entry) return internal_error(request.id, entry.error().display());
  return service_response(request, call_service(**entry, service_method, request.params.value_or(nullptr)));
}

JsonRpcResponse route_two_parts(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server,
                                const std::string& type, std::string_view op) {
  auto domains = resolve_context(server, context);
  if (!domains) return internal_error(request.id, domains.error().display());
  for (const auto& domain : *domains) {
    if (auto entry = resolve_type_handler(server, context, domain, type)) {
      return object_operation(request, **entry, op);
    }
  }
  const std::string service_method = type + "." + std::string(op);
  const nlohmann::json params = request.params.value_or(nullptr);
  for (const auto& domain : *domains) {
    auto entry = resolve_domain_handler(server, context, domain);
    if (!entry) continue;
    auto outcome = call_service(**entry, service_method, params);
    if (outcome) return service_response(request, std::move(outcome));
    std::string text = outcome.error().display();
    if (text.find("Unknown method") != std::string::npos) continue;
    return response_error(request.id, JsonRpcError{kServiceError, std::move(text), {}});
  }
  return response_error(request.id, method_not_found(request.method));
}

JsonRpcResponse dispatch(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server) {
  if (request.jsonrpc != "2.0") return response_error(request.id, JsonRpcError{kInvalidRequest, "Invalid Request", {}});
  const std::string& method = request.method;
  if (method == "rpc.health") return response_ok(request.id, nlohmann::json{{"status", "ok"}});
  if (method == "rpc.discover") return discover(request, context, server);
  if (method == "context.register") return register_context_request(request, server);
  if (method == "context.delete" || method == "context.list") {
    return response_error(request.id, method_not_found(method));
  }
  const auto parts = split_method(method);
  if (parts.size() == 3) {
    return route_three_parts(request, context, server, parts[0], unicode_lowercase(parts[1]), parts[2]);
  }
  if (parts.size() == 2) return route_two_parts(request, context, server, unicode_lowercase(parts[0]), parts[1]);
  return response_error(request.id, method_not_found(method));
}

}  // namespace

nlohmann::json service_result_value(std::string text) {
  if (auto value = parse_json_text(text)) return std::move(*value);
  return nlohmann::json(std::move(text));
}

JsonRpcResponse dispatch_request(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server) {
  try {
    return dispatch(request, context, server);
  } catch (const std::exception& e) {  // allocation failure; nothing else throws here
    return internal_error(request.id, e.what());
  }
}

}  // namespace wexo
