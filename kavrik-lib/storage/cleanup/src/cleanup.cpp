/*
 * Matches recorded processes by command line and kills them, then detaches the mounts they used.
 * cleanup_vm_storage drives this from the runtime state; is_virtiofsd_of reads a pid's arguments
 * and hands them to is_virtiofsd_command_line, which takes the socket test as a callback. A kill
 * or unmount that fails does not stop the steps after it.
 */
#include "kavrik/storage/cleanup.hpp"

#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <functional>
#include <vector>

namespace kavrik {
namespace {

namespace vlog = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::vm::manager";

void detach(const std::string& path, std::string_view message) {
  int err = 0;
  // c_str() ends at an embedded NUL, so umount2 would act on a shorter, different path; such a
  // path is reported as EINVAL without the call.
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

}  // namespace

bool is_virtiofsd_command_line(const std::vector<std::string>& args,
                               const std::function<bool(std::string_view socket)>& serves) {
  if (args.empty()) return false;
  // Only the file name counts: "/opt/virtiofsd/sleep" gives "sleep" and does not match.
  const std::string program = std::filesystem::path(args[0]).filename().string();
  if (program.find("virtiofsd") == std::string::npos) return false;
  constexpr std::string_view kFlag = "--socket-path=";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.substr(0, kFlag.size()) == kFlag && serves(arg.substr(kFlag.size()))) return true;
  }
  return false;
}

bool is_virtiofsd_of(std::string_view proc_root, int pid, std::string_view socket) {
  // An empty socket would equal the value of a bare "--socket-path=", and kill() takes a pid of 0
  // or below as a process group.
  if (pid <= 0 || socket.empty()) return false;
  const auto args = read_command_line(proc_root, pid);
  return args && is_virtiofsd_command_line(*args, [&](std::string_view s) { return s == socket; });
}

void cleanup_vm_storage(const RuntimeState& state) {
  if (!state.storage_state) return;
  const StorageState& storage = *state.storage_state;
  if (state.vm_config.state_dir) kill_vmm_process(state.vmm_pid, vmm_api_socket(*state.vm_config.state_dir));
  if (storage.virtiofs_pid && storage.virtiofs_socket &&
      is_virtiofsd_of("/proc", *storage.virtiofs_pid, *storage.virtiofs_socket)) {
    (void)::kill(*storage.virtiofs_pid, SIGKILL);
  }
  // The killed processes are not waited for; MNT_DETACH works even while they still hold files
  // open.
  if (storage.overlay_dir) {
    detach((std::filesystem::path(*storage.overlay_dir) / "merged").string(),
           "Failed to unmount overlay during cleanup");
  }
  if (storage.overlay_backing_dir)
    detach(*storage.overlay_backing_dir, "Failed to unmount quota backing during cleanup");
}

}  // namespace kavrik
