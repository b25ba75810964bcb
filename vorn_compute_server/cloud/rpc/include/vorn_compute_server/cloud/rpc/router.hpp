// The compute method router: the one entry through which the object server
// hands every call of domain "cloud" to the compute side.
//
// One table of methods (router.cpp) lists every name the router knows, each
// with its arm; the router looks names up there and the "Available" text is
// made from it. `dispatch_compute_method` matches `request.method` whole,
// byte for byte and case-sensitively:
//  - the 24 object operations "<type>.<op>" (types computenode, slice,
//    sshkeystore, vm; ops new, get, set, delete, list, exists) go to the
//    object handlers (object_handlers.hpp); `vm.new` and `vm.list` are
//    answered here with the same behaviour. They take no lock and do not need
//    the compute-service handler;
//  - the "computeservice.<name>" methods, those of the compute schema's
//    service, go to the compute service's arms (service/dispatch.hpp,
//    lifecycle/methods.hpp), which read their parameters ("Missing required
//    parameter: <name>") and take the handler slot themselves;
//  - every other name, any "<type>.find" included, fails with
//    "Unknown method: <method>. Available: <the 29 entries>".
// The reply's `id` is a copy of `request.id`. A failure carries the empty
// result and a message, never an absent one.
//
// Synchronous; blocks the calling thread for as long as the called method
// runs. Keeps no state; thread-safe.
//
// `dispatch_compute_method_async` gives the same reply to `done`, once. The
// methods that wait for the statistics sampler ("computeservice.node_stats",
// "computeservice.vm_stats") wait there without holding a thread when it is
// called on a runtime's thread, and then answer on an I/O thread of that
// runtime; "computeservice.vm_exec" hands its guest exchange to a thread of
// the runtime's waiting pool, which answers when the command ends (each of
// them never, if the runtime shuts down first). Every other reply is handed
// to `done` before it returns. Call it on the blocking pool.
#pragma once

#include <wexo/db/store.hpp>
#include <wexo/domain_handler.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

struct RpcRequest {
  std::string method;     // e.g. "vm.get", "computeservice.deploy_vm"; no domain prefix
  std::string id;         // copied into the reply; the object server passes ""
  nlohmann::json params;  // any JSON value; methods with parameters need an object
};

[[nodiscard]] wexo::RpcResponse dispatch_compute_method(wexo::CloudDomain& store, const RpcRequest& request);

using ComputeReplyDone = std::function<void(wexo::RpcResponse)>;
void dispatch_compute_method_async(wexo::CloudDomain& store, const RpcRequest& request, ComputeReplyDone done);

// The text after "Available: " in the unknown-method message: the 29 entries
// "computenode.{new,get,set,delete,list,find,exists}", ... ,
// "computeservice.job_logs", joined by ", ".
[[nodiscard]] const std::string& available_methods_text();

// "Unknown method: <method>. Available: <available_methods_text()>"
[[nodiscard]] std::string unknown_method_message(std::string_view method);

// Every name of the method table in its order, the unserved "<type>.find"
// names included.
[[nodiscard]] std::vector<std::string_view> listed_compute_methods();

}  // namespace vorn_compute_server::cloud
