// Stop, removal and the liveness pass of the VM manager.
#include "kavrik/hypervisor/api.hpp"
#include "kavrik/utils/process.hpp"
#include "kavrik/utils/remove_tree.hpp"
#include "kavrik/vm/manager.hpp"

#include <vorn_common/log.hpp>

#include <unistd.h>

#include <system_error>

namespace kavrik {
namespace {

constexpr std::string_view kTarget = "kavrik_lib::vm::manager";
using vorn_common::log::Level;

void log_event(Level level, std::string_view message, std::initializer_list<vorn_common::log::Field> fields) {
  vorn_common::log::event(kTarget, level, message, fields);
}

}  // namespace

tl::expected<void, Error> VmManager::teardown_network(const RuntimeState& state) const {
  if (state.vm_config.network.mode == NetworkMode::None) return {};
  auto r = host_->teardown_network(state, store_.states);
  if (!r) {
    if (r.error().kind() == Error::Kind::NetworkError) return r;
    return tl::make_unexpected(Error(Error::Kind::NetworkError, r.error().display()));
  }
  return {};
}

tl::expected<void, Error> VmManager::stop(std::string_view id, const StopOptions& options) {
  auto found = get(id);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  RuntimeState state = clone_runtime_state(**found);
  if (state.status != VmStatus::Running) return tl::make_unexpected(Error::vm_not_running());

  log_event(Level::Info, "Stopping VM", {{"vm_id", state.id}});
  const std::string socket_path = state.vm_config.state_dir ? *state.vm_config.state_dir + "/api.sock" : std::string();
  const std::string own_socket = vmm_api_socket(store_.vms_dir / state.id);
  if (is_vmm_process_alive(state.vmm_pid, own_socket)) {
    if (auto r = api_shutdown(socket_path, options.api_timeout); !r) {
      log_event(Level::Warn, "Graceful shutdown failed, killing VM", {{"error", r.error().display()}});
      kill_vmm_process(state.vmm_pid, own_socket);
    } else {
      wait_for_vmm_exit(state.vmm_pid, own_socket, options.exit_timeout, options.exit_poll);
    }
  } else {
    log_event(Level::Debug, "VM process already exited", {{"vm_id", state.id}});
  }

  if (state.vm_config.network.mode != NetworkMode::None) {
    if (auto r = teardown_network(state); !r) {
      log_event(Level::Warn, "Failed to teardown network", {{"error", r.error().display()}});
    }
  }
  std::error_code ignored;
  std::filesystem::remove(store_.vms_dir / state.id / "api.sock", ignored);
  host_->release_vm_dir(store_.vms_dir / state.id);

  state.status = VmStatus::Stopped;
  state.stopped_at = UtcTime::now();
  if (auto r = save_runtime_state(state); !r) return r;
  log_event(Level::Info, "VM stopped", {{"vm_id", state.id}});
  return {};
}

tl::expected<void, Error> VmManager::remove(std::string_view id, bool force, const StopOptions& options) {
  auto found = get(id);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  const RuntimeState state = clone_runtime_state(**found);
  if (state.status == VmStatus::Running) {
    if (!force) return tl::make_unexpected(Error(Error::Kind::Other, "VM is running, use --force to remove"));
    if (auto r = stop(state.id, options); !r) return r;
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
  host_->release_vm_dir(vm_dir);

  std::error_code ec;
  if (std::filesystem::exists(vm_dir, ec)) {
    if (auto r = remove_tree_one_fs(vm_dir); !r) return tl::make_unexpected(Error(std::move(r.error())));
  }
  store_.states.erase(state.id);
  log_event(Level::Info, "VM removed", {{"vm_id", state.id}});
  return {};
}

tl::expected<void, Error> VmManager::refresh_liveness() {
  std::vector<std::string> ids;
  ids.reserve(store_.states.size());
  for (const auto& [id, state] : store_.states) ids.push_back(id);

  for (const auto& id : ids) {
    auto it = store_.states.find(id);
    if (it == store_.states.end()) continue;
    RuntimeState state = clone_runtime_state(it->second);
    if (state.status != VmStatus::Running || state.vmm_pid <= 0 ||
        is_vmm_process_alive(state.vmm_pid, vmm_api_socket(store_.vms_dir / state.id))) {
      continue;
    }

    log_event(Level::Info, "Detected dead VM process, cleaning up resources", {{"vm_id", state.id}});
    if (state.vm_config.network.mode != NetworkMode::None) {
      if (auto r = teardown_network(state); !r) {
        log_event(Level::Warn, "Failed to teardown network for dead VM",
                  {{"vm_id", state.id}, {"error", r.error().display()}});
      }
    }
    host_->release_vm_dir(store_.vms_dir / state.id);
    state.status = VmStatus::Stopped;
    state.stopped_at = UtcTime::now();
    if (state.network_state) state.network_state->ovalnet_health.reset();
    if (auto r = save_runtime_state(state); !r) {
      log_event(Level::Warn, "Failed to persist stopped status", {{"vm_id", state.id}, {"error", r.error().display()}});
    }
  }
  return {};
}

}  // namespace kavrik
