// Shared pieces of the life-cycle code: one locked read-modify-write of a VM
// record, the capitalised state names of log lines, and slice releases.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <wexo/db/error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud::lifecycle_detail {

// The outcome of `write_vm`: the record as changed (or the read error), and
// the save error when the save failed after a good read.
struct VmWrite {
  tl::expected<Vm, wexo::DbLoadError> record;
  std::optional<std::string> save_error;
  // Nothing was written: the record names another job than the writer's, or
  // none (`write_job_end`).
  bool stale = false;
  [[nodiscard]] bool saved() const { return record && !save_error && !stale; }
  // The read failed because the record no longer exists.
  [[nodiscard]] bool gone() const;
};

// The read failed because the record does not exist.
[[nodiscard]] bool is_not_found(const wexo::DbLoadError& error);

// Reads VM `sid` with its secret, applies `change` and saves the whole
// record, all under the VM's record lock. `change` must only edit the record.
[[nodiscard]] VmWrite write_vm(wexo::CloudDomain& store, std::string_view sid, const std::function<void(Vm&)>& change);

// `write_vm` of the end of job `job_id`: applied and saved only while the
// record still names that job, so that the end of an older job never
// overwrites the operation that followed it; `stale` otherwise.
[[nodiscard]] VmWrite write_job_end(wexo::CloudDomain& store, std::string_view sid, std::int64_t job_id,
                                    const std::function<void(Vm&)>& change);

// WARN "<who>: VM <sid> now names job <job or 'none'>, the end of job <id>
// is not stored".
void warn_job_superseded(std::string_view who, std::string_view sid, std::int64_t job_id, const Vm& now);

// The daemon-log lines of `lines`, appended to VM `sid`'s log in one write
// of the caller's own, which left the log `total` lines long.
void note_log_lines(std::string_view sid, const std::vector<std::string>& lines, std::size_t total);

// "Provisioning", "Running", ... as log lines name the states.
[[nodiscard]] std::string_view state_title(VmState state) noexcept;

// Sets a slice free: status free, no VM, `updated_at` now.
void mark_free(Slice& slice);

// Binds the slices `slice_ids` to VM `sid` (in use, `vm_sid`, `updated_at`).
// A slice that cannot be read or saved fails the whole assignment: every
// listed slice is set free again, the VM record is deleted, and the error is
// the store error's text.
[[nodiscard]] tl::expected<void, std::string> assign_slices(wexo::CloudDomain& store,
                                                            const std::vector<std::string>& slice_ids,
                                                            const std::string& sid);

// WARN "<operation>: vorn_proc job.create for VM <sid> was not answered in
// time; found its job <id> (<job name>) by name".
void log_job_found_by_name(std::string_view operation, std::string_view sid, std::int64_t job_id,
                           std::string_view job_name);

// Whether the process-manager socket is there (its metadata can be read,
// whatever kind of file it is); asked anew before every operation.
[[nodiscard]] bool proc_socket_present(const std::string& path);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
