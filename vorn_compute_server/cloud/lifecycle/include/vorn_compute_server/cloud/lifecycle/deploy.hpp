// VM deployment: `computeservice.deploy_vm` and its in-process background
// task.
//
// `deploy_vm` validates the request, binds the lowest free slices of the node
// to a new VM record in state provisioning (stored together with the first
// section of its log: "Starting deployment...", the target node, the slice
// count, the slice size and the allocated slice ids, log status "running"),
// hands the work to the process manager or to `deploy_vm_background` (see
// below) and answers at once. Validation, in this order,
// each an `InvalidInput`:
//   "VM name is required" (name empty after trimming white space),
//   "VM name must be 64 characters or less" (more than 64 bytes),
//   "VM name must start with a letter or digit and contain only letters,
//    digits, dots, hyphens, or underscores",
//   "Secret is required" (secret empty after trimming),
//   "slice_count must be at least 1", "slice_count cannot exceed 128",
//   "SSH key <n> is not a single public-key line" (a key holding a line feed
//    or a NUL, or the guest key script's delimiter line; n counts from 1).
// Then, under the handler's deploy lock (which serialises deployments from
// the choice of slices to their assignment): `InvalidInput` "Requested <n>
// slices but only <m> free"; `Internal` "No node registered. Call
// node_register first."; `Internal` with the store error's text when the
// record cannot be saved, or when a chosen slice cannot be read or saved
// during assignment, in which case every chosen slice is set free again and
// the record deleted, so a failed request leaves nothing behind.
//
// The name is stored trimmed, the secret as received; the image is the
// request's, else `VORN_COMPUTE_DEFAULT_IMAGE` when set and valid UTF-8 (even
// empty), else "ubuntu-24.04:latest"; an empty key list takes the enabled
// keys of the secret's key store. Sizes come from the first chosen slice:
// memory `memory_gb` x 1024 MB and disk `disk_gb` GB per slice, one vCPU per
// slice.
//
// When the process-manager socket exists (tested before the record is
// saved), the deployment is submitted, still under the deploy lock, as the
// job "deploy_vm_<sid>" running "kavrik create ... && kavrik start <sid>"
// (job_scripts.hpp). Once submitted, the record gets the job id (decimal
// text, the process manager's whole id), "Pulling VM image: <image>" and
// "Provisioning via vorn_proc job <id>" in its log, a job monitor
// (job_monitor.hpp) takes over, and the answer is the record read back
// without its secret. When the submission fails (WARN "deploy_vm: vorn_proc
// job creation failed, falling back to in-process task: <error>", and a
// second WARN that a job may still run when the answer named no job), the
// record is stored as stopped and the in-process task below runs instead.
// Without the socket the task runs at once; it runs on the runtime's
// blocking pool, and the answer is the record as created.
//
// `deploy_vm_background` asks the driver to create and start the VM, then
// stores its hypervisor id, state running and overlay address, sets the
// guest's host name and injects the VM's SSH keys, logging each step in the
// VM log ("VM created: <hid>" with status "completed" at the end). When
// creation fails the VM becomes `error` ("ERROR: <message>", status
// "failed"); a VM the deployment made under the VM's id (a creation can fail
// after its VM started; after "a VM named <sid> exists already", the job of
// a submission that was not answered made it) is removed, and only then are
// its slices set free again (`remove_then_release`, removal.hpp: only slices
// still bound to this VM, so a slice taken by another deployment meanwhile
// is left alone). While such a VM may still run (its removal failed, the
// driver cannot tell) the slices stay bound. A VM of that name that this
// node did not make is left alone and the deployment fails with "ERROR: The
// name <sid> is held by VM <hid>, which this node did not make; it is left
// alone"; the slices are set free.
// When a deletion marked the record deleted (delete.hpp) while the driver
// created the VM, the new hypervisor VM is deleted rather than left running
// unowned, and only then are the slices freed and the record dropped; while
// it may run, the marked record stays with its slices. A record that is
// gone altogether keeps the VM made for it running, with its slices, and
// an ERROR line names it (`keep_vm_of_gone_record`, removal.hpp). A
// creation that the stand-by driver refused made nothing: its slices are
// freed at once. Slice choice and binding hold `hold_slice_bindings`
// (records.hpp), under which every release of a slice is one compare-and-set.
// A guest step that fails is written to the VM log as a failure, not as done.
//
// Thread-safety: `deploy_vm` may be called from any number of threads; tasks
// run concurrently with each other and with requests, each record change
// under the VM's record lock.
#pragma once

#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/service_error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;
class HypervisorDriver;

inline constexpr std::string_view kDefaultImage = "ubuntu-24.04:latest";
inline constexpr std::uint32_t kMaxSlicesPerVm = 128;

[[nodiscard]] tl::expected<Vm, ServiceError> deploy_vm(ComputeServiceHandler& handler, std::string_view name,
                                                       std::uint32_t slice_count, std::string_view secret,
                                                       std::string_view image,
                                                       const std::vector<std::string>& ssh_keys);

// The image a deployment uses for the requested reference (see above).
[[nodiscard]] std::string choose_image(std::string_view requested);

// What `deploy_vm` hands its background task.
struct DeployTask {
  std::string sid;
  std::string image;
  std::string secret;
  std::string name;                    // trimmed; the guest's host name
  std::vector<std::string> slice_ids;  // in chosen order
  std::shared_ptr<wexo::CloudDomain> store;
  std::shared_ptr<HypervisorDriver> driver;
  std::uint64_t memory_mb = 0;
  std::uint64_t disk_gb = 0;
  std::uint32_t vcpus = 0;
  std::uint32_t slice_count = 0;
  GuestSettings guest;  // the handler's
};

// Runs the whole task on the calling thread (blocking for the driver and the
// guest commands).
void deploy_vm_background(DeployTask task);

}  // namespace vorn_compute_server::cloud
