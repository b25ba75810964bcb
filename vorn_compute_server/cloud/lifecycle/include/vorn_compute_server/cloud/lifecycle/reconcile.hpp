// Start-up reconciliation of stored VM states with the hypervisor.
//
// Run once during start-up, before the server accepts requests. After the
// driver refreshed its view of all VMs, every stored VM that has a hypervisor
// id gets the state the driver reports ("running" -> running, "stopped" and
// "created" -> stopped, any other status -> error), its overlay address when
// it runs without one, and, when it is stopped, its in-use slices back as
// free (reserved or degraded slices stay bound). A VM the driver does not
// know becomes error with the VM log line "ERROR: Hypervisor VM no longer
// exists. Delete this VM and deploy a new one.". VMs without a hypervisor id
// and records that cannot be read are left alone. A record is written only
// when something changed; write failures are WARN lines and the next VM
// follows.
//
// Error: only the driver's refresh failure, returned before any VM is looked
// at (the start-up logs it as a warning and goes on).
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
