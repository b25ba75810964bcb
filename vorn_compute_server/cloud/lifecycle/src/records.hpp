// Shared pieces of the life-cycle code: one locked read-modify-write of a VM
// record, the capitalised state names of log lines, and slice releases.
//
// Thread-safety: every function may be called from any thread at once.
#pragma once

#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/service_error.hpp>
#include <wexo/db/error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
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
  [[nodiscard]] bool record_gone() const;
};

// The read failed because the record does not exist.
[[nodiscard]] bool record_gone(const wexo::DbLoadError& error);

// Whether the record of VM `sid` is gone altogether; a record that cannot
// be read is neither gone nor there (`unreadable` gets the error's text).
[[nodiscard]] bool record_gone(const wexo::CloudDomain& store, std::string_view sid,
                               std::optional<std::string>* unreadable = nullptr);

// Reads VM `sid` with its secret, applies `change` and saves the whole
// record, all under the VM's record lock. `change` must only edit the record.
[[nodiscard]] VmWrite write_vm(wexo::CloudDomain& store, std::string_view sid, const std::function<void(Vm&)>& change);

// `write_vm` when `when` holds for the record as read; `stale` otherwise
// (nothing written). `saved`, when given, runs once the record was saved,
// still under the record lock: what it changes is seen by every reader of
// the record together with the write.
[[nodiscard]] VmWrite write_vm_if(wexo::CloudDomain& store, std::string_view sid,
                                  const std::function<bool(const Vm&)>& when, const std::function<void(Vm&)>& change,
                                  const std::function<void()>& saved = {});

// `write_vm` of the end of job `job_id`: applied and saved only while the
// record still names that job, so that the end of an older job never
// overwrites the operation that followed it; `stale` otherwise.
[[nodiscard]] VmWrite write_job_end(wexo::CloudDomain& store, std::string_view sid, std::int64_t job_id,
                                    const std::function<void(Vm&)>& change);

// WARN "<who>: VM <sid> now names job <job or 'none'>, the end of job <id>
// is not stored".
void warn_job_superseded(std::string_view who, std::string_view sid, std::int64_t job_id, const Vm& now);

// INFO "<who>: VM <sid> is <State> now; its outcome is not stored": a
// background step found the record changed by a newer request or marked by
// a deletion, which it must not overwrite.
void note_outcome_not_stored(std::string_view who, std::string_view sid, const Vm& now);

// The daemon-log lines of `lines`, appended to VM `sid`'s log in one write
// of the caller's own, which left the log `total` lines long.
void note_log_lines(std::string_view sid, const std::vector<std::string>& lines, std::size_t total);

// Whether `state` is one that a creation or a power request stores until
// its work ends: provisioning, starting, stopping, restarting.
[[nodiscard]] bool in_transition(VmState state) noexcept;

// "Provisioning", "Running", ... as log lines name the states.
[[nodiscard]] std::string_view state_title(VmState state) noexcept;

// Sets a slice free: status free, no VM, `updated_at` now.
void mark_free(Slice& slice);

// The node's one lock of slice bindings. Slice choice holds it until the
// chosen slices are bound; every binding and every release of a slice is one
// compare-and-set (read, check, write) under it, so that a release never
// frees a slice that another VM took meanwhile. Takes no other lock; the
// holder may take a record lock (never the other way round).
[[nodiscard]] std::unique_lock<std::mutex> hold_slice_bindings();

// Free slices, lowest index first (equal indices keep the listing order).
// The caller holds `hold_slice_bindings` until it has bound what it chose.
[[nodiscard]] std::vector<Slice> free_slices_by_index(const wexo::CloudDomain& store);

// Binds the slices `slice_ids` to VM `sid` (in use, `vm_sid`, `updated_at`),
// each only while it is still free; the caller holds `hold_slice_bindings`.
// A slice that cannot be read or saved, or that is no longer free, fails the
// whole assignment: the slices bound here are set free again and the error is
// the store error's text (or "slice <id> is no longer free").
[[nodiscard]] tl::expected<void, std::string> bind_free_slices(wexo::CloudDomain& store,
                                                               const std::vector<std::string>& slice_ids,
                                                               const std::string& sid);

// What one release of a slice did.
enum class SliceRelease { Freed, NotBound, Failed };

// Sets slice `id` free when it is bound to VM `vm_key` (and, with
// `in_use_only`, in use), as one compare-and-set under
// `hold_slice_bindings`, which it takes; `error` gets the store error's text
// of a failed read or save.
[[nodiscard]] SliceRelease free_slice_if_bound(wexo::CloudDomain& store, const std::string& id,
                                               const std::string& vm_key, bool in_use_only,
                                               std::string* error = nullptr);

// A VM never runs without its slices: for a start of VM `vm` that has no
// slice in use (start-up freed them while it was stopped), binds again as
// many free slices as its deployment did (its vCPU count, at least one), the
// lowest indices first; the ids bound (none when the VM has a slice in use).
// The caller holds `hold_slice_bindings` and then the VM's record lock, so
// that no deletion marks the record between its decision and this binding,
// and names the first in the record (`slice_sid`). A VM with a slice in use
// that can be read binds nothing; otherwise a listing or a read of a slice
// that fails (it may be one of the VM's) is `Internal` with the store
// error's text, never taken for "no slice bound". `InvalidInput` "Requested <n> slices but
// only <m> free" when too few are free (nothing bound), `Internal` with the
// store error's text when a binding fails.
[[nodiscard]] tl::expected<std::vector<std::string>, ServiceError> bind_slices_for_start(wexo::CloudDomain& store,
                                                                                         const Vm& vm);

// Sets free again the slices of `ids` still bound to VM `sid`; the caller
// holds `hold_slice_bindings`. Failures are passed over.
void unbind_slices(wexo::CloudDomain& store, const std::vector<std::string>& ids, const std::string& sid);

// The ids of the slices bound to VM `vm_key` (whatever their status; with
// `in_use_only`, only those in use), in listing order.
[[nodiscard]] std::vector<std::string> slices_bound_to(const wexo::CloudDomain& store, const std::string& vm_key,
                                                       bool in_use_only = false);

// In-process creations of VMs (a deployment's task, or its submission of a
// job until the record names the job). While one runs, the VM it may still
// make will use the record's slices: a deletion then only marks the record
// deleted (state `deleted`), and the creation, when it ends, removes what it
// made, frees the slices and drops the record.
class CreationInFlight {
 public:
  CreationInFlight() = default;
  explicit CreationInFlight(std::string sid);
  CreationInFlight(CreationInFlight&& other) noexcept;
  CreationInFlight& operator=(CreationInFlight&&) = delete;
  CreationInFlight(const CreationInFlight&) = delete;
  CreationInFlight& operator=(const CreationInFlight&) = delete;
  ~CreationInFlight();

  // Ends the creation under the VM's record lock (which the caller must not
  // hold): whether its record is now marked deleted.
  [[nodiscard]] bool end(const wexo::CloudDomain& store);
  // Ends the creation while the caller holds the VM's record lock: in the
  // write that stores the VM's id, so that no reader finds the record naming
  // its VM while its creation still counts as under way.
  void end_held();

 private:
  std::string sid_;
};

// The start of the creation of VM `sid`, whose record was just saved: under
// the VM's record lock, which a deletion takes to mark the record, the
// record is read, the creation registered (`CreationInFlight`) and the
// slices `slice_ids` bound (`bind_free_slices`; the caller holds
// `hold_slice_bindings`). So a deletion either marked the record before:
// nothing is registered or bound, and the error is "VM <sid> was deleted
// before its creation began" (that deletion, which found no creation,
// drops the record); or it marks it after, finds the creation under way
// and leaves the rest to it. A binding that fails binds nothing and the
// record is deleted (its error: the store's text, or "slice <id> is no
// longer free"); a record that cannot be read is the store's text.
[[nodiscard]] tl::expected<CreationInFlight, std::string> begin_creation(wexo::CloudDomain& store,
                                                                         const std::string& sid,
                                                                         const std::vector<std::string>& slice_ids);

// Whether a creation of VM `sid` runs in this process. Asked under the VM's
// record lock, which `CreationInFlight::end` also takes.
[[nodiscard]] bool creation_in_flight(std::string_view sid);

// Why nothing but the deletion or the creation under way may act on VM
// `vm` (its id `key`): `InvalidInput` "VM is being deleted" once a deletion
// marked it, "VM is being created" while its creation may still make its VM
// (provisioning without hypervisor id: its task or deploy job; or, when
// `locked`, a creation of it running in this process). None otherwise.
// `locked`: `vm` was read under the VM's record lock. Only there do the
// record and the creations in flight agree: the write that stores a
// creation's VM id ends the creation before it lets the lock go, while a
// record read without the lock may already name that VM.
[[nodiscard]] std::optional<ServiceError> refusal_while_created_or_deleted(const Vm& vm, std::string_view key,
                                                                           bool locked);

// A creation of VM `sid` that the driver refused before any VM manager was
// asked: it made nothing, so there is nothing of it to look for. Known for
// the life of this process only.
void note_made_nothing(std::string_view sid);
[[nodiscard]] bool made_nothing(std::string_view sid);
// The record of VM `sid` is gone: nothing more is known of it.
void forget_made_nothing(std::string_view sid);

// The rules of every change of a VM's stored state, applied by
// `change_state` inside a record write (under the VM's record lock):
//  - a deletion's mark (state deleted) is never replaced;
//  - work done for a request (a job's end, a task's end, a settling) names
//    the number of that request (`Vm::request` as the request stored it)
//    and stores nothing once the record holds a later one: the state of a
//    request accepted after it is that request, and stays until its own
//    work ends (whether that work's job is named in the record yet or not);
//  - `expect` (when set) is the state the record must still hold;
//  - `job` (when set) is the job whose end this is: the record must name it;
//  - an accepted request (`Accept`) takes the next request number with its
//    state, so that every earlier request's work stores nothing over it.
struct StateRule {
  enum class Kind { Outcome, Accept, Deletion };
  Kind kind = Kind::Outcome;
  std::optional<std::uint64_t> request{};
  std::optional<VmState> expect{};
  std::optional<std::int64_t> job{};
  // Also when the record holds a later request, as long as it holds
  // `expect`: the outcome of an operation answers every later request of
  // its own kind (a stop behind a running stop queues nothing).
  bool answers_same_kind = false;
};

// Whether `rule` lets a write store a state over `vm` as stored.
[[nodiscard]] bool state_change_allowed(const Vm& vm, const StateRule& rule);

// The one writer of `Vm::state`: stores `next` (and `updated_at`) when
// `state_change_allowed`, taking the next request number for an accepted
// request; whether it did.
bool change_state(Vm& vm, VmState next, const StateRule& rule);

// Whether the record holds the state of a power request whose work has not
// begun: a request accepted after the job it names (or after the last one it
// named) and no job of its own. `after` is the number of the request whose
// work just ended.
[[nodiscard]] bool request_waits(const Vm& vm, std::uint64_t after);

// A power request of VM `sid` on its way from its acceptance to its VM's
// queue (held from before its state is stored until its task is queued):
// meanwhile no other work takes its state for one that no task of this
// process carries. Only a request accepted by a daemon that ended is left
// for `request_waits` to find.
class RequestQueuing {
 public:
  explicit RequestQueuing(std::string sid);
  RequestQueuing(const RequestQueuing&) = delete;
  RequestQueuing& operator=(const RequestQueuing&) = delete;
  ~RequestQueuing();

 private:
  std::string sid_;
};
[[nodiscard]] bool request_being_queued(std::string_view sid);

// VMs whose records start-up has still to settle, each in its own queue
// (reconcile.hpp): power requests of such a VM are refused ("VM is being
// settled") rather than made to wait, and so are deletions while the
// settling waits for another process that holds the VM (`settling_held`);
// otherwise a deletion follows the settling. Known for the life of this
// process only.
void mark_being_settled(std::string_view sid);
void mark_settling_held(std::string_view sid, bool held);
void mark_settled(std::string_view sid);
[[nodiscard]] bool being_settled(std::string_view sid);
[[nodiscard]] bool settling_held(std::string_view sid);

// WARN "<operation>: vorn_proc job.create for VM <sid> was not answered in
// time; found its job <id> (<job name>) by name".
void log_job_found_by_name(std::string_view operation, std::string_view sid, std::int64_t job_id,
                           std::string_view job_name);

// Whether the process-manager socket is there (its metadata can be read,
// whatever kind of file it is); asked anew before every operation.
[[nodiscard]] bool proc_socket_present(const std::string& path);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
