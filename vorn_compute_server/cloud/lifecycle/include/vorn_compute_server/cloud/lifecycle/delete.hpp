// VM deletion: `computeservice.delete_vm`.
//
// Under the access rule (`get_vm_authorized`; its `NotFound` is the answer
// and nothing changes) it stops the hypervisor VM when the stored state says
// it may run (starting, running, stopping, restarting; also provisioning and
// deleted when a hypervisor id is known, silently), asks the driver to
// delete the hypervisor VM (by the VM id when it never got a hypervisor id),
// then gives every slice bound to the VM (whatever its status) back as free,
// and removes the record. The slices are freed only once the hypervisor VM
// is gone (removed, or the driver's NotFound): after any other delete
// failure they may still carry a running guest and stay bound (WARN
// "delete_vm: VM <sid> — hypervisor VM <id> was not removed, its slices stay
// bound"). Stop and hypervisor-delete failures are logged and passed over;
// only a failed removal of the record is an error (`Internal` with the
// store's text; slices freed before stay free). The result is `true`.
//
// The removal takes the VM's record lock, so a log line that a background
// task writes at the same moment cannot bring the deleted record back.
//
// A VM with a hypervisor id needs one of the handler's driver-call tickets
// (driver_calls.hpp) before anything is done: with none left the answer is
// `Internal` "node is busy: too many VM operations waiting" and nothing
// changes. A VM without one needs no ticket and never waits for the driver:
// when the driver is busy with other VM operations, the hypervisor delete by
// the VM id, and the release of the slices after it, run as a background
// task after the answer ("delete_vm: VM manager busy, hypervisor VM <id> is
// removed in the background").
//
// Runs synchronously on the calling thread (blocking for the driver calls);
// takes no lock but the VM's record lock. Thread-safe.
#pragma once

#include <vorn_compute_server/cloud/service/service_error.hpp>

#include <tl/expected.hpp>

#include <string_view>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<bool, ServiceError> delete_vm(ComputeServiceHandler& handler, std::string_view sid,
                                                         std::string_view secret);

}  // namespace vorn_compute_server::cloud
