// Reading the process table from /proc.
//
// `list_pids` gives the ids of the processes under `proc_root` (its entries
// whose names are all decimal digits), in directory order. A process may end
// at any moment, so every id may name nothing by the time it is read; a
// missing or unreadable root gives no ids.
//
// `read_stat` reads "<proc_root>/<pid>/stat": the command name between the
// first "(" and the last ")" (it may hold blanks and parentheses), then the
// state, the parent's id and the start time (field 22, in clock ticks since
// boot, kept as text). Fields that cannot be read after the name stay empty
// or 0. Nothing when the file cannot be read or has no name in parentheses.
//
// `read_command_line` gives the arguments of "<proc_root>/<pid>/cmdline"
// (split at the NUL bytes, each with invalid UTF-8 replaced), or nothing when
// the file cannot be read (no such process) or `pid` is 0 or less. A process
// that has ended but is not yet reaped has an empty command line. The read
// waits for as long as the process's memory map is locked (say by a page
// fault on a hung network file system); the reads of `read_stat` and
// `read_executable` do not, so they judge a process that may not be ours.
//
// `read_executable` gives the target of "<proc_root>/<pid>/exe", the program
// file the process runs (" (deleted)" appended once that file was removed),
// or nothing when the link cannot be read (no such process, a kernel thread,
// no permission).
//
// Blocking file reads; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common::procfs {

[[nodiscard]] std::vector<std::int32_t> list_pids(std::string_view proc_root = "/proc");

struct ProcessStat {
  std::string comm;
  std::string state;  // "R", "S", "Z", ...
  long ppid = 0;
  std::string start_time;  // with the id, names one process even after the id is reused
};

[[nodiscard]] std::optional<ProcessStat> read_stat(std::int32_t pid, std::string_view proc_root = "/proc");

[[nodiscard]] std::optional<std::vector<std::string>> read_command_line(std::string_view proc_root, std::int32_t pid);

[[nodiscard]] std::optional<std::string> read_executable(std::int32_t pid, std::string_view proc_root = "/proc");

}  // namespace vorn_common::procfs
