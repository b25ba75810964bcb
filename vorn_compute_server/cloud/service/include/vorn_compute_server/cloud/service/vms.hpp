// VM lookup, listing and hypervisor attachment: `computeservice.get_vm`,
// `list_vms` and `attach_hypervisor`. None calls the driver or writes a log
// line.
//
// - `get_vm`: the VM under the access rule (`get_vm_authorized`), with its
//   stored secret.
// - `list_vms`: every readable VM that `secret` may see (its own VMs, with
//   their secret, and the open ones), in store listing order; unreadable VMs
//   are left out.
// - `attach_hypervisor`: under the access rule, records `hypervisor_id`
//   exactly as given (empty included) and `updated_at`; nothing else changes.
//   The change is one read-modify-write under the VM's record lock. Errors:
//   those of `get_vm_authorized`; `Internal` with the store error's text when
//   the save fails (the stored VM is then unchanged).
//
// Thread-safety: any number of calls at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_compute_server/cloud/model.hpp>

#include <tl/expected.hpp>

#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<Vm, ServiceError> get_vm(ComputeServiceHandler& handler, std::string_view sid,
                                                    std::string_view secret);
[[nodiscard]] std::vector<Vm> list_vms(ComputeServiceHandler& handler, std::string_view secret);
[[nodiscard]] tl::expected<Vm, ServiceError> attach_hypervisor(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                               std::string_view hypervisor_id, std::string_view secret);

}  // namespace vorn_compute_server::cloud
