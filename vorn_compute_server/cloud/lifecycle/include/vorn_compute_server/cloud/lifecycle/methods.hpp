// The arms of the life-cycle methods "computeservice.deploy_vm", "start_vm",
// "stop_vm", "restart_vm", "delete_vm" and "attach_hypervisor", listed in
// the router's method table (router.hpp) next to the other compute-service
// arms.
//
// Each follows the service's common steps (service/dispatch.hpp): its
// parameters in order (deploy_vm: name, slice_count, secret, image,
// ssh_keys; attach_hypervisor: vm_sid, hypervisor_id, secret; the others:
// sid, secret), the first one absent, null or
// mistyped failing with "Missing required parameter: <name>" even before a
// handler exists; then the handler under the read side of its slot
// ("Handler not initialized. Call init_handlers() first."); then the method,
// whose `ServiceError` becomes its display text; the result is the VM's JSON
// form (delete_vm: "true"), or "Serialization error: <error>". start_vm
// asks the driver before it answers, so it first takes one of the VM's
// driver-call tickets (driver_calls.hpp, in power.hpp's start): with none of
// that VM's left it fails at once with "Internal error: VM <sid> is busy:
// too many operations waiting for it".
//
// Blocks the calling thread for as long as the method runs; thread-safe.
#pragma once

#include <vorn_compute_server/cloud/service/dispatch.hpp>

#include <nlohmann/json.hpp>

namespace vorn_compute_server::cloud::arms {

[[nodiscard]] ServiceOutcome deploy_vm(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome start_vm(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome stop_vm(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome restart_vm(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome delete_vm(wexo::CloudDomain& d, const nlohmann::json& params);
[[nodiscard]] ServiceOutcome attach_hypervisor(wexo::CloudDomain& d, const nlohmann::json& params);

}  // namespace vorn_compute_server::cloud::arms
