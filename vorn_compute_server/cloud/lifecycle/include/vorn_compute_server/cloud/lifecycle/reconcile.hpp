// Start-up reconciliation of stored VM states with the hypervisor.
//
// Run once during start-up, before the server accepts requests.
//
// First, without the driver, it releases what deployments cut off by the
// previous daemon's end left behind (their in-process tasks died with it). A
// VM in provisioning with neither a hypervisor id nor a job id becomes error
// with the VM log line "ERROR: Deployment interrupted by a daemon restart.
// Delete this VM and deploy a new one." and loses its in-use slices; a VM in
// error without a hypervisor id loses its in-use slices too, and so does a
// VM that no longer exists. A VM with a hypervisor id keeps its slices here,
// whatever its state.
//
// Then, after the driver refreshed its view of all VMs, every stored VM that
// has a hypervisor id gets the state the driver reports ("running" ->
// running, "stopped" and "created" -> stopped, any other status -> error),
// its overlay address when it runs without one, and, when it is stopped, its
// in-use slices back as free. A VM the driver does not know becomes error
// with the VM log line "ERROR: Hypervisor VM no longer exists. Delete this VM
// and deploy a new one.". Otherwise VMs without a hypervisor id are left
// alone here. Reserved or degraded slices always stay bound, and records
// that cannot be read are passed over. A record is written only when
// something changed; write failures are WARN lines and the next VM or slice
// follows.
//
// Error: only the driver's refresh failure, returned before any VM is asked
// about (the start-up logs it as a warning and goes on).
//
// Runs on the calling thread, blocking for each driver call; each record
// write holds the VM's record lock.
#pragma once

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>

#include <tl/expected.hpp>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<void, DriverError> reconcile(ComputeServiceHandler& handler);

}  // namespace vorn_compute_server::cloud
