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
//   Asking the driver takes one of the VM's driver-call tickets
//   (driver_calls.hpp); with none of that VM's left the call fails at once
//   with `Internal` "VM <sid> is busy: too many operations waiting for it".
// A failed JSON write is `Internal` with the writer's message; a handler
// without a sampler is `Internal` "Statistics sampler not initialized".
// Neither method writes to the store or logs.
//
// Blocking: waits for the sampler's mutex and the sample on the calling
// thread, so call it from the blocking pool, never an I/O thread. The driver
// is asked before the sampler is taken.
//
// The `_async` forms read the store and ask the driver on the calling thread
// (the blocking pool), then wait for the sampler's mutex and window without
// holding any thread, and call `done` once, on an I/O thread of `runtime`
// (never, when the runtime shuts down first). An error found before the
// wait is handed to `done` on the calling thread. They keep the handler
// alive until `done` has run.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_common/runtime.hpp>

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

using StatsDone = std::function<void(tl::expected<std::string, ServiceError>)>;

[[nodiscard]] tl::expected<std::string, ServiceError> node_stats(ComputeServiceHandler& handler);
[[nodiscard]] tl::expected<std::string, ServiceError> vm_stats(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                               std::string_view secret);

void node_stats_async(std::shared_ptr<ComputeServiceHandler> handler, vorn_common::Runtime& runtime, StatsDone done);
void vm_stats_async(std::shared_ptr<ComputeServiceHandler> handler, vorn_common::Runtime& runtime,
                    std::string_view vm_sid, std::string_view secret, StatsDone done);

}  // namespace vorn_compute_server::cloud
