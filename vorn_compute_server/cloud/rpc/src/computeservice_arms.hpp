// The slot of the router for the "computeservice.<name>" methods.
//
// `dispatch_computeservice_arm` answers the call when `request.method` is one
// of the compute-service methods this build serves and returns nothing for
// every other name, which the router then reports as unknown. An answered
// call follows the service's own steps: parameters first (the first one
// absent, null or mistyped fails with "Missing required parameter: <name>"),
// then the read side of `store.computeservice_handler` for as long as the
// reply is being built ("Handler not initialized. Call init_handlers() first."
// when empty), then the method, its ServiceError display text on failure and
// its JSON result text on success.
//
// Thread-safe; blocks for as long as the method runs.
#pragma once

#include "vorn_compute_server/cloud/rpc/router.hpp"

#include <optional>

namespace vorn_compute_server::cloud {

[[nodiscard]] std::optional<wexo::RpcResponse> dispatch_computeservice_arm(wexo::CloudDomain& store,
                                                                           const RpcRequest& request);

}  // namespace vorn_compute_server::cloud
