// A VM record's state brought into line with its VM once the VM's tasks have
// ended: what the VM's state file and its process say (the driver's
// `settled_vm_status`: "running" -> running, "stopped" and "created" ->
// stopped, any other status -> error), so that no flood of requests and no
// other process's work on the VM leaves the record saying otherwise.
//
// Only a record with a hypervisor id is settled, never one a deletion
// marked (state deleted), and not one whose job may
// still run (a job id and state provisioning, starting, stopping or
// restarting: the job may still change the VM; its monitor settles the
// record once the job has ended). A driver that cannot answer leaves
// the record as it is (WARN "<who>: the state of VM <sid> was not settled:
// <error>"). A change is logged INFO "<who>: VM <sid> settled: <Old> ->
// <New>" and written only while the record still holds the state and the
// request number it was read with (a request accepted meanwhile has work
// of its own, which settles again when it ends). With `request`, the
// settling of that request's work: nothing is settled once the record holds
// a later request, whose state is that request until its work has run.
//
// Blocking (the driver may wait for the VM); thread-safe.
#pragma once

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/model.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud::lifecycle_detail {

// The record state of a driver status word.
[[nodiscard]] VmState state_of_vm_status(std::string_view status);

void settle_vm_record(wexo::CloudDomain& store, const HypervisorDriver& driver, const std::string& sid,
                      std::string_view who, std::optional<std::uint64_t> request);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
