// VM lookup and listing: `computeservice.get_vm` and `list_vms`. Neither
// calls the driver or writes a log line. (`attach_hypervisor`, which asks the
// driver whether the VM named is the record's own, lives with the life
// cycle: lifecycle/attach.hpp.)
//
// - `get_vm`: the VM under the access rule (`get_vm_authorized`), with its
//   stored secret.
// - `list_vms`: every readable VM that `secret` may see (its own VMs, with
//   their secret, and the open ones), in store listing order; unreadable VMs
//   are left out.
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

}  // namespace vorn_compute_server::cloud
