// VM deletion: `computeservice.delete_vm`.
//
// Under the access rule (`get_vm_authorized`; its `NotFound` is the answer
// and nothing changes) it first marks the record deleted (state `deleted`,
// under its record lock, before anything is freed; a failed save is
// `Internal` with the store's text and nothing is freed). Power requests
// decide under that lock, so none binds slices to the VM or acts on it from
// then on ("VM is being deleted"); a job of a start, stop or restart that the
// record named is no longer named, so its end stores nothing. A record whose
// removal fails stays marked. It then stops the hypervisor VM when the state
// it found says
// it may run (starting, running, stopping, restarting; also provisioning and
// deleted when a hypervisor id is known, silently; a failed stop is logged
// and passed over).
//
// A VM with a hypervisor id: the driver deletes that hypervisor VM ("delete_vm:
// removing hypervisor VM <hid>"). Only once it is gone (removed, or a working
// driver's NotFound: removal.hpp) does every slice bound to the VM (whatever
// its status) go back as free and the record go; the answer is `true`. Any
// other answer of the driver (a failed removal, the stand-by driver) leaves
// both as they are, since the record is all that names a hypervisor VM that
// may still run: WARN "delete_vm: hypervisor delete for <hid> returned: <e>"
// and "delete_vm: VM <sid> — hypervisor VM <hid> was not removed, its slices
// stay bound", the VM log line "ERROR: Deletion failed: hypervisor VM <hid>
// could not be removed: <e>. The VM and its slices are kept; delete it
// again." (log status "failed"), and the answer `Internal` "VM <sid> was not
// deleted: hypervisor VM <hid> could not be removed: <e>". A later deletion
// tries again.
//
// A VM without a hypervisor id whose creation may still make its VM (its
// in-process task runs, or the record names its job while provisioning): the
// record stays marked deleted (the creation's end also takes the record
// lock) and keeps naming that job, its slices stay bound, and the answer is
// `true`; that creation removes the VM it made, then frees the slices and
// drops the record (deploy.hpp, job_monitor.hpp). Otherwise the VM its
// deployment made under the VM's id is looked up and removed now
// (`remove_deployed_vm`, removal.hpp; a VM of that name that this node did
// not make is left alone), and record and slices go only once it is gone, as
// with a hypervisor id; a look-up or removal that cannot tell is the answer's
// error ("VM <sid> was not deleted: the VM its deployment made cannot be
// looked up: <e>", or the text above) and keeps both. A deployment that is
// known to have made nothing (the stand-by driver refused its creation in
// this run) is not looked up.
//
// Only a failed removal of the record is otherwise an error (`Internal` with
// the store's text; slices freed before stay free).
//
// The removal takes the VM's record lock, so a log line that a background
// task writes at the same moment cannot bring the deleted record back.
//
// A deletion that asks the driver (a VM with a hypervisor id, or one without
// that is looked up by name) needs one of that VM's driver-call tickets
// (driver_calls.hpp) before anything is done: with none of them left the
// answer is `Internal` "VM <sid> is busy: too many operations waiting for
// it" and nothing changes (also when the deletion then finds a creation
// running). A deletion of a deployment known to have made nothing needs no
// ticket. The driver's waits for the VM end
// when the caller goes away (the request's cancellation): a removal given
// up that way keeps record (marked) and slices as they are, writes nothing to
// the VM log and answers `Internal` "VM <sid> was not deleted: its caller went
// away", or, when the daemon stops (a caller that is still there reads it),
// "VM <sid> was not deleted: the daemon is stopping; the deletion completes
// at its next start" (start-up removes a record marked deleted with its VM).
//
// While start-up has still to settle the record (reconcile.hpp), the
// deletion (its ticket taken) follows that settling: through the daemon it
// waits for it holding no thread and then runs on the record as settled.
// While that settling waits for another process that holds the VM, and off
// the daemon's deferring form, the answer is `InvalidInput` "VM is being
// settled" and nothing changes ("VM <sid> was not deleted: the daemon is
// stopping" when the daemon stops meanwhile).
//
// Through the daemon (`run_deferring`, dispatch.hpp) a deletion is heavy
// work: its runs hold places among the node's heavy steps, each at its turn
// in the one queue of those places, so that a burst of deletions runs only
// so many at once, except while it waits for its VM's stop (a guest that
// takes its time holds no place).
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
