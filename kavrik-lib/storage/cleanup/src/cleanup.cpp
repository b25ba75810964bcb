#include "kavrik/storage/cleanup.hpp"

#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kavrik {
namespace {

namespace vlog = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::vm::manager";

void detach(const std::string& path, std::string_view message) {
  int err = 0;
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
  } else if (::umount2(path.c_str(), MNT_DETACH) != 0) {
    err = errno;
  }
  if (err != 0) {
    vlog::event(kTarget, vlog::Level::Warn, message,
                {{"path", path}, {"error", std::error_code(err, std::generic_category()).message()}});
  }
}

std::vector<std::string_view> split_nul(std::string_view bytes) {
  std::vector<std::string_view> out;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    out.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

bool is_virtiofsd_of(std::string_view proc_root, int pid, std::string_view socket) {
  if (pid <= 0 || socket.empty()) return false;
  auto bytes = vorn_common::read_file(std::string(proc_root) + "/" + std::to_string(pid) + "/cmdline");
  if (!bytes) return false;
  const auto args = split_nul(*bytes);
  if (args.empty()) return false;
  const std::string program = std::filesystem::path(std::string(args[0])).filename().string();
  if (program.find("virtiofsd") == std::string::npos) return false;
  const std::string wanted = "--socket-path=" + std::string(socket);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == wanted) return true;
  }
  return false;
}

void cleanup_vm_storage(const RuntimeState& state) {
  if (!state.storage_state) return;
  const StorageState& storage = *state.storage_state;
  if (state.vmm_pid > 0 && is_vmm_process_alive(state.vmm_pid)) (void)::kill(state.vmm_pid, SIGKILL);
  if (storage.virtiofs_pid && storage.virtiofs_socket &&
      is_virtiofsd_of("/proc", *storage.virtiofs_pid, *storage.virtiofs_socket)) {
    (void)::kill(*storage.virtiofs_pid, SIGKILL);
  }
  if (storage.overlay_dir) {
    detach((std::filesystem::path(*storage.overlay_dir) / "merged").string(),
           "Failed to unmount overlay during cleanup");
  }
  if (storage.overlay_backing_dir)
    detach(*storage.overlay_backing_dir, "Failed to unmount quota backing during cleanup");
}

}  // namespace kavrik
