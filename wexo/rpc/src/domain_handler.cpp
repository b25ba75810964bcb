/*
 * Builds success and failure replies and supplies the default asynchronous service call, which
 * runs the synchronous one and invokes the callback on the calling thread before it returns.
 */
#include "wexo/domain_handler.hpp"

namespace wexo {

RpcResponse rpc_response_ok(std::string_view id, std::string result) {
  return RpcResponse{std::string(id), std::move(result), std::nullopt, true};
}

RpcResponse rpc_response_error(std::string_view id, std::string_view message) {
  return RpcResponse{std::string(id), std::string(), std::string(message), false};
}

void DomainHandler::call_service_async(std::string_view method, const nlohmann::json& params,
                                       ServiceCallDone done) const {
  done(call_service(method, params));
}

}  // namespace wexo
