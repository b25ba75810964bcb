// `computeservice.attach_hypervisor`: records which hypervisor VM a VM record
// names, for a client that knows the record's secret.
//
// The record's hypervisor id is what every later request of that record
// (stop, start, delete, exec, logs, statistics) hands the driver, so a record
// may name only its own VM: the one this node's deployment made for it (the
// VM created under the record's id, bearing the node's mark), addressed by
// its exact id, and named by no other record. The common use is a record
// that lost its id (an operator's edit, a damaged write) getting it back.
//
// Steps: access (`get_vm_authorized`: its `NotFound` is the answer); then
// the record's state, as for the power requests: `InvalidInput` "VM is being
// deleted" on a record a deletion marked, "VM is being created" while its
// creation may still make the VM (provisioning without hypervisor id, or a
// creation of it running in this process until its record names the VM it
// made: the guest set-up after that holds nothing up); `InvalidInput`
// "hypervisor_id is
// required" for an empty id. The driver is then asked, with no lock held,
// for the VM of exactly that id (`HypervisorDriver::vm_by_id`): a VM that is
// not there, not made by this node, or made for another record is
// `InvalidInput` "hypervisor VM <id> is not this VM's own" (the same text in
// each case, so that a caller learns nothing of other tenants' VMs); a
// driver that cannot tell is `Internal` "cannot tell whether hypervisor VM
// <id> is this VM's own: <error>". Last, under the record's lock, the record
// is read again and judged again (access, state), no other record may name
// that id (the same `InvalidInput`), and `hypervisor_id` and `updated_at` are
// saved (`Internal` with the store's text when the save fails). The answer is
// the record as saved. A refusal changes nothing.
//
// Thread-safety: any number of calls at once; blocks on the driver and the
// store.
#pragma once

#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/service_error.hpp>

#include <tl/expected.hpp>

#include <string_view>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<Vm, ServiceError> attach_hypervisor(ComputeServiceHandler& handler, std::string_view vm_sid,
                                                               std::string_view hypervisor_id, std::string_view secret);

}  // namespace vorn_compute_server::cloud
