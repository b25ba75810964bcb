// The progress log kept inside each VM record, and the two methods that show
// it as deployment logs.
//
// `vm_log`, `vm_log_start` and `vm_log_error` never fail towards their
// caller: a VM that cannot be read or saved leaves the stored record as it
// was and produces only an ERROR line in the daemon log (target
// `vorn_compute_server::cloud::server::rpc`). Each is one serialised
// read-modify-write under the VM's record lock (see vm_access.hpp), so the
// caller must not hold that VM's record lock itself.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_compute_server/cloud/model.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

// Appends `line` as its entry (`vm_log_entry`: escaped, one line; the log
// keeps its newest 500 lines) and, when given, sets `log_status` to
// `status`; `updated_at` becomes now.
void vm_log(wexo::CloudDomain& store, std::string_view sid, std::string line,
            std::optional<std::string> status = std::nullopt);
// `vm_log` of each line in turn, as one write of the record.
void vm_log(wexo::CloudDomain& store, std::string_view sid, std::vector<std::string> lines);

// Opens a section for a new operation: "---" when the log holds lines, then
// `line`; `log_status` becomes "running" and `updated_at` now.
void vm_log_start(wexo::CloudDomain& store, std::string_view sid, std::string line);

// `vm_log` of "ERROR: <message>" with the status "failed".
void vm_log_error(wexo::CloudDomain& store, std::string_view sid, std::string_view message);

// "Hypervisor VM <hid> no longer exists. Delete this VM and deploy a new one."
[[nodiscard]] std::string lost_vm_message(std::string_view hid);

// A request found that hypervisor VM `hid`, which VM `sid`'s record (its own
// id text) names, does not exist: a working driver said so
// (`HypervisorDriver::says_not_there`; an operator removed it with the
// VM-manager tool, say). The one writer of a lost VM, for every request that
// finds one (start, restart, exec, console). The record follows at once, so
// that a start (answered that the VM no longer exists) or a deletion can
// follow: a record that says running or stopped and still names `hid`
// becomes `error` under its record lock, its log gets "ERROR: " and
// `lost_vm_message` (status "failed"), and WARN "<who>: hypervisor VM <hid>
// of VM <sid> no longer exists; its record now says error". A record in any
// other state (work under way, a deletion's mark) is its work's to settle.
// Its slices stay bound until the deletion.
void settle_lost_vm(wexo::CloudDomain& store, std::string_view sid, const std::string& hid, std::string_view who);

// The daemon-log line that `vm_log_start` (`opens_section`) or `vm_log`
// writes once `line` is saved (it shows the entry as stored), for a caller
// that saved several lines in one write of its own; `total` is the number of
// lines in the log after `line`.
void note_vm_log_line(std::string_view sid, std::string_view line, std::size_t total, bool opens_section);

// `log_status` when present; otherwise "running" (provisioning, starting,
// stopping, restarting), "failed" (error) or "completed" (any other state).
[[nodiscard]] std::string deployment_status_text(const Vm& vm);

// `computeservice.get_deployment_logs`: the log of VM `deployment_id`.
// Error: `NotFound` "VM not found: <store error text>".
[[nodiscard]] tl::expected<DeploymentLog, ServiceError> get_deployment_logs(ComputeServiceHandler& handler,
                                                                            std::string_view deployment_id);

// `computeservice.list_deployments`: the logs of every readable VM whose log
// has lines, newest `updated_at` first (ties keep the listing order).
[[nodiscard]] std::vector<DeploymentLog> list_deployments(ComputeServiceHandler& handler);

}  // namespace vorn_compute_server::cloud
