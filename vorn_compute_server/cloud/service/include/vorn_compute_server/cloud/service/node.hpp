// Node registration and slices: `computeservice.node_register`,
// `node_status`, `list_slices` and `get_slice`.
//
// `node_register` measures the host once (memory from the handler's meminfo
// file, disk from `df`, host name from the hostname file or `hostname`),
// stores the one `ComputeNode` of this daemon and divides the host into equal
// free `Slice` records; later calls return the stored node unchanged.
// Registrations are serialised by the handler's registration lock, so two
// overlapping calls store one node. A slice size of 0 is refused with an
// `Internal` error naming `VORN_COMPUTE_SLICE_SIZE_GB` before anything is
// measured or stored. Measurement and store failures are `Internal` with
// their texts; what was stored before a failure stays (no roll-back).
//
// The programs run through the process runner with a time limit, on the
// calling thread.
//
// Errors of the readers: `node_status` without a node is `NotFound` "No node
// registered yet. Call node_register first."; load failures are `NotFound`
// with the store error's text. `list_slices` skips slices that do not load.
//
// Thread-safety: any number of calls at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_compute_server/cloud/model.hpp>

#include <tl/expected.hpp>

#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

[[nodiscard]] tl::expected<ComputeNode, ServiceError> node_register(ComputeServiceHandler& handler);
[[nodiscard]] tl::expected<ComputeNode, ServiceError> node_status(ComputeServiceHandler& handler);
[[nodiscard]] std::vector<Slice> list_slices(ComputeServiceHandler& handler);
[[nodiscard]] tl::expected<Slice, ServiceError> get_slice(ComputeServiceHandler& handler, std::string_view sid);

}  // namespace vorn_compute_server::cloud
