/*
 * Answers one compute-service call by asking two method tables in turn and turning the outcome
 * into an RPC reply. The service methods come first, and the lifecycle methods are asked just for
 * names the first table does not know.
 */
#include "computeservice_arms.hpp"

#include <vorn_compute_server/cloud/lifecycle/methods.hpp>
#include <vorn_compute_server/cloud/service/dispatch.hpp>

namespace vorn_compute_server::cloud {

std::optional<wexo::RpcResponse> dispatch_computeservice_arm(wexo::CloudDomain& store, const RpcRequest& request) {
  auto outcome = dispatch_service_method(store, request.method, request.params);
  if (!outcome) outcome = dispatch_lifecycle_method(store, request.method, request.params);
  // Two layers are tested here: an empty optional means neither table knows the name, while a held
  // error is still an answer and must go back to the caller as one.
  if (!outcome) return std::nullopt;
  if (*outcome) return wexo::rpc_response_ok(request.id, std::move(**outcome));
  return wexo::rpc_response_error(request.id, outcome->error());
}

}  // namespace vorn_compute_server::cloud
