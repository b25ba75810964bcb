/*
 * Turns a JSON-RPC request into a reply by splitting its method name at the dots and finding the
 * handler the name leads to. The two entry points, one returning the answer and one handing it to
 * a callback, share the same routing and differ in the ServiceCaller and Reply they pass in. A
 * name whose type has a registered handler becomes an object operation, answered before routing
 * returns; other names of two or three parts become service calls, which may be answered later
 * from another thread. What such a late answer needs is copied or shared, not read from the
 * request. The in-place check repeats the routing's name rules, so the two must change together.
 */
#include "wexo/dispatcher.hpp"

#include "wexo/json.hpp"

#include <dravin/parser.hpp>
#include <generator/schemas/openrpc.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wexo {
namespace {

// The detail goes into `data` under a fixed message; service errors do the reverse and put their
// text into the message.
JsonRpcResponse internal_error(const std::optional<nlohmann::json>& id, std::string data) {
  return response_error(id, JsonRpcError{kInternalError, "Internal error", std::move(data)});
}

// Empty parts are kept, so the number of parts is the number of dots plus one: "vm." gives "vm"
// and "", and "" gives one empty part. The views point into `method`, which must outlive them.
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
  // Testing the kind first keeps a `get` that happens to answer "true" a string. An `exists`
  // answer with other text also stays a string.
  if (op.kind == ObjectOpKind::Exists && (text == "true" || text == "false")) return text == "true";
  return nlohmann::json(std::move(text));
}

JsonRpcResponse object_operation(const JsonRpcRequest& request, const HandlerEntry& entry, std::string_view op_word) {
  ObjectRequest object_request;
  // The operation is parsed before the params because it decides how they are read.
  object_request.op = parse_object_op(op_word);
  object_request.argument = parse_object_params(object_request.op, request.params);
  if (request.id) {
    // The handler sees the id as JSON text. Without an id, or with one that cannot be written,
    // `request_id` keeps its initial value.
    if (auto text = to_json_text(*request.id)) object_request.request_id = std::move(*text);
  }
  ObjectResponse response;
  try {
    response = entry.with_read([&](const DomainHandler& h) { return h.handle_request(object_request); });
  } catch (const std::exception& e) {
    // A throwing handler and one that reports failure look alike to the client: both give
    // "Internal error" with the text in `data`.
    return internal_error(request.id, e.what());
  }
  if (!response.success) return internal_error(request.id, std::move(response.text));
  return response_ok(request.id, object_result_value(object_request.op, std::move(response.text)));
}

using Reply = std::function<void(JsonRpcResponse)>;

// How a service method is called: `call_now` answers before it returns;
// `call_later` lets the handler answer later from another thread.
using ServiceCaller = void (*)(const HandlerEntry& entry, const std::string& method, const nlohmann::json& params,
                               ServiceCallDone done);

// An exception becomes an error outcome, so `done` is called either way. It is called after
// `with_read` has returned, so a search that goes on to the next domain from inside `done` does
// not nest one read in another, and outside the try, so that its own exceptions are not taken for
// the handler's.
void call_now(const HandlerEntry& entry, const std::string& method, const nlohmann::json& params,
              ServiceCallDone done) {
  tl::expected<std::string, Error> outcome;
  try {
    outcome = entry.with_read([&](const DomainHandler& h) { return h.call_service(method, params); });
  } catch (const std::exception& e) {
    outcome = tl::make_unexpected(Error::redis_operation(e.what()));
  }
  done(std::move(outcome));
}

// The handler takes over `done` and may keep it beyond this call. An exception thrown while
// `dispatch` is still running is turned into a reply by `dispatch_request_async`.
void call_later(const HandlerEntry& entry, const std::string& method, const nlohmann::json& params,
                ServiceCallDone done) {
  entry.with_read([&](const DomainHandler& h) { h.call_service_async(method, params, std::move(done)); });
}

JsonRpcResponse service_response(const std::optional<nlohmann::json>& id, tl::expected<std::string, Error> outcome) {
  if (!outcome) return response_error(id, JsonRpcError{kServiceError, outcome.error().display(), {}});
  return service_result(id, std::move(*outcome));
}

JsonRpcResponse discover(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server) {
  auto domains = resolve_context(server, context);
  if (!domains) return internal_error(request.id, domains.error().display());
  nlohmann::json methods = nlohmann::json::array();
  nlohmann::json schemas = nlohmann::json::object();
  for (const auto& domain : *domains) {
    std::optional<dravin::Schema> schema;
    // The text is parsed inside the callback and only the parsed schema leaves it, so no view of
    // the text is kept. A domain without a text, or with one that does not parse, leaves `schema`
    // empty and is skipped instead of failing the whole discovery.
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
        // The domains share one object of schemas, so a name found in two domains keeps the value
        // of the later one. Going through the underlying map allows the values to be moved out of
        // `document`, which ends with this round of the loop.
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
  // Points into `request.params`, so nothing is copied. Params that are absent or no object, and a
  // name that is absent, no string or empty, leave it null and share one "Invalid params" answer.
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

// A type handler wins over a service of the same name. "cloud.ComputeService.node_status" finds no
// type "computeservice" in "cloud", so the domain's handler is called with
// "computeservice.node_status". As the domain is given, no other one is tried, and an "Unknown
// method" answer stays a service error.
void route_three_parts(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server,
                       std::string_view domain, const std::string& type, std::string_view op, ServiceCaller caller,
                       const Reply& reply) {
  if (auto entry = resolve_type_handler(server, context, domain, type)) {
    return reply(object_operation(request, **entry, op));
  }
  const std::string service_method = type + "." + std::string(op);
  auto entry = resolve_domain_handler(server, context, domain);
  if (!entry) return reply(internal_error(request.id, entry.error().display()));
  caller(**entry, service_method, request.params.value_or(nullptr),
         [id = request.id, reply](tl::expected<std::string, Error> outcome) {
           reply(service_response(id, std::move(outcome)));
         });
}

// A two-part service method goes to the first domain that knows it: the
// domains are asked in turn until one answers anything but "Unknown method".
struct DomainSearch : std::enable_shared_from_this<DomainSearch> {
  // `next` moves on before the call, so an answer that arrives during the call already continues
  // with the following domain. Domains without a handler are passed over. The callback holds a
  // shared pointer to the search, which keeps it alive until the answer comes.
  void ask_next() {
    while (next < domains.size()) {
      auto entry = resolve_domain_handler(server, context, domains[next++]);
      if (!entry) continue;
      caller(**entry, service_method, params, [self = shared_from_this()](tl::expected<std::string, Error> outcome) {
        self->answered(std::move(outcome));
      });
      // Once `caller` has been called, another thread may already be working on this object, so
      // its members are not touched again here.
      return;
    }
    reply(response_error(id, method_not_found(method)));
  }

  void answered(tl::expected<std::string, Error> outcome) {
    if (outcome) return reply(service_response(id, std::move(outcome)));
    std::string text = outcome.error().display();
    // The test searches the whole text because the displayed error can carry a prefix, as in
    // "Redis operation error: Unknown method: ...".
    if (text.find("Unknown method") != std::string::npos) return ask_next();
    reply(response_error(id, JsonRpcError{kServiceError, std::move(text), {}}));
  }

  // The search owns its data, since a late answer can arrive after the request and the context
  // view it started from are gone.
  ObjectServer server;
  std::string context;
  std::vector<std::string> domains;
  std::size_t next = 0;
  std::string method;          // as requested
  std::string service_method;  // "<lowercased type>.<op>"
  nlohmann::json params;
  std::optional<nlohmann::json> id;
  ServiceCaller caller = nullptr;
  Reply reply;
};

// Type handlers are looked for in each domain before any service is called, so an object type in
// the last domain still comes before a service method in the first.
void route_two_parts(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server,
                     const std::string& type, std::string_view op, ServiceCaller caller, const Reply& reply) {
  auto domains = resolve_context(server, context);
  if (!domains) return reply(internal_error(request.id, domains.error().display()));
  for (const auto& domain : *domains) {
    if (auto entry = resolve_type_handler(server, context, domain, type)) {
      return reply(object_operation(request, **entry, op));
    }
  }
  auto search = std::make_shared<DomainSearch>();
  search->server = server;
  search->context = std::string(context);
  search->domains = std::move(*domains);
  search->method = request.method;
  search->service_method = type + "." + std::string(op);
  search->params = request.params.value_or(nullptr);
  search->id = request.id;
  search->caller = caller;
  search->reply = reply;
  search->ask_next();
}

// The fixed names are compared before splitting because "rpc.health" also has two parts and would
// otherwise be looked up as type "rpc". That is what happens to "rpc.healthz".
void dispatch(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server, ServiceCaller caller,
              const Reply& reply) {
  if (request.jsonrpc != "2.0") {
    return reply(response_error(request.id, JsonRpcError{kInvalidRequest, "Invalid Request", {}}));
  }
  const std::string& method = request.method;
  if (method == "rpc.health") return reply(response_ok(request.id, nlohmann::json{{"status", "ok"}}));
  if (method == "rpc.discover") return reply(discover(request, context, server));
  if (method == "context.register") return reply(register_context_request(request, server));
  if (method == "context.delete" || method == "context.list") {
    return reply(response_error(request.id, method_not_found(method)));
  }
  const auto parts = split_method(method);
  if (parts.size() == 3) {
    // Only the type is lowercased here. The operation keeps its spelling, so a service sees
    // "computeservice.Deploy_VM" for "ComputeService.Deploy_VM".
    return route_three_parts(request, context, server, parts[0], unicode_lowercase(parts[1]), parts[2], caller, reply);
  }
  if (parts.size() == 2) {
    return route_two_parts(request, context, server, unicode_lowercase(parts[0]), parts[1], caller, reply);
  }
  reply(response_error(request.id, method_not_found(method)));
}

// Hands on the first reply only: a handler that throws after it has answered
// must not answer twice.
class ReplyOnce {
 public:
  explicit ReplyOnce(ResponseDone done) : done_(std::move(done)) {}
  void operator()(JsonRpcResponse response) {
    // The exchange is atomic, so when two threads answer at the same time just one of them finds
    // false and calls `done_`.
    if (!sent_.exchange(true)) done_(std::move(response));
  }

 private:
  std::atomic<bool> sent_{false};
  ResponseDone done_;
};

}  // namespace

// JSON text is put into the reply as rewritten text: "123" becomes a number, "not json" a string.
// `text` is moved from only after the rewriting has refused it.
JsonRpcResponse service_result(std::optional<nlohmann::json> id, std::string text) {
  if (auto written = rewrite_json_text(text)) return response_ok_text(std::move(id), std::move(*written));
  return response_ok(std::move(id), nlohmann::json(std::move(text)));
}

bool answers_in_place(const JsonRpcRequest& request) {
  if (request.jsonrpc != "2.0") return true;
  const std::string& method = request.method;
  if (method == "rpc.discover") return false;  // builds a whole document: work for the pool
  if (method == "rpc.health" || method == "context.register" || method == "context.delete" ||
      method == "context.list") {
    return true;
  }
  // One dot means two parts and two dots mean three, the counts that `dispatch` routes to
  // handlers.
  const auto dots = std::count(method.begin(), method.end(), '.');
  return dots != 1 && dots != 2;
}

JsonRpcResponse dispatch_request(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server) {
  JsonRpcResponse out;
  try {
    // The lambda may refer to the local `out` because `call_now` has the answer delivered before
    // `dispatch` returns.
    dispatch(request, context, server, call_now, [&out](JsonRpcResponse response) { out = std::move(response); });
  } catch (const std::exception& e) {  // allocation failure; nothing else throws here
    return internal_error(request.id, e.what());
  }
  return out;
}

void dispatch_request_async(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server,
                            ResponseDone done) {
  // Copies of a `Reply` must share one flag, and `std::function` needs a copyable target, which a
  // class with an atomic member is not; hence the shared pointer.
  auto once = std::make_shared<ReplyOnce>(std::move(done));
  const Reply reply = [once](JsonRpcResponse response) { (*once)(std::move(response)); };
  try {
    dispatch(request, context, server, call_later, reply);
  } catch (const std::exception& e) {
    reply(internal_error(request.id, e.what()));
  }
}

}  // namespace wexo
