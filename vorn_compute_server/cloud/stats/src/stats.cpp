/*
 * Turns raw host and process readings into integer statistics, and those into JSON. HostSampler
 * reads the figures and passes them to the pure make_node_stats and make_vm_stats, which scale,
 * truncate and saturate. A node sample needs two readings with a window between them:
 * begin_node_sample, the wait, then finish_node_sample. StatsSampler wraps one HostSampler in a
 * mutex held for the whole sample, so blocking and asynchronous callers cannot disturb each
 * other's readings.
 */
#include "vorn_compute_server/cloud/stats/stats.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

// Unsigned addition wraps on overflow, and the wrapped sum is then smaller than either operand,
// which is what the comparison detects.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? UINT64_MAX : r;
}

// The limit is tested by division before multiplying, because the product itself would wrap. The
// check for zero keeps the division valid.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// Node samples take 200-millisecond windows; five of them make a second.
constexpr std::uint64_t kWindowsPerSecond = 5;

// The writer throws on text that is not valid UTF-8; the exception becomes an error value so that
// callers need not catch.
tl::expected<std::string, std::string> dump(const nlohmann::json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Drops the fraction, so 1234.9 gives 1234. Both range checks must come before the cast, since
// converting an out-of-range double to an integer is undefined behaviour.
std::uint32_t saturating_u32(double value) noexcept {
  if (!(value > 0)) return 0;  // negative and NaN
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(value);
}

// The limit is not representable as a double and rounds up to 2^64. Every double below that fits
// the result type, so the cast is reached only with values it can hold.
std::uint64_t saturating_u64(double value) noexcept {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

// The product is rounded to single precision before it is widened. Multiplying as double would
// turn 0.29f into 28 instead of 29.
std::uint32_t percent_times_100(float value) noexcept {
  float scaled = value * 100.0f;
  return saturating_u32(static_cast<double>(scaled));
}

// A clock set before 1970 gives a negative count, which is reported as 0 instead of wrapping to a
// huge value.
std::uint64_t unix_time_now() noexcept {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

// Percentages are stored in hundredths of a percent and load averages in hundredths. Figures left
// at 0 in the input stay 0 in the result.
NodeStats make_node_stats(const NodeFigures& f) {
  NodeStats s;
  s.cpu_usage = percent_times_100(f.cpu_usage);

  // Available memory above the total counts as nothing used; a plain unsigned subtraction would
  // wrap.
  std::uint64_t used_memory =
      f.total_memory_bytes > f.available_memory_bytes ? f.total_memory_bytes - f.available_memory_bytes : 0;
  s.memory_total_mb = f.total_memory_bytes / kMiB;
  s.memory_used_mb = used_memory / kMiB;
  // The ratio uses the truncated MiB values, so it agrees with the two reported figures: 1023 of
  // 4096 gives 2497.56, stored as 2497. A host under 1 MiB skips the division by zero.
  if (s.memory_total_mb > 0) {
    s.memory_percent =
        saturating_u32(static_cast<double>(s.memory_used_mb) / static_cast<double>(s.memory_total_mb) * 10000.0);
  }

  std::uint64_t disk_total = 0, disk_available = 0;
  for (const auto& d : f.disks) {
    disk_total = add_sat(disk_total, d.total_bytes);
    disk_available = add_sat(disk_available, d.available_bytes);
  }
  s.disk_total_gb = disk_total / kGiB;
  // The subtraction happens in bytes and only its result is truncated. With 4 GiB in total and 1.5
  // GiB plus 5 bytes available, this gives 2.
  s.disk_used_gb = (disk_total > disk_available ? disk_total - disk_available : 0) / kGiB;
  if (s.disk_total_gb > 0) {
    s.disk_percent =
        saturating_u32(static_cast<double>(s.disk_used_gb) / static_cast<double>(s.disk_total_gb) * 10000.0);
  }

  s.uptime_secs = f.uptime_secs;
  // A load of 12.345 becomes 1234; the fraction is cut, not rounded.
  s.load_avg_1 = saturating_u32(f.load.one * 100.0);
  s.load_avg_5 = saturating_u32(f.load.five * 100.0);
  s.load_avg_15 = saturating_u32(f.load.fifteen * 100.0);
  s.running_vms = f.running_vms;

  for (const auto& i : f.interfaces) {
    // Loopback traffic is the host talking to itself; "lo0" and "lowpan0" go too.
    if (std::string_view(i.name).substr(0, 2) == "lo") continue;
    // The counters cover one window: 300 bytes received become 1500 per second. The factor is
    // fixed and does not follow the sampler's window option.
    s.network_rx_bytes_per_sec = add_sat(s.network_rx_bytes_per_sec, mul_sat(i.received, kWindowsPerSecond));
    s.network_tx_bytes_per_sec = add_sat(s.network_tx_bytes_per_sec, mul_sat(i.transmitted, kWindowsPerSecond));
    s.network_rx_bytes_total = add_sat(s.network_rx_bytes_total, i.total_received);
    s.network_tx_bytes_total = add_sat(s.network_tx_bytes_total, i.total_transmitted);
  }
  s.timestamp = f.timestamp;
  return s;
}

// The pid is kept even when no process is found, so a caller can tell a VM whose process has ended
// (pid set, figures 0) from one without a pid (pid 0).
VmStats make_vm_stats(std::string vm_sid, std::optional<std::uint32_t> pid, const ProcessInfo* process,
                      std::uint64_t timestamp) {
  VmStats s;
  s.vm_sid = std::move(vm_sid);
  s.pid = pid.value_or(0);
  s.timestamp = timestamp;
  if (pid && process) {
    s.cpu_usage = percent_times_100(process->cpu_usage);
    s.memory_rss_mb = process->memory_bytes / kMiB;
    s.disk_read_bytes = process->disk_read_bytes;
    s.disk_write_bytes = process->disk_write_bytes;
    s.uptime_secs = process->run_time_secs;
  }
  return s;
}

tl::expected<std::string, std::string> node_stats_to_json(const NodeStats& s) {
  // nlohmann::json keeps object members sorted by name, bytewise.
  nlohmann::json j = {
      {"cpu_usage", s.cpu_usage},
      {"memory_used_mb", s.memory_used_mb},
      {"memory_total_mb", s.memory_total_mb},
      {"memory_percent", s.memory_percent},
      {"disk_used_gb", s.disk_used_gb},
      {"disk_total_gb", s.disk_total_gb},
      {"disk_percent", s.disk_percent},
      {"uptime_secs", s.uptime_secs},
      {"load_avg_1", s.load_avg_1},
      {"load_avg_5", s.load_avg_5},
      {"load_avg_15", s.load_avg_15},
      {"running_vms", s.running_vms},
      {"network_rx_bytes_per_sec", s.network_rx_bytes_per_sec},
      {"network_tx_bytes_per_sec", s.network_tx_bytes_per_sec},
      {"network_rx_bytes_total", s.network_rx_bytes_total},
      {"network_tx_bytes_total", s.network_tx_bytes_total},
      {"timestamp", s.timestamp},
  };
  return dump(j);
}

// The SID is the one free text here; if it is not valid UTF-8 the result is an error instead of a
// string.
tl::expected<std::string, std::string> vm_stats_to_json(const VmStats& s) {
  nlohmann::json j = {
      {"vm_sid", s.vm_sid},
      {"pid", s.pid},
      {"cpu_usage", s.cpu_usage},
      {"memory_rss_mb", s.memory_rss_mb},
      {"disk_read_bytes", s.disk_read_bytes},
      {"disk_write_bytes", s.disk_write_bytes},
      {"uptime_secs", s.uptime_secs},
      {"timestamp", s.timestamp},
  };
  return dump(j);
}

// Reading everything up front leaves an earlier reading to compare with, so collect_vm_stats can
// report CPU usage on its first call without a begin step.
HostSampler::HostSampler(StatsSamplerOptions options)
    : system_(options.system), networks_(options.system.proc_root), window_(options.window) {
  for (int i = 0; i < 2; ++i) {
    system_.refresh_memory();
    system_.refresh_cpu();
    system_.refresh_processes();
  }
  networks_.refresh();
}

// Takes the first CPU and network reading, which opens the window. Any other refresh of these
// before finish_node_sample would shorten the span measured.
void HostSampler::begin_node_sample() {
  system_.refresh_cpu();
  networks_.refresh();
}

// Closes the window opened by begin_node_sample: CPU usage and interface traffic are changes since
// that reading, while memory, disks, load and uptime describe this moment.
NodeStats HostSampler::finish_node_sample(std::uint32_t running_vms) {
  system_.refresh_memory();
  system_.refresh_cpu();
  system_.refresh_processes();
  networks_.refresh();
  NodeFigures f;
  f.cpu_usage = system_.global_cpu_usage();
  f.total_memory_bytes = system_.total_memory();
  f.available_memory_bytes = system_.available_memory();
  f.disks = system_.disks();
  f.uptime_secs = system_.uptime();
  f.load = system_.load_average();
  f.interfaces = networks_.list();
  f.running_vms = running_vms;
  f.timestamp = unix_time_now();
  return make_node_stats(f);
}

NodeStats HostSampler::collect_node_stats(std::uint32_t running_vms) {
  begin_node_sample();
  std::this_thread::sleep_for(window_);
  return finish_node_sample(running_vms);
}

// Refreshes just the one process. The lookup gives null once that process has ended, and
// make_vm_stats then reports zeros.
VmStats HostSampler::collect_vm_stats(std::string vm_sid, std::optional<std::uint32_t> pid) {
  const ProcessInfo* process = nullptr;
  if (pid) {
    system_.refresh_process(*pid);
    process = system_.process(*pid);
  }
  return make_vm_stats(std::move(vm_sid), pid, process, unix_time_now());
}

// Blocks for the lock and then for the whole window. If such callers occupied every I/O thread, an
// asynchronous sample could not run its timer handler and would keep the lock.
NodeStats StatsSampler::node_stats_blocking(std::uint32_t running_vms) {
  auto guard = mutex_.lock();
  return host_.collect_node_stats(running_vms);
}

VmStats StatsSampler::vm_stats_blocking(std::string vm_sid, std::optional<std::uint32_t> pid) {
  auto guard = mutex_.lock();
  return host_.collect_vm_stats(std::move(vm_sid), pid);
}

// Runs as a chain: lock, first reading on a worker, timer, second reading on a worker, then done
// on the I/O executor. No worker is tied up during the window. The sampler and the runtime are
// captured by address and must outlive the chain.
void StatsSampler::async_collect_node_stats(vorn_common::Runtime& runtime, std::uint32_t running_vms,
                                            std::function<void(NodeStats)> done) {
  auto io = runtime.io().get_executor();
  mutex_.async_lock(io, [this, &runtime, io, running_vms, done](vorn_common::AsyncMutex::Guard g) mutable {
    // The later steps capture copies of this pointer, which keeps the one lock held across the
    // changes of thread.
    auto guard = std::make_shared<vorn_common::AsyncMutex::Guard>(std::move(g));
    runtime.spawn_blocking([this, &runtime, io, running_vms, done, guard] {
      host_.begin_node_sample();
      // The handler captures the timer too. Otherwise it would be destroyed when this lambda
      // returns, which would cancel the wait.
      auto timer = std::make_shared<asio::steady_timer>(io, host_.window());
      timer->async_wait([this, timer, &runtime, io, running_vms, done, guard](const std::error_code&) {
        runtime.spawn_blocking([this, io, running_vms, done, guard] {
          NodeStats stats = host_.finish_node_sample(running_vms);
          // Unlocking before posting lets done start another sample without waiting for its own
          // lock.
          guard->unlock();
          asio::post(io, [done, stats] { done(stats); });
        });
      });
    });
  });
}

// Needs no window, as usage is measured against the process's previous reading, so one worker step
// under the lock is enough.
void StatsSampler::async_collect_vm_stats(vorn_common::Runtime& runtime, std::string vm_sid,
                                          std::optional<std::uint32_t> pid, std::function<void(VmStats)> done) {
  auto io = runtime.io().get_executor();
  mutex_.async_lock(
      io, [this, &runtime, io, vm_sid = std::move(vm_sid), pid, done](vorn_common::AsyncMutex::Guard g) mutable {
        auto guard = std::make_shared<vorn_common::AsyncMutex::Guard>(std::move(g));
        runtime.spawn_blocking([this, io, vm_sid = std::move(vm_sid), pid, done, guard]() mutable {
          VmStats stats = host_.collect_vm_stats(std::move(vm_sid), pid);
          guard->unlock();
          asio::post(io, [done, stats = std::move(stats)] { done(stats); });
        });
      });
}

SharedStatsSampler make_shared_stats_sampler(StatsSamplerOptions options) {
  return std::make_shared<StatsSampler>(std::move(options));
}

// The pointer is dereferenced unchecked and must not be null.
NodeStats node_stats_blocking(const SharedStatsSampler& sampler, std::uint32_t running_vms) {
  return sampler->node_stats_blocking(running_vms);
}

VmStats vm_stats_blocking(const SharedStatsSampler& sampler, std::string vm_sid, std::optional<std::uint32_t> pid) {
  return sampler->vm_stats_blocking(std::move(vm_sid), pid);
}

}  // namespace vorn_compute_server::cloud
