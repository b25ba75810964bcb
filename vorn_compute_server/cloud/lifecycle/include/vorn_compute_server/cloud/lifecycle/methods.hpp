// The router arms of the life-cycle methods: "computeservice.deploy_vm",
// "start_vm", "stop_vm", "restart_vm" and "delete_vm".
//
// `dispatch_lifecycle_method` answers when `method` is one of these names
// (byte for byte) and returns nothing otherwise. An answered call follows the
// service's common steps: its parameters in order (deploy_vm: name,
// slice_count, secret, image, ssh_keys; the others: sid, secret), the first
// one absent, null or mistyped failing with "Missing required parameter:
// <name>" even before a handler exists; then the handler under the read side
// of its slot ("Handler not initialized. Call init_handlers() first."); then
// the method, whose `ServiceError` becomes its display text; the result is
// the VM's JSON form (delete_vm: "true"), or "Serialization error: <error>".
//
// Blocks the calling thread for as long as the method runs; thread-safe.
#pragma once

#include <vorn_compute_server/cloud/service/dispatch.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

[[nodiscard]] std::optional<ServiceOutcome> dispatch_lifecycle_method(wexo::CloudDomain& domain,
                                                                      std::string_view method,
                                                                      const nlohmann::json& params);

}  // namespace vorn_compute_server::cloud
