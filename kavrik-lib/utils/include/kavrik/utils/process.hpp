// Whether a process id still names a cloud-hypervisor process: true exactly
// when "/proc/<pid>/cmdline" can be read and its text (UTF-8 with invalid
// sequences replaced, NUL separators kept) contains "cloud-hypervisor"
// anywhere. A pid of 0 or less, a missing process, an unreadable file and a
// process id taken over by another program all give false.
//
// Synchronous, no side effects; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace kavrik {

[[nodiscard]] bool is_vmm_process_alive(std::int32_t pid);

// The same test against another proc root (tests use a fixture directory).
[[nodiscard]] bool is_vmm_process_alive_in(std::string_view proc_root, std::int32_t pid);

}  // namespace kavrik
