// Releasing what a VM's storage setup left on the host, by what its runtime
// state records. The VM manager itself releases a VM directory with
// release_vm_dir (kavrik/vm/release_vm_dir.hpp) instead, which finds the
// processes, mounts and loop devices from the directory alone (also those
// no state records after a crash) and touches nothing outside it; that
// release uses `is_virtiofsd_command_line` from here.
//
// `cleanup_vm_storage`, given the VM's runtime state, does nothing without a
// storage state. Otherwise, in this order:
//   1. SIGKILL to `vmm_pid` when the VM configuration has a `state_dir` and
//      the process is still the hypervisor on "<state_dir>/api.sock"
//      (kill_vmm_process), so a reused pid is never hit;
//   2. SIGKILL to the VM's virtiofsd (`virtiofs_pid`) when
//      /proc/<pid>/cmdline still names virtiofsd as its program and carries
//      "--socket-path=" with the VM's `virtiofs_socket`, so a reused pid is
//      never hit and a restart does not leave one virtiofsd behind each time;
//   3. lazy unmount (MNT_DETACH) of "<overlay_dir>/merged", WARN "Failed to
//      unmount overlay during cleanup" (fields `path`, `error`) on failure;
//   4. lazy unmount of `overlay_backing_dir`, WARN "Failed to unmount quota
//      backing during cleanup" on failure.
// The VMM dies before the overlay it uses goes, the overlay before the
// backing that holds its upper layer. Nothing is removed from disk; the
// state is neither changed nor saved (callers do that). Never fails.
// Log target kavrik_lib::vm::manager.
//
// Blocking (system calls only); thread-safe.
#pragma once

#include "kavrik/vm/state.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

void cleanup_vm_storage(const RuntimeState& state);

// Whether /proc/<pid>/cmdline (under `proc_root`) names virtiofsd as its
// program and has the argument "--socket-path=<socket>".
[[nodiscard]] bool is_virtiofsd_of(std::string_view proc_root, int pid, std::string_view socket);

// Whether a command line (its arguments, read_command_line) names virtiofsd
// as its program (the file name of the first argument contains "virtiofsd")
// and has an argument "--socket-path=<s>" for which `serves(s)` holds.
[[nodiscard]] bool is_virtiofsd_command_line(const std::vector<std::string>& args,
                                             const std::function<bool(std::string_view socket)>& serves);

}  // namespace kavrik
