#include "vorn_compute_server/cloud/lifecycle/methods.hpp"

#include "vorn_compute_server/cloud/lifecycle/delete.hpp"
#include "vorn_compute_server/cloud/lifecycle/deploy.hpp"
#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/params.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;

tl::unexpected<std::string> fail(std::string message) { return tl::make_unexpected(std::move(message)); }

template <class Operation>
ServiceOutcome with_handler(wexo::CloudDomain& domain, Operation&& operation) {
  auto guard = domain.computeservice_handler.read();
  if (!guard) return fail(std::string(kHandlerNotInitialized));
  return std::forward<Operation>(operation)(*guard);
}

ServiceOutcome vm_result(const tl::expected<Vm, ServiceError>& vm) {
  if (!vm) return fail(service_error_to_string(vm.error()));
  auto text = vm_to_json_text(*vm);
  if (!text) return fail("Serialization error: " + text.error());
  return std::move(*text);
}

ServiceOutcome arm_deploy_vm(wexo::CloudDomain& d, const json& params) {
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
    return vm_result(deploy_vm(h, *name, *slice_count, *secret, *image, *ssh_keys));
  });
}

using VmOperation = tl::expected<Vm, ServiceError> (*)(ComputeServiceHandler&, std::string_view, std::string_view);

template <VmOperation Op>
ServiceOutcome arm_power(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) { return vm_result(Op(h, *sid, *secret)); });
}

ServiceOutcome arm_delete_vm(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) -> ServiceOutcome {
    auto deleted = delete_vm(h, *sid, *secret);
    if (!deleted) return fail(service_error_to_string(deleted.error()));
    return std::string(*deleted ? "true" : "false");
  });
}

using Arm = ServiceOutcome (*)(wexo::CloudDomain&, const json&);

constexpr std::pair<std::string_view, Arm> kArms[] = {
    {"computeservice.deploy_vm", arm_deploy_vm},    {"computeservice.start_vm", arm_power<start_vm>},
    {"computeservice.stop_vm", arm_power<stop_vm>}, {"computeservice.restart_vm", arm_power<restart_vm>},
    {"computeservice.delete_vm", arm_delete_vm},
};

}  // namespace

std::optional<ServiceOutcome> dispatch_lifecycle_method(wexo::CloudDomain& domain, std::string_view method,
                                                        const nlohmann::json& params) {
  for (const auto& [name, arm] : kArms) {
    if (name == method) return arm(domain, params);
  }
  return std::nullopt;
}

}  // namespace vorn_compute_server::cloud
