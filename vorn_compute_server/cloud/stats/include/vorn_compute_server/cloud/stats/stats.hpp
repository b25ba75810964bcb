// Node and VM statistics: the records `NodeStats` and `VmStats`, their
// integer conversions and JSON form, and the `StatsSampler` that takes them.
//
// Percentages and load averages are integers times 100 (5042 means 50.42).
// Every float-to-integer conversion truncates toward zero and saturates:
// negative and not-a-number values give 0, values above the field's maximum
// give the maximum.
//
// A node sample takes a little over one 200-millisecond window: CPU usage and
// network rates cover the window between its two refreshes, and the rates
// are the window's byte counts times 5 (windows per second).
//
// Thread-safety: `HostSampler` is not thread-safe. `StatsSampler` puts one
// behind an `AsyncMutex` and takes that mutex for the whole sample,
// 200-millisecond window included, so samples never overlap and each caller
// waits for the one in progress; its members may be called from any thread
// (the blocking ones never from an I/O thread).
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn_common/async_mutex.hpp>
#include "vorn_compute_server/cloud/stats/system_info.hpp"
#include "vorn_common/runtime.hpp"

namespace vorn_compute_server::cloud {

// Field order is the record's; the JSON form orders members by name.
struct NodeStats {
  std::uint32_t cpu_usage = 0;
  std::uint64_t memory_used_mb = 0;
  std::uint64_t memory_total_mb = 0;
  std::uint32_t memory_percent = 0;
  std::uint64_t disk_used_gb = 0;
  std::uint64_t disk_total_gb = 0;
  std::uint32_t disk_percent = 0;
  std::uint64_t uptime_secs = 0;
  std::uint32_t load_avg_1 = 0;
  std::uint32_t load_avg_5 = 0;
  std::uint32_t load_avg_15 = 0;
  std::uint32_t running_vms = 0;
  std::uint64_t network_rx_bytes_per_sec = 0;
  std::uint64_t network_tx_bytes_per_sec = 0;
  std::uint64_t network_rx_bytes_total = 0;
  std::uint64_t network_tx_bytes_total = 0;
  std::uint64_t timestamp = 0;

  bool operator==(const NodeStats&) const = default;
};

struct VmStats {
  std::string vm_sid;
  std::uint32_t pid = 0;
  std::uint32_t cpu_usage = 0;
  std::uint64_t memory_rss_mb = 0;
  std::uint64_t disk_read_bytes = 0;
  std::uint64_t disk_write_bytes = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t timestamp = 0;

  bool operator==(const VmStats&) const = default;
};

// Saturating, truncating conversions.
[[nodiscard]] std::uint32_t saturating_u32(double value) noexcept;
[[nodiscard]] std::uint64_t saturating_u64(double value) noexcept;
// Percent (or load) as an integer times 100, multiplied in single precision.
[[nodiscard]] std::uint32_t percent_times_100(float value) noexcept;

// Seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
[[nodiscard]] std::uint64_t unix_time_now() noexcept;

// The raw figures of one node sample.
struct NodeFigures {
  float cpu_usage = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::vector<DiskInfo> disks;
  std::uint64_t uptime_secs = 0;
  LoadAverages load;
  std::vector<NetworkInterfaceInfo> interfaces;
  std::uint32_t running_vms = 0;
  std::uint64_t timestamp = 0;
};

// The conversions of a node sample. Interfaces whose names begin with "lo"
// are not counted.
[[nodiscard]] NodeStats make_node_stats(const NodeFigures& figures);

// The VM record: no pid, or a pid without a live process, gives zeros for
// every measured field.
[[nodiscard]] VmStats make_vm_stats(std::string vm_sid, std::optional<std::uint32_t> pid, const ProcessInfo* process,
                                    std::uint64_t timestamp);

// Compact JSON objects with members in ascending bytewise order of their
// names. Fails only when the JSON writer fails (its message).
[[nodiscard]] tl::expected<std::string, std::string> node_stats_to_json(const NodeStats& stats);
[[nodiscard]] tl::expected<std::string, std::string> vm_stats_to_json(const VmStats& stats);

struct StatsSamplerOptions {
  SystemInfoOptions system;
  std::chrono::milliseconds window{200};
};

// The sampling itself, without locking: a system-information snapshot and
// the interface list, kept between samples for their previous values.
class HostSampler {
 public:
  // Loads memory, CPU and the process table, refreshes them once more and
  // loads the interface list, so the first sample has previous values.
  explicit HostSampler(StatsSamplerOptions options = {});

  // A node sample in two halves around the window, for callers that wait the
  // window without holding a thread: `begin_node_sample`, wait `window()`,
  // `finish_node_sample`.
  void begin_node_sample();
  [[nodiscard]] NodeStats finish_node_sample(std::uint32_t running_vms);
  // The whole node sample; sleeps the window on the calling thread.
  [[nodiscard]] NodeStats collect_node_stats(std::uint32_t running_vms);

  // Refreshes one process entry (no waiting period of its own).
  [[nodiscard]] VmStats collect_vm_stats(std::string vm_sid, std::optional<std::uint32_t> pid);

  [[nodiscard]] std::chrono::milliseconds window() const { return window_; }

 private:
  SystemInfo system_;
  NetworkInterfaces networks_;
  std::chrono::milliseconds window_;
};

// The process's one sampler: a `HostSampler` behind an `AsyncMutex`, shared by
// `computeservice.node_stats`, `computeservice.vm_stats` and the heartbeat.
// Every operation holds the mutex for its whole sample (a node sample's
// window included) and releases it as soon as the record is complete.
class StatsSampler {
 public:
  explicit StatsSampler(StatsSamplerOptions options = {}) : host_(std::move(options)) {}
  StatsSampler(const StatsSampler&) = delete;
  StatsSampler& operator=(const StatsSampler&) = delete;

  // For code on the blocking pool (never an I/O thread): waits for the mutex
  // on the calling thread and samples. A node sample occupies the thread for
  // its whole window.
  [[nodiscard]] NodeStats node_stats_blocking(std::uint32_t running_vms);
  [[nodiscard]] VmStats vm_stats_blocking(std::string vm_sid, std::optional<std::uint32_t> pid);

  // For asynchronous tasks: waits for the mutex without holding a thread,
  // runs the two halves of the sample on the runtime's blocking pool (they
  // read /proc and statvfs), waits the window on a timer and posts
  // `done(stats)` to the runtime's io_context. The sampler and the runtime
  // must outlive the operation. When the runtime shuts down midway, `done`
  // is never called and the mutex is released.
  void async_collect_node_stats(vorn_common::Runtime& runtime, std::uint32_t running_vms,
                                std::function<void(NodeStats)> done);
  // The same for one process entry: waits for the mutex without holding a
  // thread, refreshes the entry on the blocking pool and posts `done(stats)`
  // to the runtime's io_context.
  void async_collect_vm_stats(vorn_common::Runtime& runtime, std::string vm_sid, std::optional<std::uint32_t> pid,
                              std::function<void(VmStats)> done);

  // The mutex itself, for callers that group several operations.
  [[nodiscard]] vorn_common::AsyncMutex& mutex() { return mutex_; }

 private:
  vorn_common::AsyncMutex mutex_;
  HostSampler host_;
};

using SharedStatsSampler = std::shared_ptr<StatsSampler>;

[[nodiscard]] SharedStatsSampler make_shared_stats_sampler(StatsSamplerOptions options = {});

// The same as the members, by shared handle.
[[nodiscard]] NodeStats node_stats_blocking(const SharedStatsSampler& sampler, std::uint32_t running_vms);
[[nodiscard]] VmStats vm_stats_blocking(const SharedStatsSampler& sampler, std::string vm_sid,
                                        std::optional<std::uint32_t> pid);

}  // namespace vorn_compute_server::cloud
