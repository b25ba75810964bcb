// When a VM counts as gone, so that its record and its slices may go: the
// one rule that every path of the life cycle follows (deletion, the monitor
// of a failed deployment job, start-up reconciliation, the in-process
// deployment, and whatever finds the record of the VM it made gone).
//
// A hypervisor VM is gone only when it was removed, or when a working driver
// looked and found nothing (`HypervisorDriver::says_not_there`: never the
// stand-by driver, which knows no VM at all). Any other answer, a removal
// that failed, a look-up that could not be had (the tool missing or past its
// time limit, a state that cannot be read), is "cannot tell": the VM may
// still run on the slices, so they stay bound and the caller says so.
//
// The node removes only VMs that its own deployments made, and only while a
// record says they are unwanted. A record's hypervisor id names one (the
// node stored it from its own creation); a VM found by a deployment's name
// counts only when it carries the node's mark (`kNodeVmMark`, which the
// driver's creations and the deploy job's `kavrik create --made-by` record):
// a VM of that name without it is another's (an operator's), whenever it was
// made, never touched, and for the deployment as good as not there.
//
// A VM the node made whose record is gone altogether (a damaged or
// hand-edited store) is nobody's to remove: it may be a tenant's running
// guest. It is left running and named in an ERROR line, and the slices that
// still name its VM stay bound while it is there. A record that exists
// without its hypervisor id (a deployment cut short), or that a deletion
// marked deleted, still has the VM its deployment made removed.
//
// Thread-safety: every function may be called from any thread at once; each
// blocks on the driver (and the store).
#pragma once

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud::lifecycle_detail {

// Kept: the node's VM of a record that is gone, left running.
enum class Removal { Removed, NotThere, CannotTell, Kept };

struct RemovalOutcome {
  Removal removal = Removal::CannotTell;
  std::string hid;    // the hypervisor VM concerned; "" when none was found
  std::string cause;  // for CannotTell: the driver's text
  // NotThere because the VM of the deployment's name is not this node's.
  bool foreign = false;
  [[nodiscard]] bool gone() const noexcept { return removal == Removal::Removed || removal == Removal::NotThere; }
};

// What the driver's answer to a removal of hypervisor VM `hid` says.
[[nodiscard]] RemovalOutcome removal_of(const HypervisorDriver& driver, std::string hid,
                                        const tl::expected<void, DriverError>& answer);

// Removes hypervisor VM `hid`, which a record names (its hypervisor id):
// `delete_vm` (forced: a running VM is stopped first).
[[nodiscard]] RemovalOutcome remove_hypervisor_vm(const HypervisorDriver& driver, const std::string& hid);

// Removes the VM that the node's deployment of VM `sid` made (a tool killed
// after the start, a creation that failed after it, a deployment deleted
// meanwhile): INFO "<who>: removing hypervisor VM <hid> left by the failed
// deployment of VM <sid>" before the removal. WARN "<who>: could not look
// up the hypervisor VM of VM <sid>: <e>" when the look-up cannot tell, WARN
// "<who>: failed to remove hypervisor VM <hid> of VM <sid>: <e>" when the
// removal fails, WARN "<who>: the name of VM <sid> is held by VM <hid>,
// which this node did not make; it is left alone" for another's VM (NotThere,
// `foreign`).
[[nodiscard]] RemovalOutcome remove_deployed_vm(const HypervisorDriver& driver, std::string_view who,
                                                const std::string& sid);

// Whether VM `vm`, found under the name of a deployment, is the node's own:
// it carries the node's mark.
[[nodiscard]] bool made_by_this_node(const ExternalVm& vm) noexcept;

// The record of VM `sid` is gone altogether: the node's VM made for it (the
// hypervisor VM `hid` when known, else the node's VM of the name `sid`) is
// left running (Kept) with ERROR "<who>: hypervisor VM <hid> was made by
// this node for VM <sid>, whose record is gone; it is left running and the
// slices of VM <sid> stay bound. Restore the record of VM <sid>, or remove
// the VM with `kavrik delete <hid>`". NotThere when there is none (or only
// another's VM of the name, with the WARN of `remove_deployed_vm`),
// CannotTell when the driver cannot tell (WARN "<who>: could not look up the
// hypervisor VM of VM <sid>: <e>"). Removes nothing.
[[nodiscard]] RemovalOutcome keep_vm_of_gone_record(const HypervisorDriver& driver, std::string_view who,
                                                    const std::string& sid, const std::optional<std::string>& hid);

// `remove_deployed_vm`, or `remove_hypervisor_vm` of `hid` when given (WARN
// "<who>: hypervisor delete for <hid> returned: <e>" when it cannot tell),
// then the slices still bound to VM `sid` set free once the VM is gone
// (`release_slices`), else WARN "<who>: the slices of VM <sid> stay bound
// while its hypervisor VM may run". For another's VM of the name, the VM log
// of `sid` (when there is one) gets "ERROR: The name <sid> is held by VM
// <hid>, which this node did not make; it is left alone". When the record of
// `sid` is gone altogether, `keep_vm_of_gone_record` instead, and the slices
// are set free only when it finds no VM of the node's.
RemovalOutcome remove_then_release(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view who,
                                   const std::string& sid, const std::optional<std::string>& hid = std::nullopt);

// Drops the record of VM `sid` when a deletion marked it (state `deleted`):
// INFO "<who>: VM <sid> deleted, its hypervisor VM is gone". Called once the
// VM its deployment made is known removed or not there.
void drop_deleted_record(wexo::CloudDomain& store, const std::string& sid, std::string_view who);

// A deletion marked the record of VM `sid` deleted (`when`: "during
// creation", "while its job ran") while its VM was being made, so nobody
// wants that VM now: WARN "<who>: VM <sid> was deleted <when>, removing its
// hypervisor VM", then `remove_then_release` (of `hid` when known), then
// `drop_deleted_record`. While the VM may run, a marked record stays with
// its slices, and gets `hid` (when known) for the deletion that follows.
// A record that is gone altogether says nothing of what is wanted: the VM
// stays (`keep_vm_of_gone_record`), with its slices; a record that cannot
// be read keeps both too, with WARN "<who>: the record of VM <sid> cannot be
// read, its hypervisor VM and slices are left as they are: <e>".
void remove_for_gone_record(wexo::CloudDomain& store, const HypervisorDriver& driver, std::string_view who,
                            const std::string& sid, const std::optional<std::string>& hid, std::string_view when);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
