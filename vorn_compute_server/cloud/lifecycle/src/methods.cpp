/*
 * Turns JSON request parameters into calls on the VM operations and their results back into reply
 * text. Each entry point reads its parameters first and returns at the first missing one, so an
 * incomplete request never reaches the handler. The operation then runs inside `with_handler`, on
 * the handler it passes in, and a `ServiceError` becomes the reply's error string.
 */
#include "vorn_compute_server/cloud/lifecycle/methods.hpp"

#include "vorn_compute_server/cloud/lifecycle/attach.hpp"
#include "vorn_compute_server/cloud/lifecycle/delete.hpp"
#include "vorn_compute_server/cloud/lifecycle/deploy.hpp"
#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/params.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {

using arms::fail;
using arms::with_handler;
using nlohmann::json;

namespace {

// Runs after the operation has finished, so a "Serialization error" reply does not mean that the
// VM was left unchanged.
ServiceOutcome vm_result(const tl::expected<Vm, ServiceError>& vm) {
  if (!vm) return fail(service_error_to_string(vm.error()));
  auto text = vm_to_json_text(*vm);
  if (!text) return fail("Serialization error: " + text.error());
  return std::move(*text);
}

using VmOperation = tl::expected<Vm, ServiceError> (*)(ComputeServiceHandler&, std::string_view, std::string_view);

// The operation is a template argument, so the three power methods share one parameter check. The
// lambda borrows `sid` and `secret` from this frame and must run before `with_handler` returns.
template <VmOperation Op>
ServiceOutcome power(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) { return vm_result(Op(h, *sid, *secret)); });
}

}  // namespace

namespace arms {

// The order of the checks decides which name is reported: with only `name` and `image` given, the
// error names `slice_count`.
ServiceOutcome deploy_vm(wexo::CloudDomain& d, const json& params) {
  auto name = param_string(params, "name");
  if (!name) return fail(missing_parameter("name"));
  auto slice_count = param_u32(params, "slice_count");
  if (!slice_count) return fail(missing_parameter("slice_count"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  auto image = param_string(params, "image");
  if (!image) return fail(missing_parameter("image"));
  auto ssh_keys = param_string_array(params, "ssh_keys");
  if (!ssh_keys) return fail(missing_parameter("ssh_keys"));
  return with_handler(d, [&](ComputeServiceHandler& h) {
    return vm_result(cloud::deploy_vm(h, *name, *slice_count, *secret, *image, *ssh_keys));
  });
}

// The `cloud::` prefix is needed: inside `arms`, a bare `start_vm` would find this wrapper, whose
// signature does not fit `VmOperation`.
ServiceOutcome start_vm(wexo::CloudDomain& d, const json& params) { return power<cloud::start_vm>(d, params); }
ServiceOutcome stop_vm(wexo::CloudDomain& d, const json& params) { return power<cloud::stop_vm>(d, params); }
ServiceOutcome restart_vm(wexo::CloudDomain& d, const json& params) { return power<cloud::restart_vm>(d, params); }

ServiceOutcome attach_hypervisor(wexo::CloudDomain& d, const json& params) {
  auto vm_sid = param_string(params, "vm_sid");
  if (!vm_sid) return fail(missing_parameter("vm_sid"));
  auto hypervisor_id = param_string(params, "hypervisor_id");
  if (!hypervisor_id) return fail(missing_parameter("hypervisor_id"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) {
    return vm_result(cloud::attach_hypervisor(h, *vm_sid, *hypervisor_id, *secret));
  });
}

ServiceOutcome delete_vm(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  // The return type is spelled out because the failure and success returns differ in type.
  return with_handler(d, [&](ComputeServiceHandler& h) -> ServiceOutcome {
    auto deleted = cloud::delete_vm(h, *sid, *secret);
    if (!deleted) return fail(service_error_to_string(deleted.error()));
    // A false result is still a success, sent as the JSON text `false`; only a `ServiceError`
    // makes the call fail.
    return std::string(*deleted ? "true" : "false");
  });
}

}  // namespace arms
}  // namespace vorn_compute_server::cloud
