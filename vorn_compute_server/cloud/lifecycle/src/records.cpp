/*
 * Reads, checks and rewrites stored VM and slice records, and keeps process-wide marks of the work
 * under way on each VM. VM updates go through one routine that takes the VM's record lock, rereads
 * the record, tests a condition and only then changes and saves it. Slices are bound to a VM all
 * or nothing, and what was already bound is undone when a later one fails. The in-memory marks
 * (creations, queued requests, settling) sit in static tables with a mutex each, so they do not
 * survive a restart. The state rules decide whether a late outcome may still touch a VM that has
 * moved on.
 */
#include "records.hpp"

#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <wexo/db/store.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace vorn_compute_server::cloud::lifecycle_detail {

// Only a NotFound from the database counts as gone. An error without a database error behind it
// gives false, so a record that merely failed to load is not taken for a deleted one.
bool record_gone(const wexo::DbLoadError& error) {
  const auto* db = error.db_error();
  return db != nullptr && db->kind() == wexo::DbError::Kind::NotFound;
}

// The test of record comes first because error() may be read only when there is no value. The
// qualified name is needed since the member hides the free function.
bool VmWrite::record_gone() const { return !record && lifecycle_detail::record_gone(record.error()); }

// False covers both a record that is there and one that could not be read. A caller that must tell
// them apart passes unreadable, which is written only in the second case and otherwise left as it
// was.
bool record_gone(const wexo::CloudDomain& store, std::string_view sid, std::optional<std::string>* unreadable) {
  auto vm = get_vm_internal(store, sid);
  if (vm) return false;
  if (record_gone(vm.error())) return true;
  if (unreadable != nullptr) *unreadable = vm.error().display();
  return false;
}

namespace {

// Read, test, change and save all happen under the VM's record lock, so the condition is judged on
// the same record that gets written. The result has four shapes: record holds the load error,
// stale is set and nothing changed, save_error is set while record holds the changed but unsaved
// copy, or all is stored.
VmWrite write_vm_when(wexo::CloudDomain& store, std::string_view sid, const std::function<bool(const Vm&)>& when,
                      const std::function<void(Vm&)>& change, const std::function<void()>& saved = {}) {
  auto lock = lock_vm_record(sid);
  VmWrite out{get_vm_internal(store, sid), std::nullopt};
  if (!out.record) return out;
  if (!when(*out.record)) {
    out.stale = true;
    return out;
  }
  change(*out.record);
  if (auto stored = wexo::db_set_vm(store, *out.record); !stored) {
    out.save_error = stored.error().display();
  } else if (saved) {
    // Runs with the record lock still held and only after a successful store, so the callback must
    // not wait on anything that needs this VM's lock.
    saved();
  }
  return out;
}

}  // namespace

VmWrite write_vm_if(wexo::CloudDomain& store, std::string_view sid, const std::function<bool(const Vm&)>& when,
                    const std::function<void(Vm&)>& change, const std::function<void()>& saved) {
  return write_vm_when(store, sid, when, change, saved);
}

VmWrite write_vm(wexo::CloudDomain& store, std::string_view sid, const std::function<void(Vm&)>& change) {
  return write_vm_when(
      store, sid, [](const Vm&) { return true; }, change);
}

// The end of a job is stored only while the VM still names that job. The record keeps the id as
// text, hence the conversion; a VM that names no job, or a newer one, comes back as stale.
VmWrite write_job_end(wexo::CloudDomain& store, std::string_view sid, std::int64_t job_id,
                      const std::function<void(Vm&)>& change) {
  const std::string job = std::to_string(job_id);
  return write_vm_when(
      store, sid, [&](const Vm& vm) { return vm.job_id == job; }, change);
}

void warn_job_superseded(std::string_view who, std::string_view sid, std::int64_t job_id, const Vm& now) {
  vorn_common::log::warn(kRpcLogTarget, "{}: VM {} now names job {}, the end of job {} is not stored", who, sid,
                         now.job_id.value_or("none"), job_id);
}

void note_outcome_not_stored(std::string_view who, std::string_view sid, const Vm& now) {
  vorn_common::log::info(kRpcLogTarget, "{}: VM {} is {} now; its outcome is not stored", who, sid,
                         state_title(now.state));
}

// The lines are the tail of a log of total lines, and each gets its own number in it. With 3 lines
// and a total of 10, after runs 2, 1, 0 and the numbers are 8, 9, 10. A total smaller than the
// batch cannot wrap below zero: those lines are numbered 1.
void note_log_lines(std::string_view sid, const std::vector<std::string>& lines, std::size_t total) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t after = lines.size() - 1 - i;
    note_vm_log_line(sid, lines[i], total > after ? total - after : 1, false);
  }
}

// A state added to VmState falls under default and counts as settled until it is listed here.
bool in_transition(VmState state) noexcept {
  switch (state) {
    case VmState::Provisioning:
    case VmState::Starting:
    case VmState::Stopping:
    case VmState::Restarting: return true;
    default: return false;
  }
}

std::string_view state_title(VmState state) noexcept {
  switch (state) {
    case VmState::Provisioning: return "Provisioning";
    case VmState::Stopped: return "Stopped";
    case VmState::Starting: return "Starting";
    case VmState::Running: return "Running";
    case VmState::Stopping: return "Stopping";
    case VmState::Restarting: return "Restarting";
    case VmState::Error: return "Error";
    // Leaves the switch instead of returning, so a value outside the enumerators gets a title too
    // and every path returns.
    case VmState::Deleted: break;
  }
  return "Deleted";
}

// Changes only the copy in memory; the caller has to store it.
void mark_free(Slice& slice) {
  slice.status = SliceStatus::Free;
  slice.vm_sid.reset();
  slice.updated_at = now_secs();
}

// One lock for the slice bindings of all VMs. Keep the returned lock in a named variable, as a
// discarded one unlocks at once. The mutex is not recursive: free_slice_if_bound takes it itself
// and must not be called by a thread that already holds it.
std::unique_lock<std::mutex> hold_slice_bindings() {
  static std::mutex bindings;
  return std::unique_lock(bindings);
}

// Slices that cannot be read are left out, and slices with equal indexes keep their listing order.
std::vector<Slice> free_slices_by_index(const wexo::CloudDomain& store) {
  std::vector<Slice> out;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (slice && slice->status == SliceStatus::Free) out.push_back(std::move(*slice));
  }
  std::stable_sort(out.begin(), out.end(), [](const Slice& a, const Slice& b) { return a.index < b.index; });
  return out;
}

// Each slice is reread and skipped unless it still names sid, so undoing cannot free a slice that
// now belongs to another VM. It is best effort: a failed read or write does not stop the rest.
void unbind_slices(wexo::CloudDomain& store, const std::vector<std::string>& ids, const std::string& sid) {
  for (const auto& id : ids) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice || slice->vm_sid != sid) continue;
    mark_free(*slice);
    (void)wexo::db_set_slice(store, *slice);
  }
}

// Binds every slice or reports an error after undoing its own bindings. It takes no lock itself,
// although the check and the write are separate store calls. An id listed twice fails the request,
// since the second pass finds it InUse.
tl::expected<void, std::string> bind_free_slices(wexo::CloudDomain& store, const std::vector<std::string>& slice_ids,
                                                 const std::string& sid) {
  // A slice that cannot be read now cannot be trusted to be free either:
  // fail the whole request rather than hand out fewer slices.
  std::vector<std::string> bound;
  for (const auto& id : slice_ids) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice) {
      unbind_slices(store, bound, sid);
      return tl::make_unexpected(slice.error().display());
    }
    // A slice marked Free that still names a VM is refused as well.
    if (slice->status != SliceStatus::Free || slice->vm_sid) {
      unbind_slices(store, bound, sid);
      return tl::make_unexpected(fmt::format("slice {} is no longer free", id));
    }
    slice->status = SliceStatus::InUse;
    slice->vm_sid = sid;
    slice->updated_at = now_secs();
    if (auto written = wexo::db_set_slice(store, *slice); !written) {
      unbind_slices(store, bound, sid);
      // This id is not in bound yet, so it is undone separately in case the write took effect
      // despite the error. If it did not, the slice does not name sid and is skipped.
      unbind_slices(store, {id}, sid);
      return tl::make_unexpected(written.error().display());
    }
    bound.push_back(id);
  }
  return {};
}

// Ownership is checked again under the bindings lock, so a slice rebound meanwhile yields NotBound
// and stays untouched. error is filled only for Failed.
SliceRelease free_slice_if_bound(wexo::CloudDomain& store, const std::string& id, const std::string& vm_key,
                                 bool in_use_only, std::string* error) {
  auto bindings = hold_slice_bindings();
  auto slice = wexo::db_get_slice(store, id);
  if (!slice) {
    if (error != nullptr) *error = slice.error().display();
    return SliceRelease::Failed;
  }
  if (slice->vm_sid != vm_key || (in_use_only && slice->status != SliceStatus::InUse)) return SliceRelease::NotBound;
  mark_free(*slice);
  if (auto saved = wexo::db_set_slice(store, *slice); !saved) {
    if (error != nullptr) *error = saved.error().display();
    return SliceRelease::Failed;
  }
  return SliceRelease::Freed;
}

// Returns the ids bound by this call. An empty list is a success too: the VM already holds a slice
// in use, so there is nothing for the caller to undo if the start fails.
tl::expected<std::vector<std::string>, ServiceError> bind_slices_for_start(wexo::CloudDomain& store, const Vm& vm) {
  const std::string sid = wexo::sid_display(vm.sid);
  auto ids = wexo::db_try_list_slice(store);
  if (!ids) return tl::make_unexpected(ServiceError::internal(ids.error().display()));
  std::vector<Slice> free;
  std::optional<std::string> unread;
  for (const auto& id : *ids) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice) {
      // Removed since the listing: no slice. Any other failure: it may be
      // one of the VM's own.
      if (!record_gone(slice.error()) && !unread) unread = slice.error().display();
      continue;
    }
    if (slice->vm_sid == sid && slice->status == SliceStatus::InUse) return std::vector<std::string>{};
    if (slice->status == SliceStatus::Free) free.push_back(std::move(*slice));
  }
  // Judged only after the whole listing, because a later slice may prove that the VM is already
  // bound, which makes the unreadable one irrelevant.
  if (unread) return tl::make_unexpected(ServiceError::internal(*unread));
  std::stable_sort(free.begin(), free.end(), [](const Slice& a, const Slice& b) { return a.index < b.index; });
  // A cpu_count of 0 still asks for one slice. With 2 wanted and free indexes 4, 1 and 3, the
  // slices at 1 and 3 are chosen.
  const std::size_t wanted = std::max<std::uint32_t>(vm.config.cpu_count, 1);
  if (free.size() < wanted) {
    return tl::make_unexpected(
        ServiceError::invalid_input(fmt::format("Requested {} slices but only {} free", wanted, free.size())));
  }
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < wanted; ++i) chosen.push_back(wexo::sid_display(free[i].sid));
  if (auto bound = bind_free_slices(store, chosen, sid); !bound) {
    return tl::make_unexpected(ServiceError::internal(bound.error()));
  }
  return chosen;
}

std::vector<std::string> slices_bound_to(const wexo::CloudDomain& store, const std::string& vm_key, bool in_use_only) {
  std::vector<std::string> out;
  for (const auto& id : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, id);
    if (!slice || slice->vm_sid != vm_key) continue;
    if (in_use_only && slice->status != SliceStatus::InUse) continue;
    out.push_back(wexo::sid_display(slice->sid));
  }
  return out;
}

namespace {

// Marks are not counted: inserting a sid twice and erasing it once leaves it unmarked. The
// transparent comparator allows lookups by string_view without building a string.
struct SidSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> sids;
  void insert(std::string_view sid) {
    std::lock_guard guard(mutex);
    sids.emplace(sid);
  }
  void erase(std::string_view sid) {
    std::lock_guard guard(mutex);
    if (auto it = sids.find(sid); it != sids.end()) sids.erase(it);
  }
  bool contains(std::string_view sid) {
    std::lock_guard guard(mutex);
    return sids.find(sid) != sids.end();
  }
};

// Counted, so that a creation that follows a submission of the same VM
// (which hands its mark over) never ends the other's early.
struct SidCounts {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> counts;
};

SidCounts& creations() {
  static SidCounts table;
  return table;
}

SidSet& made_nothing_table() {
  static SidSet table;
  return table;
}

SidSet& being_settled_table() {
  static SidSet table;
  return table;
}

SidSet& settling_held_table() {
  static SidSet table;
  return table;
}

// Two marks on one VM drop to 1 and the entry stays; the next end reaches 0 and removes it.
// Presence in the map therefore means that a creation is running.
void creation_ended(std::string_view sid) {
  auto& table = creations();
  std::lock_guard guard(table.mutex);
  if (auto it = table.counts.find(sid); it != table.counts.end() && --it->second <= 0) table.counts.erase(it);
}

}  // namespace

CreationInFlight::CreationInFlight(std::string sid) : sid_(std::move(sid)) {
  // Counts under sid_, as the parameter has already been moved from.
  auto& table = creations();
  std::lock_guard guard(table.mutex);
  ++table.counts[sid_];
}

CreationInFlight::CreationInFlight(CreationInFlight&& other) noexcept : sid_(std::move(other.sid_)) {
  // An empty sid_ means the mark was handed over or ended. A moved-from string has no guaranteed
  // content, so without this clear the old object could end the mark as well.
  other.sid_.clear();
}

CreationInFlight::~CreationInFlight() {
  if (!sid_.empty()) creation_ended(sid_);
}

// Ends the mark without taking the record lock, unlike end(). A second call, or the destructor
// afterwards, does nothing.
void CreationInFlight::end_held() {
  if (sid_.empty()) return;
  creation_ended(sid_);
  sid_.clear();
}

// Dropping the mark and reading the state happen under one hold of the record lock, so a deletion
// made under that lock is either seen here or comes after the mark is gone. True means the VM was
// marked Deleted meanwhile; a missing or unreadable record gives false.
bool CreationInFlight::end(const wexo::CloudDomain& store) {
  if (sid_.empty()) return false;
  auto lock = lock_vm_record(sid_);
  creation_ended(sid_);
  const std::string sid = std::move(sid_);
  sid_.clear();
  auto vm = get_vm_internal(store, sid);
  return vm && vm->state == VmState::Deleted;
}

// On success the caller owns the mark, and the creation counts as running until that object ends
// it. A deleted, missing or unreadable VM returns early with its record untouched; only a failed
// binding goes on to delete the record.
tl::expected<CreationInFlight, std::string> begin_creation(wexo::CloudDomain& store, const std::string& sid,
                                                           const std::vector<std::string>& slice_ids) {
  std::string failure;
  {
    auto lock = lock_vm_record(sid);
    auto vm = get_vm_internal(store, sid);
    if ((vm && vm->state == VmState::Deleted) || (!vm && record_gone(vm.error()))) {
      return tl::make_unexpected(fmt::format("VM {} was deleted before its creation began", sid));
    }
    if (!vm) return tl::make_unexpected(vm.error().display());
    // Set before any slice is bound and while the record lock is held. If binding fails, the mark
    // is dropped at the end of this block, before the lock is released.
    CreationInFlight flight(sid);
    auto bound = bind_free_slices(store, slice_ids, sid);
    if (bound) return tl::expected<CreationInFlight, std::string>(std::move(flight));
    failure = std::move(bound.error());
  }
  // Nothing is bound: the record goes, as the deployment fails.
  {
    auto lock = lock_vm_record(sid);
    (void)wexo::db_delete_vm(store, sid);
  }
  return tl::make_unexpected(std::move(failure));
}

bool creation_in_flight(std::string_view sid) {
  auto& table = creations();
  std::lock_guard guard(table.mutex);
  return table.counts.find(sid) != table.counts.end();
}

// The table of running creations is consulted only when locked is true. Without it, a VM counts as
// being created just while it is Provisioning with no hypervisor_id.
std::optional<ServiceError> refusal_while_created_or_deleted(const Vm& vm, std::string_view key, bool locked) {
  if (vm.state == VmState::Deleted) return ServiceError::invalid_input("VM is being deleted");
  if ((vm.state == VmState::Provisioning && !vm.hypervisor_id) || (locked && creation_in_flight(key))) {
    return ServiceError::invalid_input("VM is being created");
  }
  return std::nullopt;
}

void note_made_nothing(std::string_view sid) { made_nothing_table().insert(sid); }
bool made_nothing(std::string_view sid) { return made_nothing_table().contains(sid); }
void forget_made_nothing(std::string_view sid) { made_nothing_table().erase(sid); }

namespace {

struct Queuing {
  std::mutex mutex;
  // A multiset, so two requests queued for one VM each hold an entry and the VM stays marked until
  // both are done.
  std::multiset<std::string, std::less<>> sids;
};

Queuing& queuing() {
  static Queuing table;
  return table;
}

}  // namespace

RequestQueuing::RequestQueuing(std::string sid) : sid_(std::move(sid)) {
  auto& table = queuing();
  std::lock_guard guard(table.mutex);
  table.sids.insert(sid_);
}

RequestQueuing::~RequestQueuing() {
  auto& table = queuing();
  std::lock_guard guard(table.mutex);
  // Erases through the iterator to remove a single entry; erasing by key would drop those of other
  // requests for the same VM too.
  if (auto it = table.sids.find(sid_); it != table.sids.end()) table.sids.erase(it);
}

bool request_being_queued(std::string_view sid) {
  auto& table = queuing();
  std::lock_guard guard(table.mutex);
  return table.sids.find(sid) != table.sids.end();
}

// Deleted is final for every kind of rule. Beyond that only an Outcome is checked, and each field
// it sets must match the VM.
bool state_change_allowed(const Vm& vm, const StateRule& rule) {
  if (vm.state == VmState::Deleted) return false;
  if (rule.kind != StateRule::Kind::Outcome) return true;
  if (rule.job && vm.job_id != std::to_string(*rule.job)) return false;
  if (rule.expect && vm.state != *rule.expect) return false;
  // An outcome for request 4 is refused once the VM is at request 5. The exception is a rule with
  // answers_same_kind and an expected state: that state has matched by now, so the outcome answers
  // the newer request as well.
  if (rule.request && vm.request != *rule.request && !(rule.answers_same_kind && rule.expect)) return false;
  return true;
}

// Accepting a request raises the number, which makes outcomes carrying the old one stale. The VM
// is changed in memory only, and not at all when the result is false.
bool change_state(Vm& vm, VmState next, const StateRule& rule) {
  if (!state_change_allowed(vm, rule)) return false;
  if (rule.kind == StateRule::Kind::Accept) ++vm.request;
  vm.state = next;
  vm.updated_at = now_secs();
  return true;
}

// True for a request newer than after that has no job yet, on a VM with a hypervisor_id that is
// Starting, Stopping or Restarting.
bool request_waits(const Vm& vm, std::uint64_t after) {
  return vm.request > after && !vm.job_id && vm.hypervisor_id && in_transition(vm.state) &&
         vm.state != VmState::Provisioning;
}

void mark_being_settled(std::string_view sid) { being_settled_table().insert(sid); }
void mark_settling_held(std::string_view sid, bool held) {
  if (held) {
    settling_held_table().insert(sid);
  } else {
    settling_held_table().erase(sid);
  }
}
void mark_settled(std::string_view sid) {
  // The held mark goes first. The tables have separate mutexes, so between the two erases the VM
  // can be seen as being settled but not held, and not the other way round.
  settling_held_table().erase(sid);
  being_settled_table().erase(sid);
}
bool being_settled(std::string_view sid) { return being_settled_table().contains(sid); }
bool settling_held(std::string_view sid) { return settling_held_table().contains(sid); }

void log_job_found_by_name(std::string_view operation, std::string_view sid, std::int64_t job_id,
                           std::string_view job_name) {
  vorn_common::log::warn(kRpcLogTarget,
                         "{}: vorn_proc job.create for VM {} was not answered in time; found its job {} ({}) by name",
                         operation, sid, job_id, job_name);
}

// Tells only that the path can be examined, not that it is a socket or that anything listens
// there. Any stat failure, including denied access, counts as absent.
bool proc_socket_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace vorn_compute_server::cloud::lifecycle_detail
