// Releasing what a VM directory still holds on the host, found from the
// directory alone: no runtime state is trusted for it, so that what a kill
// at any moment left behind (a hypervisor started but never recorded, a
// virtiofsd, overlay and quota mounts, the block build's loop mount) goes
// with the VM's next removal, liveness pass or start.
//
// `release_vm_dir`, in this order:
//   1. SIGKILL to every process of the directory, each pinned and checked
//      again right before the signal (kill_processes_where): a hypervisor
//      whose command line names cloud-hypervisor and "--api-socket
//      <vm_dir>/api.sock" (is_vmm_command_line), a virtiofsd serving
//      "--socket-path=<vm_dir>/storage/virtiofsd.sock" or
//      "--socket-path=<vm_dir>/mount-<i>/storage/virtiofsd.sock"; then a
//      wait, bounded by `process_wait`, until they have ended. Only the
//      command lines of processes that `can_be_vm_dir_process` holds for
//      are read: reading another's would wait for as long as its memory map
//      is locked (a process stuck on a hung network file system), and every
//      VM operation waits behind the release;
//   2. a lazy unmount (MNT_DETACH, the last component not followed) of every
//      mount of the caller's mount namespace that belongs to the directory,
//      wherever it is now (the directory may have been moved): its mount
//      point at or beneath the directory, an overlay whose upperdir or
//      workdir (as the kernel kept the mount's option texts) lay beneath it,
//      or a file system on one of its loop devices (/proc/self/mountinfo,
//      escapes such as \040 decoded); deepest first and a mount stacked on
//      another before it; a failure gives WARN "Failed to unmount during
//      cleanup" (fields `path`, `error`);
//   3. LOOP_CLR_FD on every loop device of the directory: its backing file
//      (/sys/block/loop*/loop/backing_file) beneath the directory now, or
//      the file name it was attached with (LOOP_GET_STATUS64, which the
//      kernel keeps, cut short after 63 bytes) beginning with the
//      directory's path; one still in use is detached by the kernel when its
//      last user is gone; a failure gives WARN "Failed to detach loop device
//      during cleanup" (fields `device`, `error`).
// The directory's path is resolved above its last component only: a
// symbolic link in the directory's place is never followed (what it leads
// to is not the VM's); the processes, mounts and loop devices are still
// found by the path itself.
// "At or beneath" compares the resolved paths component by component:
// nothing but what the directory's path names is touched, and a sibling
// whose name merely begins with the directory's name ("vms/abc" and
// "vms/abcd") is another directory. The processes, overlays and loop devices
// are found by the paths the launch and the storage setup give them, so the
// directory must be named as they name it ("<vms>/<id>").
//
// The VM's network (TAP device, port forwards) is not touched here: the
// callers tear it down through the network teardown, which needs the VM's
// state. Nothing is removed from disk (removal deletes the directory after
// this). Every step tolerates repetition and resources already gone; the
// call never fails, but it returns the processes of step 1 that had not
// ended when the wait was over (SIGKILL pending on a frozen process, say):
// whoever needs them gone (a removal) must not take them for gone. Log
// target kavrik_lib::vm::manager.
//
// Blocking (system calls, the bounded wait); thread-safe. Unmounting and
// detaching need CAP_SYS_ADMIN; without it they fail with a WARN each.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

struct ReleaseOptions {
  std::chrono::milliseconds process_wait{10'000};
};

std::vector<std::int32_t> release_vm_dir(const std::filesystem::path& vm_dir, const ReleaseOptions& options = {});

// Deletes the file `name` (a socket, say) of a VM directory, never through
// a symbolic link in the directory's place; a missing file, a link there and
// any other failure are ignored.
void remove_vm_dir_file(const std::filesystem::path& vm_dir, const std::string& name);

// Whether the process `pid` under `proc_root` can be a hypervisor or a
// virtiofsd, judged by reads that never wait on the process: its name
// (stat; the kernel keeps 15 bytes of it) or its executable's file name
// holds "cloud-hypervisor" or "virtiofsd". False when neither can be read.
[[nodiscard]] bool can_be_vm_dir_process(std::string_view proc_root, std::int32_t pid);

// Whether `path` is `base` or lies beneath it, comparing both made absolute
// and lexically normal, component by component (no file system access).
[[nodiscard]] bool is_at_or_beneath(const std::filesystem::path& path, const std::filesystem::path& base);

// A mount point as /proc/self/mountinfo writes it, its octal escapes
// ("\040" for a space, "\011", "\012", "\134") decoded.
[[nodiscard]] std::string decode_mountinfo_path(std::string_view field);

}  // namespace kavrik
