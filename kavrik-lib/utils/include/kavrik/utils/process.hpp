// Whether a process id still names a cloud-hypervisor process: true exactly
// when "/proc/<pid>/cmdline" can be read and its text (UTF-8 with invalid
// sequences replaced, NUL separators kept) contains "cloud-hypervisor"
// anywhere. A pid of 0 or less, a missing process, an unreadable file and a
// process id taken over by another program all give false.
//
// `kill_vmm_process` sends SIGKILL only to such a live process, so a pid
// that another program has taken over is left alone; a failing signal is
// ignored. `wait_for_vmm_exit` checks at once and then every `poll` until the
// process is gone, and kills it at the first check past `timeout`; it logs
// nothing and blocks the calling thread.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kavrik {

[[nodiscard]] bool is_vmm_process_alive(std::int32_t pid);

// The same test against another proc root (tests use a fixture directory).
[[nodiscard]] bool is_vmm_process_alive_in(std::string_view proc_root, std::int32_t pid);

void kill_vmm_process(std::int32_t pid);

void wait_for_vmm_exit(std::int32_t pid, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(500));

}  // namespace kavrik
