// The in-process creation of a deployment's VM, shared by `deploy_vm` and
// `deploy_vm_background` (deploy.hpp).
#pragma once

#include "records.hpp"

#include <vorn_compute_server/cloud/lifecycle/deploy.hpp>

namespace vorn_compute_server::cloud::lifecycle_detail {

// Makes and starts the VM of `task`, whose creation `flight` marks, then
// runs the steps after its start (`after_vm_up`, post_start.hpp). A record
// that a deletion marked, or that is gone, gets no VM: its slices go back.
// A creation that fails gives its slices back once no VM of it is left.
// Blocks on the image pull, the driver and the guest; any thread.
void run_deployment(DeployTask task, CreationInFlight flight);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
