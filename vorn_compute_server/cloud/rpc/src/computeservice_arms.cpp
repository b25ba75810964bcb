#include "computeservice_arms.hpp"

namespace vorn_compute_server::cloud {

// No compute-service method is served by this build yet; every
// "computeservice.<name>" is therefore unknown to the router.
std::optional<wexo::RpcResponse> dispatch_computeservice_arm(wexo::CloudDomain&, const RpcRequest&) {
  return std::nullopt;
}

}  // namespace vorn_compute_server::cloud
