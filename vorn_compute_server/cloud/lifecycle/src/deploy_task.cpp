#include "deploy_task.hpp"

#include "post_start.hpp"
#include "removal.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/work_gate.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <vorn_compute_server/cloud/service/dispatch.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>

#include <fmt/format.h>

namespace vorn_compute_server::cloud {

namespace lifecycle_detail {
namespace {

namespace vlog = vorn_common::log;

// The end of a creation that made no VM it could keep: once the VM it may
// have made is gone (`removal`), a record that a deletion marked meanwhile
// goes too; while that VM may run, record and slices stay.
void end_failed_creation(wexo::CloudDomain& store, const std::string& sid, CreationInFlight& flight,
                         const RemovalOutcome& removal) {
  if (!flight.end(store)) return;
  if (removal.gone()) {
    drop_deleted_record(store, sid, "deploy_vm background");
  } else {
    vlog::warn(kRpcLogTarget, "deploy_vm background: VM {} stays marked deleted while its hypervisor VM may run", sid);
  }
}

}  // namespace

void run_deployment(DeployTask task, CreationInFlight flight) {
  auto& store = *task.store;
  const std::string& sid = task.sid;
  if (auto vm = get_vm_internal(store, sid);
      (vm && vm->state == VmState::Deleted) || (!vm && record_gone(vm.error()))) {
    // Deleted before anything was made (while its job was being submitted),
    // or its record dropped by hand: nobody wants a VM for it.
    vlog::info(kRpcLogTarget, "deploy_vm background: VM {} was deleted before its creation began", sid);
    release_slices(store, sid, task.slice_ids, "deploy_vm background");
    end_failed_creation(store, sid, flight, {Removal::NotThere, {}, {}, false});
    return;
  }
  vlog::info(kRpcLogTarget, "deploy_vm background: creating VM {} image={} cpu={} mem={}MB slices={}", sid, task.image,
             task.vcpus, task.memory_mb, task.slice_count);
  vm_log(
      store, sid,
      {"Pulling image and creating VM: " + task.image, "This may take a minute (pull, create, start, detect IP)..."});

  // Asked once the image is there: a deletion that marked the record during
  // the pull (or an operator who dropped it) wants no VM made.
  const StillWanted still_wanted = [&] {
    auto lock = lock_vm_record(sid);
    auto vm = get_vm_internal(store, sid);
    return vm ? vm->state != VmState::Deleted : !record_gone(vm.error());
  };
  // Unpacking the root and starting the hypervisor are the node's heavy
  // work: a place among its heavy steps is held for them (waiting here for
  // this task's turn), and given back while the driver waits for the
  // registry, a lock, the hypervisor to get ready or the guest, and for the
  // steps after the start.
  vorn_common::HeldPlace heavy(arms::heavy_vm_steps());
  auto created = task.driver->create_vm(sid, task.image, task.vcpus, task.memory_mb, task.disk_gb, still_wanted);
  if (!created) {
    const std::string& e = created.error().text();
    vlog::error(kRpcLogTarget, "deploy_vm background: hypervisor failed for {}: {}", sid, e);
    vm_log(store, sid, "ERROR: " + e, std::string("failed"));
    // The stand-by driver refuses before any VM manager is asked: this
    // creation made nothing, and its slices serve the next deployment (given
    // back before the record says it failed).
    const bool made_nothing = task.driver->stand_by();
    if (made_nothing) {
      vlog::info(kRpcLogTarget, "deploy_vm background: the stand-by driver made no VM for {}; its slices go back", sid);
      note_made_nothing(sid);
      release_slices(store, sid, task.slice_ids, "deploy_vm background");
    }
    // A deletion's mark stays: it says what is to happen once the VM is gone.
    (void)write_vm_if(
        store, sid, [](const Vm& vm) { return state_change_allowed(vm, {}); },
        [](Vm& vm) { (void)change_state(vm, VmState::Error, {}); });
    if (created.error().kind == DriverError::Kind::AlreadyExists) {
      // A VM of this deployment's name that this task did not make: the job
      // of a submission that was never answered made it (it is neither made
      // a second time nor left running with nobody owning it), or another
      // party took the name (it is left alone).
      vlog::warn(kRpcLogTarget, "deploy_vm background: a VM named {} exists already", sid);
    }
    RemovalOutcome removal;
    if (made_nothing) {
      removal = {Removal::NotThere, {}, {}, false};
    } else {
      // A creation can fail after its VM started (a save after the start):
      // the slices go only once no VM of this deployment is left on them.
      // Its removal is heavy work again, when the hypervisor's readiness
      // wait gave the place back.
      heavy.take_again();
      removal = remove_then_release(store, *task.driver, "deploy_vm background", sid);
    }
    end_failed_creation(store, sid, flight, removal);
    return;
  }
  const std::string hid = std::move(*created);

  // What follows only waits for the guest and writes the record: the
  // place goes back for good.
  heavy.give_back();
  after_vm_up({.store = store,
               .driver = *task.driver,
               .guest = task.guest,
               .who = "deploy_vm background",
               .sid = sid,
               .hid = hid,
               .write = {.up_line = "VM created and started",
                         .hid = hid,
                         .read_failure = "vm_get failed for " + sid,
                         .save_failure = "failed to save VM " + sid,
                         .gone_when = "during creation"},
               .address = {.ask = true, .log = true},
               .setup = {.host_name = task.name},
               .done = {.info = fmt::format("VM {} ready, hypervisor_id={}", sid, hid), .line = "VM created: " + hid},
               .creation = &flight});
  // A deletion's mark found by the steps above was acted on there (a
  // creation that ended there ends nothing here).
  (void)flight.end(store);
}

}  // namespace lifecycle_detail

void deploy_vm_background(DeployTask task) {
  lifecycle_detail::CreationInFlight flight(task.sid);
  lifecycle_detail::run_deployment(std::move(task), std::move(flight));
}

}  // namespace vorn_compute_server::cloud
