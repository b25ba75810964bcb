// Stop, removal and the liveness pass of the VM manager.
#include "kavrik/hypervisor/api.hpp"
#include "kavrik/utils/process.hpp"
#include "kavrik/utils/remove_tree.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/release_vm_dir.hpp"
#include "log_target.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/wait_deferral.hpp>
#include <vorn_common/work_gate.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace kavrik {
namespace {

using vorn_common::log::Level;

void log_event(Level level, std::string_view message, std::initializer_list<vorn_common::log::Field> fields) {
  vorn_common::log::event(kVmManagerLogTarget, level, message, fields);
}

// Deletes a VM directory whose lock ("vm.lock") the caller holds. Its state
// goes before the lock files: whoever opens the lock file afterwards (and
// gets a lock of its own once the file was replaced) reads no state and
// finds the VM gone. A failure before that leaves the VM as it was, state
// and all, so that the removal can be tried again.
// Asks the guest to shut down; a VM whose API does not take the request is
// killed instead. Whether the guest was asked.
bool shut_down_or_kill(std::int32_t pid, const std::string& socket_path, const std::string& own_socket,
                       std::chrono::milliseconds api_timeout) {
  if (auto r = api_shutdown(socket_path, api_timeout); !r) {
    log_event(Level::Warn, "Graceful shutdown failed, killing VM", {{"error", r.error().display()}});
    kill_vmm_process(pid, own_socket);
    return false;
  }
  return true;
}

tl::expected<void, Error> delete_vm_dir(const std::filesystem::path& vm_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(vm_dir, ec))) return {};
  static const std::set<std::string> kLast = {"state.json", "state.lock", "vm.lock"};
  std::vector<std::filesystem::path> first;
  for (std::filesystem::directory_iterator it(vm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (kLast.count(it->path().filename().string()) == 0) first.push_back(it->path());
  }
  if (ec) return tl::make_unexpected(Error(IoError(ec)));
  for (const auto& path : first) {
    if (auto r = remove_tree_one_fs(path); !r) return tl::make_unexpected(Error(std::move(r.error())));
  }
  if (auto r = remove_tree_one_fs(vm_dir / "state.json"); !r) return tl::make_unexpected(Error(std::move(r.error())));
  // A reader may still create "state.lock" or "vm.lock" in it meanwhile.
  tl::expected<void, IoError> removed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    removed = remove_tree_one_fs(vm_dir);
    if (removed || removed.error().code != std::errc::directory_not_empty) break;
  }
  if (!removed) return tl::make_unexpected(Error(std::move(removed.error())));
  return {};
}

// Whether a VM directory holds no state: nothing but its lock files and
// temporaries of an interrupted write of its state (an empty one included).
bool holds_no_state(const std::filesystem::path& vm_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(vm_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == "vm.lock" || name == "state.lock") continue;
    std::error_code type_ec;
    if (vorn_common::is_atomic_temporary_name(name, vorn_common::TempName::Short) &&
        std::filesystem::is_regular_file(it->symlink_status(type_ec))) {
      continue;
    }
    return false;
  }
  return !ec;
}

// The form of a VM id (`new_vm_id`): 12 lower-case hex digits.
bool looks_like_vm_id(std::string_view text) {
  return text.size() == 12 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

tl::expected<void, Error> VmManager::teardown_network(const RuntimeState& state) const {
  if (state.vm_config.network.mode == NetworkMode::None) return {};
  auto r = host_->teardown_network(state, store().states);
  if (!r) {
    if (r.error().kind() == Error::Kind::NetworkError) return r;
    return tl::make_unexpected(Error(Error::Kind::NetworkError, r.error().display()));
  }
  return {};
}

tl::expected<void, Error> VmManager::stop(VmQuery id, const StopOptions& options) {
  auto owned = own(id);
  if (!owned) return tl::make_unexpected(std::move(owned.error()));
  return stop_owned(std::move(owned->state), options);
}

tl::expected<void, Error> VmManager::stop_owned(RuntimeState state, const StopOptions& options) {
  if (state.status != VmStatus::Running) return tl::make_unexpected(Error::vm_not_running());

  log_event(Level::Info, "Stopping VM", {{"vm_id", state.id}});
  const std::string socket_path = state.vm_config.state_dir ? *state.vm_config.state_dir + "/api.sock" : std::string();
  const std::string own_socket = vmm_api_socket(store_.vms_dir / state.id);
  if (is_vmm_process_alive(state.vmm_pid, own_socket)) {
    if (auto* deferral = vorn_common::WaitDeferral::current()) {
      if (auto deferred = stop_deferring(*deferral, state, socket_path, own_socket, options)) return *deferred;
    } else {
      // The guest takes as long as it likes to shut down, up to the limit,
      // under the VM's lock: a thread that holds a place among a bounded
      // kind of work (the node's heavy steps) gives it back for good.
      vorn_common::give_held_place_back();
      if (shut_down_or_kill(state.vmm_pid, socket_path, own_socket, options.api_timeout)) {
        wait_for_vmm_exit(state.vmm_pid, own_socket, options.exit_timeout, options.exit_poll);
      }
    }
  } else {
    log_event(Level::Debug, "VM process already exited", {{"vm_id", state.id}});
  }

  if (state.vm_config.network.mode != NetworkMode::None) {
    if (auto r = teardown_network(state); !r) {
      log_event(Level::Warn, "Failed to teardown network", {{"error", r.error().display()}});
    }
  }
  remove_vm_dir_file(store_.vms_dir / state.id, "api.sock");
  // Stopped means its processes have ended: one that outlives its SIGKILL
  // keeps the VM running, for a later stop or removal to finish.
  if (auto released = host_->release_vm_dir(store_.vms_dir / state.id); !released) return released;

  state.status = VmStatus::Stopped;
  state.stopped_at = UtcTime::now();
  if (auto r = save_runtime_state(state); !r) return r;
  log_event(Level::Info, "VM stopped", {{"vm_id", state.id}});
  return {};
}

std::optional<tl::expected<void, Error>> VmManager::stop_deferring(vorn_common::WaitDeferral& deferral,
                                                                   const RuntimeState& state,
                                                                   const std::string& socket_path,
                                                                   const std::string& own_socket,
                                                                   const StopOptions& options) {
  // One request's runs stop one VM: the first tells the guest to shut down,
  // and the runs after it go on from what they find, its limit counted from
  // the first.
  const std::string what = "the stop of VM " + state.id;
  auto began = deferral.began(what);
  if (!began) {
    began = deferral.begin(what);
    if (!shut_down_or_kill(state.vmm_pid, socket_path, own_socket, options.api_timeout)) return std::nullopt;
    // The caller has just found the hypervisor alive: only the shutdown
    // asked for here can have ended it since.
    if (!is_vmm_process_alive(state.vmm_pid, own_socket)) return std::nullopt;
  }
  const auto deadline = *began + options.exit_timeout;
  if (std::chrono::steady_clock::now() > deadline) {
    kill_vmm_process(state.vmm_pid, own_socket);
    return std::nullopt;
  }
  deferral.defer_until([ended = process_end_check(state.vmm_pid), deadline] {
    return ended() || std::chrono::steady_clock::now() > deadline;
  });
  return tl::expected<void, Error>(tl::make_unexpected(
      Error(IoError(std::make_error_code(std::errc::resource_unavailable_try_again),
                    "the wait for VM " + state.id + " to stop was deferred: its guest shuts down"))));
}

tl::expected<RuntimeState, Error> VmManager::settle_launch(RuntimeState state) {
  if (!state.launching) return state;
  // Whoever holds the VM's lock now owns it: the start that set the mark is
  // over, and what it launched is the recorded pid (or nothing yet).
  if (is_vmm_process_alive(state.vmm_pid, vmm_api_socket(store_.vms_dir / state.id))) {
    log_event(Level::Warn, "VM found running after an interrupted start",
              {{"vm_id", state.id}, {"pid", state.vmm_pid}});
    state.status = VmStatus::Running;
    state.started_at = UtcTime::now();  // this run's, not the one before
  } else {
    log_event(Level::Warn, "Interrupted start left no hypervisor, releasing what it made", {{"vm_id", state.id}});
    if (state.vm_config.network.mode != NetworkMode::None) {
      if (auto r = teardown_network(state); !r) {
        log_event(Level::Warn, "Failed to teardown network", {{"vm_id", state.id}, {"error", r.error().display()}});
      }
    }
    if (auto released = host_->release_vm_dir(store_.vms_dir / state.id); !released) {
      return tl::make_unexpected(std::move(released.error()));
    }
    state.status = VmStatus::Stopped;
    state.stopped_at = UtcTime::now();
  }
  state.launching = false;
  if (auto r = save_runtime_state(state); !r) return tl::make_unexpected(std::move(r.error()));
  return state;
}

tl::expected<void, Error> VmManager::remove(VmQuery id, bool force, const StopOptions& options) {
  return *remove_when(id, force, options, true);
}

std::optional<tl::expected<void, Error>> VmManager::try_remove(VmQuery id, bool force, const StopOptions& options) {
  return remove_when(id, force, options, false);
}

std::optional<tl::expected<void, Error>> VmManager::remove_when(VmQuery query, bool force, const StopOptions& options,
                                                                bool wait) {
  using Result = tl::expected<void, Error>;
  const std::string_view id = query.text();
  const auto resolved = resolve_vm_id(query);
  const bool known = resolved.has_value();
  if (auto vanished = remove_vanished(id, known ? &*resolved : nullptr)) return std::move(*vanished);
  auto owned = own(query, wait);
  if (!owned && owned.error().kind() == Error::Kind::VmNotFound) {
    // No VM of that query: what a creation or a removal cut short left may
    // be a directory without state.
    (void)remove_stateless_dirs();
    // A VM of the map whose directory is gone (removed meanwhile by another
    // process) is what the removal wanted; `own` has dropped its entry.
    if (known) return Result();
  }
  // Only a VM known by this very id as damaged: a query that only may name
  // one cannot say which directory to release.
  if (!owned && force && owned.error().kind() == Error::Kind::VmStateDamaged && known_damaged(id)) {
    return remove_damaged(std::string(id), options, wait);
  }
  if (!owned) return Result(tl::make_unexpected(std::move(owned.error())));
  if (!*owned) return std::nullopt;
  return remove_owned(std::move(**owned), force, options);
}

std::optional<tl::expected<void, Error>> VmManager::remove_vanished(std::string_view query, const RuntimeState* known) {
  const std::string id = known != nullptr ? known->id : std::string(query);
  if (known == nullptr && !looks_like_vm_id(id)) return std::nullopt;
  const auto vm_dir = store_.vms_dir / id;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(vm_dir, ec);
  if (std::filesystem::is_directory(status)) return std::nullopt;
  // A directory that cannot be looked at is left to the usual way.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  // Its hypervisor and TAP device may run on: they are found by the id
  // alone. What lies behind a link in the directory's place is not the VM's.
  log_event(Level::Warn, "VM directory gone, releasing what its id names", {{"vm_id", id}});
  RuntimeState last;
  if (known != nullptr) {
    last = clone_runtime_state(*known);
  } else {
    last.id = id;
    last.vm_config.network.mode = NetworkMode::Tap;
  }
  if (auto r = teardown_network(last); !r) {
    log_event(Level::Warn, "Failed to teardown network during remove", {{"error", r.error().display()}});
  }
  // Removed means its processes have ended; until then the VM stays known.
  if (auto released = host_->release_vm_dir(vm_dir); !released) return released;
  {
    const std::lock_guard map(*map_mutex_);
    store_.states.erase(id);
    store_.damaged.erase(id);
  }
  if (known == nullptr) return tl::expected<void, Error>(tl::make_unexpected(Error::vm_not_found(id)));
  log_event(Level::Info, "VM removed", {{"vm_id", id}});
  return tl::expected<void, Error>();
}

std::optional<tl::expected<void, Error>> VmManager::remove_damaged(const std::string& id, const StopOptions& options,
                                                                   bool wait) {
  using Result = tl::expected<void, Error>;
  auto lock = take_vm_lock(id, wait);
  if (!lock) return Result(tl::make_unexpected(std::move(lock.error())));
  if (!*lock) return std::nullopt;
  auto fresh = read_fresh(id).and_then([this](RuntimeState s) { return settle_launch(std::move(s)); });
  if (fresh) return remove_owned(OwnedVm{std::move(**lock), std::move(*fresh)}, true, options);
  if (fresh.error().kind() == Error::Kind::VmNotFound) return Result();
  if (fresh.error().kind() != Error::Kind::VmStateDamaged) return Result(tl::make_unexpected(std::move(fresh.error())));
  // Nothing of the state can be trusted, its network included: what the
  // directory holds (hypervisor, virtiofsd, mounts, loop devices) is found
  // from the directory itself, and its TAP device from its id, which names
  // it. Port forwards, which only the state names, stay.
  log_event(Level::Info, "Removing VM", {{"vm_id", id}});
  RuntimeState unread;
  unread.id = id;
  unread.vm_config.network.mode = NetworkMode::Tap;
  if (auto r = teardown_network(unread); !r) {
    log_event(Level::Warn, "Failed to teardown network during remove", {{"error", r.error().display()}});
  }
  const auto vm_dir = store_.vms_dir / id;
  if (auto released = host_->release_vm_dir(vm_dir); !released) return released;
  if (auto r = delete_vm_dir(vm_dir); !r) return r;
  {
    const std::lock_guard map(*map_mutex_);
    store_.damaged.erase(id);
  }
  log_event(Level::Info, "VM removed", {{"vm_id", id}});
  return Result();
}

tl::expected<void, Error> VmManager::remove_owned(OwnedVm owned, bool force, const StopOptions& options) {
  const RuntimeState state = clone_runtime_state(owned.state);
  if (state.status == VmStatus::Running) {
    if (!force) return tl::make_unexpected(Error(Error::Kind::Other, "VM is running, use --force to remove"));
    if (auto r = stop_owned(clone_runtime_state(state), options); !r) return r;
  }
  if (state.vm_config.network.mode != NetworkMode::None) {
    if (auto r = teardown_network(state); !r) {
      log_event(Level::Warn, "Failed to teardown network during remove", {{"error", r.error().display()}});
    }
  }
  log_event(Level::Info, "Removing VM", {{"vm_id", state.id}});
  // Whatever the state says: a hypervisor started but never recorded, a
  // build's loop mount, an orphaned virtiofsd are found from the directory.
  const auto vm_dir = store_.vms_dir / state.id;
  // Removed means its processes have ended: one that outlives its SIGKILL
  // fails the removal, and the VM stays as it is.
  if (auto released = host_->release_vm_dir(vm_dir); !released) return released;

  if (auto r = delete_vm_dir(vm_dir); !r) return r;
  {
    const std::lock_guard map(*map_mutex_);
    store_.states.erase(state.id);
  }
  log_event(Level::Info, "VM removed", {{"vm_id", state.id}});
  return {};
}

std::vector<std::string> VmManager::remove_stateless_dirs() {
  std::vector<std::string> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store_.vms_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const std::string id = it->path().filename().string();
    if (!std::filesystem::is_directory(it->symlink_status(type_ec)) || !is_plain_path_component(id)) continue;
    if (holds_no_state(it->path())) candidates.push_back(id);
  }
  std::vector<std::string> removed;
  if (candidates.empty()) return removed;
  // A creation holds the VMs directory's lock from making the directory
  // until its state is saved: while it does, nothing is judged.
  auto names = try_acquire_dir_lock(paths_.vms / ".vms");
  if (!names || !*names) return removed;
  for (const auto& id : candidates) {
    const auto vm_dir = store_.vms_dir / id;
    auto owner = try_lock_vm(id);
    if (!owner || !*owner) continue;
    auto writer = try_acquire_dir_lock(vm_dir / "state.json", LockDir::NoLink);
    if (!writer || !*writer) continue;
    // Read again under the locks: a state may have been saved meanwhile.
    if (!holds_no_state(vm_dir)) continue;
    if (auto r = delete_vm_dir(vm_dir); !r) {
      log_event(Level::Warn, "Failed to remove a VM directory that holds no state",
                {{"vm_id", id}, {"error", r.error().display()}});
      continue;
    }
    log_event(Level::Info, "Removed a VM directory that holds no state", {{"vm_id", id}});
    removed.push_back(id);
  }
  return removed;
}

tl::expected<void, Error> VmManager::refresh_liveness() {
  // What a creation or a removal killed midway left: no VM, nothing to judge.
  (void)remove_stateless_dirs();
  std::vector<std::string> ids;
  {
    const std::lock_guard map(*map_mutex_);
    ids.reserve(store_.states.size());
    for (const auto& [id, state] : store_.states) ids.push_back(id);
  }
  for (const auto& id : ids) judge_liveness(id);
  return {};
}

void VmManager::refresh_liveness_of(std::string_view id) {
  {
    const std::lock_guard map(*map_mutex_);
    if (store_.states.find(std::string(id)) == store_.states.end()) return;
  }
  judge_liveness(std::string(id));
}

void VmManager::judge_liveness(const std::string& id) {
  // Judged only by the VM's owner, never waiting for one: a VM that another
  // holder is starting, stopping or removing is left for a later pass.
  auto lock = try_lock_vm(id);
  if (!lock) {
    if (lock.error().kind() == Error::Kind::VmNotFound) {
      const std::lock_guard map(*map_mutex_);
      store_.states.erase(id);
    }
    return;
  }
  if (!lock->has_value()) return;
  // Another process may have restarted it since the map was filled.
  auto fresh = read_fresh(id);
  if (!fresh) return;
  if (fresh->launching) {
    if (auto settled = settle_launch(std::move(*fresh)); !settled) {
      log_event(Level::Warn, "Failed to record how an interrupted start ended",
                {{"vm_id", id}, {"error", settled.error().display()}});
    }
    return;
  }
  RuntimeState state = std::move(*fresh);
  if (state.status != VmStatus::Running || state.vmm_pid <= 0 ||
      is_vmm_process_alive(state.vmm_pid, vmm_api_socket(store_.vms_dir / state.id))) {
    return;
  }

  log_event(Level::Info, "Detected dead VM process, cleaning up resources", {{"vm_id", state.id}});
  if (state.vm_config.network.mode != NetworkMode::None) {
    if (auto r = teardown_network(state); !r) {
      log_event(Level::Warn, "Failed to teardown network for dead VM",
                {{"vm_id", state.id}, {"error", r.error().display()}});
    }
  }
  if (auto released = host_->release_vm_dir(store_.vms_dir / state.id); !released) {
    // Left running: the next pass finds it again.
    log_event(Level::Warn, "VM process did not end, VM left running",
              {{"vm_id", state.id}, {"error", released.error().display()}});
    return;
  }
  state.status = VmStatus::Stopped;
  state.stopped_at = UtcTime::now();
  if (state.network_state) state.network_state->ovalnet_health.reset();
  if (auto r = save_runtime_state(state); !r) {
    log_event(Level::Warn, "Failed to persist stopped status", {{"vm_id", state.id}, {"error", r.error().display()}});
  }
}

}  // namespace kavrik
