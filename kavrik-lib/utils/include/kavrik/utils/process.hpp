// Whether a process id still names the hypervisor of one VM, and stopping
// it; finding and killing processes by their command lines.
//
// `read_command_line` is `vorn_common::procfs::read_command_line`: the
// arguments of "<proc_root>/<pid>/cmdline" (split at the NUL bytes, each with
// invalid UTF-8 replaced), or nothing when the file cannot be read (no such
// process). A process that has ended but is not yet reaped has an empty
// command line.
//
// `is_vmm_command_line` holds for a command line that contains
// "cloud-hypervisor" anywhere (in the program path or any argument) and that
// has the argument "--api-socket" immediately followed by `api_socket`
// exactly: the VM's own socket ("<vm dir>/api.sock", as the launch passes
// it). The word alone is not enough: once the pid is reused, another program
// (say a pager showing "<vm dir>/cloud-hypervisor.log") may carry it.
// `is_vmm_command_line_resolved` also accepts another spelling of the same
// socket: the two paths compared with their symbolic links resolved (a home
// reached through a link by one process and directly by another).
// `is_vmm_process_alive` is that test on a live process: a pid of 0 or less,
// a missing or ended process, an unreadable file and another program all
// give false.
//
// `kill_vmm_process` sends SIGKILL only to such a process (the resolved
// test again); the process is
// pinned (pidfd) before its command line is read, so an id that changes
// hands in between is not hit; a failing signal is ignored.
// `wait_for_vmm_exit` checks at once and then every `poll` until the process
// is gone, and kills it at the first check past `timeout`; it logs nothing
// and blocks the calling thread.
//
// `process_end_check` pins process `pid` now (pidfd) and returns a check,
// which never blocks, of whether that process has ended (a zombie counts as
// ended); without pidfds it asks whether the id is gone.
//
// `kill_processes_where` walks "/proc" and sends SIGKILL to every process
// but the caller that `can_match` holds for and whose command line then
// satisfies `matches` (pinned first, then judged, as above), then waits
// until each has ended (a zombie counts as ended: it holds no files any
// more) or `wait` has passed. `can_match` judges a process by reads that
// cannot block (its name, its executable): the command line of a process
// whose memory map is locked cannot be read until it is released, so only
// processes that can be the ones sought are read. It returns the ids it
// signalled and, of those, the ones that had not ended when the wait was
// over (a process that cannot act on SIGKILL: frozen, say).
//
// Thread-safe.
#pragma once

#include <vorn_common/procfs.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

using vorn_common::procfs::read_command_line;

// "<vm_dir>/api.sock" as text (invalid UTF-8 replaced): the API socket the
// launch puts on a VM's hypervisor command line.
[[nodiscard]] std::string vmm_api_socket(const std::filesystem::path& vm_dir);

[[nodiscard]] bool is_vmm_command_line(const std::vector<std::string>& args, std::string_view api_socket);
[[nodiscard]] bool is_vmm_command_line_resolved(const std::vector<std::string>& args, std::string_view api_socket);

[[nodiscard]] bool is_vmm_process_alive(std::int32_t pid, std::string_view api_socket);

// The same test against another proc root (tests use a fixture directory).
[[nodiscard]] bool is_vmm_process_alive_in(std::string_view proc_root, std::int32_t pid, std::string_view api_socket);

void kill_vmm_process(std::int32_t pid, std::string_view api_socket);

void wait_for_vmm_exit(std::int32_t pid, std::string_view api_socket, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(500));

[[nodiscard]] std::function<bool()> process_end_check(std::int32_t pid);

using CommandLineMatch = std::function<bool(const std::vector<std::string>& args)>;

using ProcessPrecheck = std::function<bool(std::int32_t pid)>;

struct KilledProcesses {
  std::vector<std::int32_t> signalled;
  std::vector<std::int32_t> lingering;
};

[[nodiscard]] KilledProcesses kill_processes_where(const ProcessPrecheck& can_match, const CommandLineMatch& matches,
                                                   std::chrono::milliseconds wait);

}  // namespace kavrik
