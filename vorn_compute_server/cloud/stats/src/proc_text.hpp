// Parsers for the text files of the kernel's /proc interface that the
// statistics reader uses. Each takes the whole file text and never fails
// loudly: missing or malformed lines are skipped and absent figures come out
// as nothing or 0, because a host that cannot supply a figure reports it as 0.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud::proc_text {

// Cumulative CPU time of one "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;  // everything but idle and iowait
  std::uint64_t idle = 0;  // idle + iowait
};

// /proc/stat: element 0 is the aggregate "cpu" line, then "cpu0", "cpu1", ...
// in file order. Empty when the aggregate line is missing.
[[nodiscard]] std::vector<CpuTimes> parse_cpu_times(std::string_view text);

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_free_bytes = 0;
};

// /proc/meminfo. Without "MemAvailable" (kernels before 3.14) the available
// memory is estimated as MemFree + Buffers + Cached.
[[nodiscard]] MemoryFigures parse_meminfo(std::string_view text);

// /proc/uptime: the first field, in seconds.
[[nodiscard]] std::optional<double> parse_uptime(std::string_view text);

struct LoadAverage {
  double one = 0;
  double five = 0;
  double fifteen = 0;
};

// /proc/loadavg: the first three fields.
[[nodiscard]] std::optional<LoadAverage> parse_loadavg(std::string_view text);

struct InterfaceCounters {
  std::string name;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// /proc/net/dev: one entry per interface line, in file order.
[[nodiscard]] std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

struct MountEntry {
  std::string device;
  std::string mount_point;  // octal escapes such as "\040" decoded
  std::string fs_type;
};

// /proc/mounts (fstab format).
[[nodiscard]] std::vector<MountEntry> parse_mounts(std::string_view text);

struct ProcessStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t rss_pages = 0;
};

// /proc/<pid>/stat. The command name (field 2) may hold spaces, parentheses
// and line feeds, so the fields are counted from the last ')'.
[[nodiscard]] std::optional<ProcessStat> parse_process_stat(std::string_view text);

struct ProcessIo {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};

// /proc/<pid>/io: "read_bytes" and "write_bytes", the bytes that reached or
// came from storage. Nothing when neither line is there.
[[nodiscard]] std::optional<ProcessIo> parse_process_io(std::string_view text);

}  // namespace vorn_compute_server::cloud::proc_text
