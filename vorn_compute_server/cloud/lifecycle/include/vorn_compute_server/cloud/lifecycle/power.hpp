// Start, stop and restart of a deployed VM: `computeservice.start_vm`,
// `stop_vm` and `restart_vm`, and their in-process background tasks.
//
// Each request checks access (`get_vm_authorized`: its `NotFound` is the
// answer), then looks the VM's state up in one table, the same for all
// three but where noted:
//   deleted (a deletion marked it):  `InvalidInput` "VM is being deleted";
//   being settled (start-up has yet to settle the record, reconcile.hpp):
//            `InvalidInput` "VM is being settled";
//   provisioning without hypervisor id (its creation, a task or a deploy
//            job, may still make the VM): `InvalidInput` "VM is being
//            created";
//   start:   `InvalidInput` "VM is already running" in state running;
//   stop:    `InvalidInput` "VM is already stopped" in state stopped;
//   any other record without hypervisor id (nothing any of the three could
//            act on): `InvalidInput` "VM has no hypervisor ID — it may not
//            have been provisioned successfully. Delete and redeploy.";
//   restart: accepted in every other state.
// A start of a record that says running first asks the driver for the
// VM's recorded status: when a working driver says the VM does not exist
// (an operator removed it), the record follows that loss as below.
// An accepted request takes one of the VM's driver-call tickets
// (driver_calls.hpp; keyed by the hypervisor id, else the record's id: none
// left is `Internal` "VM <sid> is busy: too many operations waiting for
// it"). A start or restart then asks the driver for the VM's status, with no
// lock held. Only a working driver's "not there"
// (`HypervisorDriver::says_not_there`) makes the VM lost: the record follows
// that loss (`settle_lost_vm`, vm_log.hpp, the one writer of a lost VM: a
// record that says running or stopped and names that hypervisor id becomes
// `error` and its log gets "ERROR: Hypervisor VM <hid> no longer exists.
// Delete this VM and deploy a new one."; one in any other state, a
// transition under way or a deletion's mark, is left to its work), and that
// text is the `InvalidInput` answer. Any other failure (the driver busy, a
// state it cannot read, the stand-by driver) is `Internal` with the driver's
// text and changes nothing.
// The request is then decided again from the record as found under its
// record lock (a start or restart takes `hold_slice_bindings` first), and
// under that lock a start or restart binds the slices of a VM that has none
// in use (records.hpp: "Requested <n> slices but only <m> free", or
// `Internal` with the store's error when the slices cannot be read) and the
// intermediate state (starting, stopping, restarting) is stored (`Internal`
// with the store's text when that fails; slices bound here are freed
// again). A deletion marks the record under the same lock before it frees
// anything, so a request that loses to it binds nothing: it is refused as
// above, or with the access check's `NotFound` once the record is gone.
// The accepted request opens a new section of the VM log ("Starting VM
// <label>...", where the label is the VM's name or else its id), starts the
// background task and answers the record as stored (secret included,
// without the new log line). Refused requests change nothing (except the
// lost-VM case of start and restart).
//
// The work is a task in the VM's own queue on either path (below). When it
// begins and the process-manager socket exists, it submits the job
// "<op>_vm_<sid>" (job_scripts.hpp); once submitted, the record gets the job
// id (decimal text) while it holds the request's state, the INFO line
// "<op>_vm: VM <sid> <starting|stopping|restarting> via vorn_proc job <id>
// (<job name>)" is logged, the log section is opened and the task follows
// the job to its end (`follow_job`, job_monitor.hpp), so no two power jobs
// of a VM ever run at once. A request whose task begins at once (or right
// after the settling of the VM's earlier work) answers, once the job is
// submitted, the record as its task read it back then, before it follows
// the job (so never the job's end), without its secret (`Internal` with
// the store's text when that read fails; the job runs on). When the
// submission fails (WARN "<op>_vm: vorn_proc job creation failed, falling
// back to in-process task"), or without socket, the in-process work runs in
// that task and the answer is as described above; so it is for a request
// whose task waits its turn.
//
// The tasks drive the hypervisor (restart: stop, whose failure is ignored,
// then start) and store the outcome, each only while the record still holds
// the intermediate state its request stored (otherwise INFO "<op>_vm
// background: VM <sid> is <State> now; its outcome is not stored": a later
// request or a deletion owns the record): running (start, restart; with the
// overlay address when the driver reports one) or stopped (stop), `job_id`
// cleared, the VM log ending with "VM started successfully", "VM stopped" or
// "VM restarted successfully" and status "completed"; on a driver failure
// state `error` and "ERROR: <message>" with status "failed"; without a
// hypervisor id state `error` and "ERROR: VM has no hypervisor_id". Start
// and restart then inject the VM's SSH keys and log whether that worked.
// A start or stop whose driver call fails while the VM is, once settled
// (`settled_vm_status`), what it was asked to make it (a restart that the
// start waited behind brought the VM up; another process stopped it) has
// nothing left to do and succeeds as above (INFO "<op> background: VM <sid>
// is <status> already, which is what was asked (<driver error>)"); its job
// succeeds likewise (job_scripts.hpp: `--if-needed`).
// When a start's or restart's work fails (a driver failure, a failed job)
// and the VM does not run, the slices its request bound (the VM had none in
// use) are free again (INFO "<op>: VM <sid> did not come up; the slices
// [<ids>] bound for it are free again"), unless a later request has taken
// the record over meanwhile.
//
// The in-process tasks of one VM run one at a time, in the VM's own queue
// (`spawn_vm_task`, background.hpp), so a VM whose start hangs holds one
// worker and delays no other VM's tasks, beyond the one place among the
// node's heavy steps that a task holds while it drives the hypervisor
// (background.hpp). A request whose operation is the
// one the VM's last task (running or queued) does anyway is answered by
// that task: it stores the intermediate state and answers as usual, but
// queues nothing and opens no log section (INFO "<op>: VM <sid> has a <op>
// under way, which answers this one"). A queued task opens its log section
// when it begins. Once the VM's queue has drained, the record's state is
// settled from the VM's state file and process (settle.hpp), so it never
// stays at what an earlier task stored while the VM is otherwise.
//
// Thread-safety: any number of requests and tasks at once; each record
// change is one read-modify-write under the VM's record lock (the overlay
// address is asked before that lock is taken, so no change made meanwhile by
// another request is overwritten with an older copy).
#pragma once

#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/service_error.hpp>

#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;
class HypervisorDriver;

[[nodiscard]] tl::expected<Vm, ServiceError> start_vm(ComputeServiceHandler& handler, std::string_view sid,
                                                      std::string_view secret);
[[nodiscard]] tl::expected<Vm, ServiceError> stop_vm(ComputeServiceHandler& handler, std::string_view sid,
                                                     std::string_view secret);
[[nodiscard]] tl::expected<Vm, ServiceError> restart_vm(ComputeServiceHandler& handler, std::string_view sid,
                                                        std::string_view secret);

// What a request hands its background task.
struct PowerTask {
  std::string sid;  // the record's own id text
  std::optional<std::string> hypervisor_id;
  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  GuestSettings guest;  // the handler's
  // Slices the request bound for a start (the VM had none in use), given
  // back when the work fails and the VM does not run.
  std::vector<std::string> rebound;
  // The number of the request this task carries out (`Vm::request`); when
  // it begins, the task answers every later request of its kind that it
  // found waiting behind it too.
  std::uint64_t request = 0;
};

// Each runs the whole task on the calling thread.
void start_vm_background(PowerTask task);
void stop_vm_background(PowerTask task);
void restart_vm_background(PowerTask task);

}  // namespace vorn_compute_server::cloud
