// The request dispatcher: one parsed request in, one response out; it never
// fails (every error becomes a response).
//
//   - `jsonrpc` other than exactly "2.0": -32600 "Invalid Request".
//   - "rpc.health": {"status":"ok"}.
//   - "rpc.discover": {"components":{"schemas":{...}},"info":{"title":
//     "Vorn WEXO — <context>","version":"0.1.0"},"methods":[...],
//     "openrpc":"1.3.2"}, built from the schema text of every domain of the
//     context (domains in byte order; a domain without schema, or whose
//     schema does not parse, adds nothing).
//   - "context.register": the `already_exists` object for a registered name,
//     -32602 for a missing or empty name, -32603 "Context lifecycle not
//     configured" otherwise; "context.delete", "context.list": -32601.
//   - "<domain>.<type>.<op>" and "<type>.<op>" (type lowercased): an object
//     operation when the type is registered, otherwise the service method
//     "<type>.<op>" of the domain (three parts) or of the first domain that
//     knows it (two parts). Failed object operations: -32603 with the
//     failure text as data; failed service calls: -32000 with the error's
//     display text; failed lookups: -32603 with their display text; a
//     two-part name no domain takes and names of another part count: -32601.
//
// Results: service result texts that are one JSON text are sent as that
// value, other texts as JSON strings. Object-operation results are always
// sent as strings (a sid such as "1000" stays a string), except the
// "true"/"false" of `exists`, which are booleans.
//
// Thread-safety: safe to call concurrently. It takes the registry's read
// locks and, around each handler call, the handler entry's read lock, and
// may block for as long as the handler runs: call it on the blocking pool,
// never on an I/O thread.
//
// `dispatch_request_async` answers the same, through `done`, once. Service
// calls go through `DomainHandler::call_service_async`, so a handler that
// waits on something asynchronous holds no pool thread meanwhile, and its
// answer then comes from whatever thread completes it (for the compute
// handlers an I/O thread, or the thread of a guest exchange); every other
// answer is handed over before the call returns. `done` must not block. Call it on the blocking pool.
//
// `answers_in_place` tells the requests that touch no handler, store or
// driver and never block: a wrong "jsonrpc", "rpc.health", the "context.*"
// methods and names of neither two nor three parts. They may be dispatched
// on an I/O thread. ("rpc.discover" builds a whole document per call and is
// left to the pool.)
#pragma once

#include "wexo/object_server.hpp"
#include "wexo/wire.hpp"

#include <functional>
#include <string_view>

namespace wexo {

[[nodiscard]] JsonRpcResponse dispatch_request(const JsonRpcRequest& request, std::string_view context,
                                               const ObjectServer& server);

using ResponseDone = std::function<void(JsonRpcResponse)>;
void dispatch_request_async(const JsonRpcRequest& request, std::string_view context, const ObjectServer& server,
                            ResponseDone done);

[[nodiscard]] bool answers_in_place(const JsonRpcRequest& request);

// The reply to a service call that answered `text`: the JSON value the text
// is, when it is one JSON text (blanks around it allowed; written from the
// text as the writer writes that value, never made into a tree), otherwise
// the text as a string.
[[nodiscard]] JsonRpcResponse service_result(std::optional<nlohmann::json> id, std::string text);

}  // namespace wexo
