// The host's system-information reader: CPU usage, memory, uptime, load
// averages, mounted disks, network byte counters and the process table, read
// from the kernel's /proc files and statvfs(3).
//
// CPU figures are differences between two refreshes, so `SystemInfo` keeps the
// values of the previous refresh: the global usage covers the time between the
// last two `refresh_cpu` calls; a process's usage covers the time between the
// last two refreshes of its entry (whole table or single entry). A figure the
// host cannot supply (file missing, unreadable, malformed) reads as 0.
//
// The whole-table refresh reads each process's CPU time, resident memory and
// start time; the single-entry refresh reads its I/O counters as well, so the
// per-process disk figures are as of the entry's last single refresh. That
// keeps a full refresh of a host with thousands of processes at one small
// file read per process.
//
// Disks: mounted file systems, freshly read on every call, without pseudo and
// memory file systems, container overlays, network file systems (their
// statvfs can hang on a lost server) and mounts below /proc, /sys, /dev and
// /run (except /run/media); a file system mounted several times (bind mounts)
// counts once.
//
// The /proc root, the statvfs call and the clock are injectable so that tests
// can run the reader over fixture files.
//
// Thread-safety: none; callers serialise access (the statistics sampler keeps
// one instance behind its mutex). Const members read files but change nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn_compute_server::cloud {

struct FileSystemSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t device_id = 0;  // file systems with equal ids are one disk
};

// Measures the file system mounted at a path; nothing when it cannot.
using StatvfsFunction = std::function<std::optional<FileSystemSpace>(const std::string& mount_point)>;

struct SystemInfoOptions {
  std::string proc_root = "/proc";
  StatvfsFunction statvfs;                                       // empty: statvfs(3) and stat(2)
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock::now
  long clock_ticks_per_sec = 0;                                  // 0: sysconf(_SC_CLK_TCK)
  std::uint64_t page_size = 0;                                   // 0: sysconf(_SC_PAGESIZE)
};

struct LoadAverages {
  double one = 0;
  double five = 0;
  double fifteen = 0;
};

struct DiskInfo {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct ProcessInfo {
  std::uint32_t pid = 0;
  float cpu_usage = 0;             // percent of one CPU since the entry's previous refresh
  std::uint64_t memory_bytes = 0;  // resident
  std::uint64_t disk_read_bytes = 0;
  std::uint64_t disk_write_bytes = 0;
  std::uint64_t run_time_secs = 0;
};

struct NetworkInterfaceInfo {
  std::string name;
  std::uint64_t received = 0;     // bytes since the previous refresh
  std::uint64_t transmitted = 0;  // bytes since the previous refresh
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
};

class SystemInfo {
 public:
  explicit SystemInfo(SystemInfoOptions options = {});

  // CPU usage of every CPU and of the whole host since the previous call.
  void refresh_cpu();
  // Main memory and swap.
  void refresh_memory();
  // Every process; entries of processes that ended are dropped.
  void refresh_processes();
  // One process, I/O counters included; its entry is dropped when it ended.
  void refresh_process(std::uint32_t pid);

  // Percent, 0 to 100.
  [[nodiscard]] float global_cpu_usage() const { return global_cpu_usage_; }
  [[nodiscard]] const std::vector<float>& cpu_usages() const { return cpu_usages_; }
  [[nodiscard]] std::uint64_t total_memory() const { return total_memory_; }
  [[nodiscard]] std::uint64_t available_memory() const { return available_memory_; }
  [[nodiscard]] std::uint64_t total_swap() const { return total_swap_; }
  [[nodiscard]] std::uint64_t free_swap() const { return free_swap_; }
  [[nodiscard]] const ProcessInfo* process(std::uint32_t pid) const;
  [[nodiscard]] std::size_t process_count() const { return processes_.size(); }

  // Read afresh on every call.
  [[nodiscard]] std::uint64_t uptime() const;
  [[nodiscard]] LoadAverages load_average() const;
  [[nodiscard]] std::vector<DiskInfo> disks() const;

 private:
  struct Entry {
    ProcessInfo info;
    std::uint64_t cpu_ticks = 0;
    std::uint64_t start_ticks = 0;
    std::chrono::steady_clock::time_point refreshed_at;
    std::uint64_t generation = 0;
  };
  struct CpuSample {
    std::uint64_t busy = 0;
    std::uint64_t idle = 0;
  };

  [[nodiscard]] double uptime_exact() const;
  void update_entry(std::uint32_t pid, const char* stat_text, std::size_t stat_len, double uptime_secs,
                    std::chrono::steady_clock::time_point now);

  SystemInfoOptions options_;
  std::vector<CpuSample> cpu_previous_;
  float global_cpu_usage_ = 0;
  std::vector<float> cpu_usages_;
  std::uint64_t total_memory_ = 0;
  std::uint64_t available_memory_ = 0;
  std::uint64_t total_swap_ = 0;
  std::uint64_t free_swap_ = 0;
  std::unordered_map<std::uint32_t, Entry> processes_;
  std::uint64_t generation_ = 0;
};

// The network interfaces with their byte counters. An interface seen for the
// first time, or whose counter went backwards (driver reset, counter wrap),
// reports 0 bytes since the previous refresh.
//
// Thread-safety: none, as for `SystemInfo`.
class NetworkInterfaces {
 public:
  explicit NetworkInterfaces(std::string proc_root = "/proc");
  // Reads the counters; interfaces that no longer exist are dropped.
  void refresh();
  [[nodiscard]] const std::vector<NetworkInterfaceInfo>& list() const { return interfaces_; }

 private:
  std::string proc_root_;
  std::vector<NetworkInterfaceInfo> interfaces_;
};

}  // namespace vorn_compute_server::cloud
