#include "kavrik/vm/manager.hpp"

#include "kavrik/utils/atomic_write.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "log_target.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/cancel.hpp>
#include <vorn_common/debug_quote.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_common/wait_deferral.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <system_error>

namespace kavrik {
namespace {

tl::expected<void, Error> make_dirs(const std::filesystem::path& dir) {
  if (auto r = vorn_common::make_directories(dir, 0777); !r) return tl::make_unexpected(Error(IoError(r.error())));
  return {};
}

// What a failed read of a VM's "state.json" means.
enum class StateFault {
  Gone,        // no directory or no file: no VM (or one not made yet)
  Damaged,     // bytes that are no state: empty, cut short, garbage, wrong types, not a file
  Unreadable,  // the read itself failed (EIO, EACCES, the lock)
};

StateFault fault_of(const Error& e) {
  if (e.kind() == Error::Kind::Json) return StateFault::Damaged;
  const IoError* io = e.io_cause();
  if (io == nullptr) return StateFault::Unreadable;
  if (io->code == std::errc::no_such_file_or_directory) return StateFault::Gone;
  if (io->code == std::errc::is_a_directory || io->code == std::errc::illegal_byte_sequence) {
    return StateFault::Damaged;
  }
  return StateFault::Unreadable;
}

// A state whose `id` is not its directory's name: paths and processes are
// found by that member, so it would stand for another VM (or lead outside
// "vms"); the directory's own VM cannot be read from it.
Error foreign_id(const std::string& recorded) {
  return Error(IoError(std::make_error_code(std::errc::invalid_argument),
                       "its id " + vorn_common::debug_quote(recorded) + " is not its directory's name"));
}

// The cause alone, without the error kind's prefix.
std::string cause_of(const Error& e) {
  if (const IoError* io = e.io_cause()) return io->display();
  if (const JsonError* json = e.json_cause()) return json->message();
  return e.display();
}

// The VMs' ids, sorted and joined by ", " (the matches of VmAmbiguous).
std::string sorted_ids(const std::vector<const RuntimeState*>& states) {
  std::vector<std::string_view> ids;
  ids.reserve(states.size());
  for (const auto* s : states) ids.push_back(s->id);
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const auto& id : ids) {
    if (!joined.empty()) joined += ", ";
    joined += id;
  }
  return joined;
}

}  // namespace

DataPaths DataPaths::from_base(std::filesystem::path base) {
  DataPaths p;
  p.images = base / "images";
  p.vms = base / "vms";
  p.cache = base / "cache";
  p.logs = base / "logs";
  p.kernels = base / "kernels";
  p.config = base / "config.json";
  p.base = std::move(base);
  return p;
}

tl::expected<VmManager, Error> VmManager::open(ManagerSettings settings, DataPaths paths, vorn_common::FileSystem& fs) {
  // The VM directories hold the guests' trees (overlays of image content,
  // their writable layers): no other user may reach them.
  if (auto made = vorn_common::make_directories(paths.vms, 0700); !made) {
    return tl::make_unexpected(Error(IoError(made.error())));
  }
  if (::chmod(paths.vms.c_str(), 0700) != 0) return tl::make_unexpected(Error(IoError::last_os_error()));
  // Hypervisors and virtiofsd are told their sockets by this path, and other
  // processes find them by it: one spelling, whatever link led here.
  std::error_code ec;
  auto resolved = std::filesystem::canonical(paths.vms, ec);
  if (ec) return tl::make_unexpected(Error(IoError(ec)));
  paths.vms = std::move(resolved);
  RuntimeStateStore store{paths.vms, {}, {}};
  VmManager manager(std::move(settings), std::move(paths), std::move(store), fs);
  if (auto r = manager.list_vm_states(); !r) return tl::make_unexpected(std::move(r.error()));
  if (auto r = make_dirs(manager.paths_.images); !r) return tl::make_unexpected(std::move(r.error()));
  auto cache = open_image_cache(manager.paths_.images);
  if (!cache) return tl::make_unexpected(std::move(cache.error()));
  manager.image_cache_ = std::move(*cache);
  return manager;
}

std::optional<RuntimeState> VmManager::read_before(const std::string& id, const StateFileStamp& stamp) const {
  const std::lock_guard lock(read_states_->mutex);
  const auto it = read_states_->by_id.find(id);
  if (it == read_states_->by_id.end() || it->second.first != stamp) return std::nullopt;
  return it->second.second;
}

tl::expected<VmManager::Scan, Error> VmManager::scan_vm_states() const {
  Scan scan;
  // What this scan read, stamped before the read: a file replaced after
  // the stamp was taken differs from it, so the next scan reads it again.
  std::unordered_map<std::string, std::pair<StateFileStamp, RuntimeState>> read;
  std::error_code ec;
  std::filesystem::directory_iterator it(store_.vms_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return scan;
    return tl::make_unexpected(Error(IoError(ec)));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The entry's own type: a symbolic link to a directory is not a VM.
    const auto status = it->symlink_status(type_ec);
    if (type_ec || !std::filesystem::is_directory(status)) continue;
    const std::string id = vorn_common::utf8::make_valid(it->path().filename().native());
    const auto stamp = is_plain_path_component(id) ? vorn_common::file_stamp(it->path() / "state.json") : std::nullopt;
    if (auto known = stamp ? read_before(id, *stamp) : std::nullopt) {
      read.try_emplace(id, *stamp, *known);
      scan.states.push_back(std::move(*known));
      continue;
    }
    auto state = load_runtime_state(store_.vms_dir, id, *fs_);
    if (!state) {
      // A VM whose state cannot be read is not gone: its hypervisor may run.
      if (fault_of(state.error()) != StateFault::Gone) scan.damaged.emplace_back(id, std::move(state.error()));
      continue;
    }
    if (state->id != id) {
      // Never another VM's state: the VM of this directory may run.
      scan.damaged.emplace_back(id, foreign_id(state->id));
      continue;
    }
    if (stamp && vorn_common::settled(*stamp)) read.try_emplace(id, *stamp, *state);
    scan.states.push_back(std::move(*state));
  }
  // Only the VMs there now: a removed VM's state is not kept.
  const std::lock_guard lock(read_states_->mutex);
  read_states_->by_id = std::move(read);
  return scan;
}

void VmManager::merge_scan(Scan scan, bool replace) {
  if (replace) {
    store_.states.clear();
    store_.damaged.clear();
  }
  for (const auto& [id, cause] : scan.damaged) (void)mark_damaged(id, cause);
  for (auto& state : scan.states) {
    store_.damaged.erase(state.id);
    std::string id = state.id;
    store_.states.insert_or_assign(std::move(id), std::move(state));
  }
}

tl::expected<void, Error> VmManager::list_vm_states() {
  auto scan = scan_vm_states();
  if (!scan) return tl::make_unexpected(std::move(scan.error()));
  const std::lock_guard map(*map_mutex_);
  merge_scan(std::move(*scan), false);
  return {};
}

tl::expected<void, Error> VmManager::reload_vm_states() {
  // Read first, swapped in at once: a lookup meanwhile sees the old map,
  // never an empty one.
  auto scan = scan_vm_states();
  if (!scan) return tl::make_unexpected(std::move(scan.error()));
  const std::lock_guard map(*map_mutex_);
  merge_scan(std::move(*scan), true);
  return {};
}

RuntimeStateStore VmManager::store() const {
  const std::lock_guard map(*map_mutex_);
  return store_;
}

Error VmManager::mark_damaged(const std::string& id, const Error& cause) {
  const std::string file = vorn_common::utf8::make_valid((store_.vms_dir / id / "state.json").native());
  const std::string why = cause_of(cause);
  const std::string text = file + ": " + why;
  store_.states.erase(id);
  store_.damaged.insert_or_assign(id, text);
  // Once per file and cause: the map is reloaded often.
  if (reported_damage_.insert(text).second) {
    vorn_common::log::event(kVmManagerLogTarget, vorn_common::log::Level::Error, "VM state damaged, VM kept as damaged",
                            {{"file", file}, {"error", why}});
  }
  return Error(Error::Kind::VmStateDamaged, text);
}

tl::expected<RuntimeState, Error> VmManager::resolve_vm_id(VmQuery query) const {
  const std::lock_guard map(*map_mutex_);
  return resolve_held(query);
}

tl::expected<RuntimeState, Error> VmManager::resolve_held(VmQuery exact_or_not) const {
  const std::string_view query = exact_or_not.text();
  const std::string key(query);
  if (auto it = store_.states.find(key); it != store_.states.end()) return it->second;
  if (auto it = store_.damaged.find(key); it != store_.damaged.end()) {
    return tl::make_unexpected(Error(Error::Kind::VmStateDamaged, it->second));
  }
  // An id names its own VM only: a damaged VM, whose name cannot be read,
  // has an id of its own too, so it cannot be the one asked for either.
  if (exact_or_not.exact_id_only()) return tl::make_unexpected(Error::vm_not_found(key));
  for (const auto& [id, state] : store_.states) {
    if (state.name == query) return state;
  }
  std::vector<const RuntimeState*> matches;
  for (const auto& [id, state] : store_.states) {
    if (id.size() >= query.size() && std::string_view(id).substr(0, query.size()) == query) matches.push_back(&state);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return tl::make_unexpected(not_found_unless_damaged(key));
  return tl::make_unexpected(Error::vm_ambiguous(key, sorted_ids(matches)));
}

Error VmManager::not_found_unless_damaged(const std::string& query) const {
  if (store_.damaged.empty()) return Error::vm_not_found(query);
  // The first by id, so that the answer does not change from call to call.
  auto first = store_.damaged.begin();
  for (auto it = store_.damaged.begin(); it != store_.damaged.end(); ++it) {
    if (it->first < first->first) first = it;
  }
  return Error(Error::Kind::VmStateDamaged, first->second + " (its name cannot be read: it may be " + query + ")");
}

bool VmManager::known_damaged(std::string_view id) const {
  const std::lock_guard map(*map_mutex_);
  return store_.damaged.count(std::string(id)) != 0;
}

tl::expected<RuntimeState, Error> VmManager::read_fresh(const std::string& id) {
  auto fresh = load_runtime_state(store_.vms_dir, id, *fs_);
  const std::lock_guard map(*map_mutex_);
  if (!fresh) {
    switch (fault_of(fresh.error())) {
      case StateFault::Gone:
        // Removed by another process (or never finished being made).
        store_.states.erase(id);
        store_.damaged.erase(id);
        return tl::make_unexpected(Error::vm_not_found(id));
      case StateFault::Damaged: return tl::make_unexpected(mark_damaged(id, fresh.error()));
      case StateFault::Unreadable:
        // A VM known to be damaged stays so; a healthy one keeps its entry.
        if (store_.damaged.count(id) != 0) return tl::make_unexpected(mark_damaged(id, fresh.error()));
        return tl::make_unexpected(std::move(fresh.error()));
    }
  }
  if (fresh->id != id) return tl::make_unexpected(mark_damaged(id, foreign_id(fresh->id)));
  store_.damaged.erase(id);
  store_.states.insert_or_assign(id, *fresh);
  return std::move(*fresh);
}

tl::expected<RuntimeState, Error> VmManager::get(VmQuery query) {
  auto found = resolve_vm_id(query);
  std::optional<std::string> id;
  if (found) {
    id = found->id;
  } else if (found.error().kind() == Error::Kind::VmStateDamaged && known_damaged(query.text())) {
    id = std::string(query.text());  // damaged VMs match their exact id only
  } else if (found.error().kind() != Error::Kind::VmNotFound && found.error().kind() != Error::Kind::VmStateDamaged) {
    return found;
  }
  if (id) {
    auto fresh = read_fresh(*id);
    if (fresh || fresh.error().kind() != Error::Kind::VmNotFound) return fresh;
  }
  if (auto r = reload_vm_states(); !r) return tl::make_unexpected(std::move(r.error()));
  return resolve_vm_id(query);
}

tl::expected<RuntimeState, Error> VmManager::find_by_name(std::string_view name) {
  // Other processes create and remove VMs: the map is read again first.
  if (auto r = reload_vm_states(); !r) return tl::make_unexpected(std::move(r.error()));
  const std::lock_guard map(*map_mutex_);
  std::vector<const RuntimeState*> matches;
  for (const auto& [id, state] : store_.states) {
    if (state.name == name) matches.push_back(&state);
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.empty()) return tl::make_unexpected(not_found_unless_damaged(std::string(name)));
  return tl::make_unexpected(Error::vm_ambiguous(std::string(name), sorted_ids(matches)));
}

tl::expected<std::optional<DirLock>, Error> VmManager::take_vm_lock(std::string_view id, bool wait) const {
  if (!is_plain_path_component(id)) {
    return tl::make_unexpected(Error(IoError(std::make_error_code(std::errc::invalid_argument),
                                             "VM id is not a single path component: " + std::string(id))));
  }
  // The lock file is made in the VM's directory, never the directory itself:
  // a VM whose directory is gone is gone.
  const auto guarded = store_.vms_dir / std::string(id) / "vm";
  // A wait ends with the request of the calling thread: a caller that went
  // away leaves no thread waiting for another holder (who may hold the lock
  // for minutes, or another process's for ever). A caller that waits without
  // a thread (wait_deferral.hpp) is told to, with nothing done.
  const auto* cancel = vorn_common::CancelToken::current();
  auto* deferral = wait ? vorn_common::WaitDeferral::current() : nullptr;
  auto lock = wait && deferral == nullptr
                  ? acquire_dir_lock_without_place(guarded, cancel, LockDir::NoLink).map([](DirLock l) {
                      return std::optional<DirLock>(std::move(l));
                    })
                  : try_acquire_dir_lock(guarded, LockDir::NoLink);
  if (lock && !*lock && deferral != nullptr) {
    if (cancel != nullptr && cancel->cancelled()) {
      lock = tl::make_unexpected(IoError(std::make_error_code(std::errc::operation_canceled), "abandoned"));
    } else {
      deferral->defer(lock_file_path(guarded));
      return tl::make_unexpected(
          Error(IoError(std::make_error_code(std::errc::resource_unavailable_try_again),
                        "the wait for VM " + std::string(id) + " was deferred: another holder has its lock")));
    }
  }
  if (!lock) {
    if (lock.error().code == std::errc::no_such_file_or_directory) {
      return tl::make_unexpected(Error::vm_not_found(std::string(id)));
    }
    if (lock.error().code == std::errc::operation_canceled) {
      return tl::make_unexpected(Error(
          IoError(lock.error().code, "the wait for VM " + std::string(id) + " was abandoned: its caller went away")));
    }
    return tl::make_unexpected(Error(std::move(lock.error())));
  }
  return std::move(*lock);
}

tl::expected<DirLock, Error> VmManager::lock_vm(std::string_view id) const {
  auto lock = take_vm_lock(id, true);
  if (!lock) return tl::make_unexpected(std::move(lock.error()));
  return std::move(**lock);
}

tl::expected<std::optional<DirLock>, Error> VmManager::try_lock_vm(std::string_view id) const {
  return take_vm_lock(id, false);
}

tl::expected<std::optional<VmManager::OwnedVm>, Error> VmManager::own(VmQuery query, bool wait) {
  auto found = get(query);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  const std::string id = found->id;
  auto lock = take_vm_lock(id, wait);
  if (!lock) return tl::make_unexpected(std::move(lock.error()));
  if (!*lock) return std::optional<OwnedVm>();
  // What the holder before us did (a start, a stop, a removal) is in the
  // file, not in the map.
  auto fresh = read_fresh(id);
  if (!fresh) return tl::make_unexpected(std::move(fresh.error()));
  auto settled = settle_launch(std::move(*fresh));
  if (!settled) return tl::make_unexpected(std::move(settled.error()));
  return std::optional<OwnedVm>(OwnedVm{std::move(**lock), std::move(*settled)});
}

tl::expected<VmManager::OwnedVm, Error> VmManager::own(VmQuery query) {
  auto owned = own(query, true);
  if (!owned) return tl::make_unexpected(std::move(owned.error()));
  return std::move(**owned);
}

tl::expected<void, Error> VmManager::save_runtime_state(const RuntimeState& state) {
  if (!is_plain_path_component(state.id)) {
    return tl::make_unexpected(Error(IoError(std::make_error_code(std::errc::invalid_argument),
                                             "VM id is not a single path component: " + state.id)));
  }
  const auto vm_dir = store_.vms_dir / state.id;
  if (auto r = make_dirs(vm_dir); !r) return r;
  const auto target = vm_dir / "state.json";
  auto lock = acquire_dir_lock(target, LockDir::NoLink);
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  auto text = runtime_state_to_json(state);
  if (!text) return tl::make_unexpected(Error(std::move(text.error())));
  if (auto w = write_file_atomic(target, *text, *fs_); !w) return tl::make_unexpected(Error(std::move(w.error())));
  const std::lock_guard map(*map_mutex_);
  store_.states.insert_or_assign(state.id, clone_runtime_state(state));
  return {};
}

}  // namespace kavrik
