// `computeservice.node_stats` and `computeservice.vm_stats` over the
// handler's statistics sampler.
//
// - `node_stats`: counts the stored VMs whose state is running (unreadable
//   ones are not counted; the driver is not asked), takes one node sample
//   (the sampler's window, about 200 ms, on the calling thread) and returns
//   the `NodeStats` JSON text.
// - `vm_stats`: under the access rule (`get_vm_authorized` errors), asks the
//   driver for the hypervisor process id only when the VM is running and has
//   a hypervisor id (a driver error counts as no process), then samples that
//   process and returns the `VmStats` JSON text; no process gives zeros.
// A failed JSON write is `Internal` with the writer's message; a handler
// without a sampler is `Internal` "Statistics sampler not initialized".
// Neither method writes to the store or logs.
//
// Blocking: waits for the sampler's mutex and the sample on the calling
// thread, so call it from the blocking pool, never an I/O thread. The driver
// is asked before the sampler is taken.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<std::string, ServiceError> node_stats(ComputeServiceHandler& handler);
[[nodiscard]] tl::expected<std::string, ServiceError> vm_stats(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                               std::string_view secret);

}  // namespace vorn_compute_server::cloud
