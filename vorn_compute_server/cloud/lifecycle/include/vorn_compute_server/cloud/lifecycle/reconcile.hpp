// Start-up reconciliation of stored VM states with the hypervisor.
//
// Run once during start-up; it does not wait for any VM. It refreshes the
// driver's view of all VMs, lists the records and marks each that it has
// work for as being settled (records.hpp), then settles each in the
// background, as a task in that VM's own queue (`spawn_vm_task`), and
// returns: the server serves requests meanwhile; a power request of a VM
// not yet settled is answered "VM is being settled", and a deletion follows
// the settling (delete.hpp). A VM's work is the record as found when it
// runs. On a runtime its waits
// for the VM are deferred (vorn_common/wait_deferral.hpp): a VM whose lock
// another process holds is tried again once the lock is free, holding no
// thread meanwhile, with WARN "Reconcile: VM <sid> is held by another
// process; it is settled once that is done"; so it delays no other VM and
// no request.
//
// Each VM's work releases what deployments cut off by the previous
// daemon's end left behind (their
// in-process tasks died with it). A VM in provisioning with neither a
// hypervisor id nor a job id may be one whose `job.create` the previous
// daemon never saw answered: when the process manager's socket is there, its
// job "deploy_vm_<sid>" made since the record is looked up by name; found,
// the record gets its id (INFO "Reconcile: found job <id> (deploy_vm_<sid>)
// of VM <sid> by name") and its monitor settles it. A look-up that cannot
// tell (see below) decides nothing. Otherwise (no such job, or no socket:
// the process manager's jobs end with it) the VM made for the deployment under the VM's id, if
// any, is removed (`remove_deployed_vm`, removal.hpp: INFO "Reconcile:
// removing hypervisor VM <hypervisor id> left by the failed deployment of VM
// <sid>"; a VM of that name that this node did not make stays, and one whose
// id merely begins with the sid is another VM's), and the VM becomes error
// with the VM log line "ERROR: Deployment interrupted by a daemon restart.
// Delete this VM and deploy a new one." and loses its in-use slices. A VM in
// error without a hypervisor id (a failed deployment whose roll-back was cut
// short) has the VM made for it removed the same way and loses its in-use
// slices. Either keeps its slices bound while its VM may run: when the VM
// was found and could not be removed, or the driver cannot tell (the
// stand-by driver, a look-up that failed: WARN "Reconcile: could not look up
// the hypervisor VM of VM <sid>: <e>"), with WARN "Reconcile: the slices of
// VM <sid> stay bound while its hypervisor VM may run". In-use slices that
// name a VM whose record is gone altogether go only when no VM the node
// made for it is there: such a VM (found by the VM's id, carrying the
// node's mark) is left running with its slices, named in an ERROR line
// (`keep_vm_of_gone_record`, removal.hpp: its hypervisor id, the VM it was
// made for, and what an operator can do), at every start-up. A VM with a
// hypervisor id keeps its slices here, whatever its state.
//
// A VM with a hypervisor id in starting, stopping or restarting that names
// no job may have a power job running all the same: the daemon ended
// between the job's creation and the write of its id, or a request queued
// behind the job changed the record first. When the process manager's
// socket is there, the newest of the VM's jobs "start_vm_<sid>",
// "stop_vm_<sid>" and "restart_vm_<sid>" made since the record is looked up
// by name; one that has not ended is named in the record (INFO "Reconcile:
// found job <id> (<name>) of VM <sid> by name") and followed by a monitor
// of its own operation, which stores the job's end over the state found and
// then settles the record from the VM: nothing here settles that VM or
// frees its slices. When no job of the VM may act on it and the record holds
// a request whose work never ran (its number later than that of the job the
// record last named), that request is carried out now, in the VM's queue,
// and the record is then settled; a record from before request numbers is
// settled from the driver.
//
// A look-up that cannot tell (the process manager answers with an error,
// closes the connection, does not answer within the submission limits, or
// lists more jobs than a look-up reads; or the record cannot name the job
// found) changes nothing, neither the record nor its slices: WARN
// "Reconcile: could not look up the <deploy job|power jobs> of VM <sid>:
// <e>; VM <sid> is left as it is and asked about again" and the VM log line
// "Cannot tell whether a vorn_proc job still acts on this VM (<e>); it is
// left as it is until vorn_proc answers", once per run of failures. The
// VM's work runs again after a pause that grows from the poll interval
// (up to 15 times it, and never past 30 s), the VM counting as being
// settled meanwhile, until the look-up can tell (INFO "Reconcile: vorn_proc
// answers about VM <sid> again").
//
// When the driver refreshed its view, every stored VM that has a hypervisor
// id gets the state the driver reports ("running" ->
// running, "stopped" and "created" -> stopped, any other status -> error),
// its overlay address when it runs without one, and, when it is stopped, its
// in-use slices back as free. A VM the driver says does not exist (a
// `NotFound` error of a driver that is not the stand-by one) becomes error
// with the VM log line "ERROR: Hypervisor VM no longer exists. Delete this VM
// and deploy a new one."; any other failure to ask, and every VM under the
// stand-by driver, leaves the record as it is with WARN "Reconcile: VM <sid>
// left as it is, the driver cannot tell about hypervisor VM <hid>: <error>".
// A VM the driver answered for is then settled once more from the VM as it
// is once free (`settle_vm_record`, settle.hpp). In-use slices that name a
// record gone altogether are looked at in that VM's own queue too.
// Otherwise VMs without a hypervisor id are left
// alone here, and so is a VM whose job may still run (a job id and state
// provisioning, starting, stopping or restarting): its job monitor, started
// again after reconciliation (`interrupted_job_monitors`), settles it when
// the job ends; a deployment whose job is found by name gets its monitor
// from its VM's work. Reserved or degraded slices always stay bound, and records
// that cannot be read are passed over. A record is written only when
// something changed; write failures are WARN lines and the next VM or slice
// follows.
//
// Error: only the driver's refresh failure (the start-up logs it as a
// warning and goes on); the VMs that need no refreshed view are settled all
// the same.
//
// Each record write holds the VM's record lock.
#pragma once

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/lifecycle/job_monitor.hpp>

#include <tl/expected.hpp>

#include <vector>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<void, DriverError> reconcile(ComputeServiceHandler& handler);

// The job monitors that the previous daemon's end stopped, to be started
// again (`spawn_job_monitor`) as if their jobs had just been submitted: one
// for every VM whose record carries a job id and whose state is provisioning
// (deploy_vm, target running, slices rolled back on failure), starting
// (start_vm, running), stopping (stop_vm, stopped) or restarting
// (restart_vm, running), with the handler's process-manager socket, store,
// driver, guest settings and poll interval. Each is logged INFO "Reconcile:
// resuming the <op> monitor of job <job id> for VM <sid>"; a job id that is
// no decimal number is a WARN line and gets no monitor. Reads the store
// only.
[[nodiscard]] std::vector<JobMonitor> interrupted_job_monitors(const ComputeServiceHandler& handler);

}  // namespace vorn_compute_server::cloud
