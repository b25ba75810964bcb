/*
 * Checks the statistics from the number conversions up to the shared sampler. The conversion and
 * JSON tests use hand-made structs. The HostSampler tests mostly run on a fixture that supplies
 * /proc files, disk space and a clock, so changing a file between two calls stands for activity
 * during the window. One last test samples the real host and can therefore check only ranges.
 */
#include "vorn_compute_server/cloud/stats/stats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <future>
#include <limits>

#include "proc_fixture.hpp"

using namespace vorn_compute_server::cloud;
using stats_testing::ProcFixture;
using namespace std::chrono_literals;

namespace {
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;
}  // namespace

TEST(StatsConversions, TruncateAndSaturate) {
  struct Case {
    double in;
    std::uint32_t out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The table covers truncation, values that are not positive, and both sides of the 32-bit limit.
  // 4294967295.0 already takes the saturating branch, with the same result as a cast.
  for (auto c : std::vector<Case>{{0.0, 0},
                                  {0.999, 0},
                                  {1234.9, 1234},
                                  {-5.0, 0},
                                  {nan, 0},
                                  {4294967295.0, 4294967295u},
                                  {4294967296.5, 4294967295u},
                                  {1e300, 4294967295u},
                                  {std::numeric_limits<double>::infinity(), 4294967295u}}) {
    EXPECT_EQ(saturating_u32(c.in), c.out) << c.in;
  }
  EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_u64(nan), 0u);
  // Single precision: 0.29f * 100 rounds to 29.0f, while the same product in
  // double precision is 28.99999916...
  EXPECT_EQ(percent_times_100(0.29f), 29u);
  EXPECT_EQ(percent_times_100(50.42f), 5042u);
  EXPECT_EQ(percent_times_100(200.0f), 20000u);
  EXPECT_EQ(percent_times_100(std::numeric_limits<float>::quiet_NaN()), 0u);
  // The scaled value, about 1e32, is still finite in single precision, so the integer limit is
  // what caps it.
  EXPECT_EQ(percent_times_100(1e30f), 4294967295u);
}

// Each case fills only the figures it is about; the rest keep their defaults. The check function
// then looks at the fields those figures feed.
TEST(StatsConversions, NodeStatsFromFigures) {
  struct Case {
    const char* name;
    NodeFigures in;
    std::function<void(const NodeStats&)> check;
  };
  std::vector<Case> cases = {
      {"memory 1023 of 4096 MiB",
       [] {
         NodeFigures f;
         // The 5 extra bytes vanish in the truncation to MiB, for the total as well as for the
         // used memory.
         f.total_memory_bytes = 4096 * MiB + 5;
         f.available_memory_bytes = 3073 * MiB;
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.memory_total_mb, 4096u);
         EXPECT_EQ(s.memory_used_mb, 1023u);
         EXPECT_EQ(s.memory_percent, 2497u);  // 2497.56 truncated
       }},
      {"less than 1 MiB of memory",
       [] {
         NodeFigures f;
         // One byte short of 1 MiB truncates to a total of 0, which would be the divisor of the
         // percentage.
         f.total_memory_bytes = MiB - 1;
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.memory_total_mb, 0u);
         EXPECT_EQ(s.memory_percent, 0u);
       }},
      {"available above total",
       [] {
         NodeFigures f;
         f.total_memory_bytes = 10 * MiB;
         f.available_memory_bytes = 11 * MiB;
         return f;
       }(),
       [](const NodeStats& s) { EXPECT_EQ(s.memory_used_mb, 0u); }},
      {"load averages",
       [] {
         NodeFigures f;
         // The three loads cover an exact value, a truncated one (1234.5 to 1234) and one whose
         // hundredfold exceeds 32 bits.
         f.load = {0.5, 12.345, 99999999.0};
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.load_avg_1, 50u);
         EXPECT_EQ(s.load_avg_5, 1234u);
         EXPECT_EQ(s.load_avg_15, 4294967295u);
       }},
      {"disks summed, used from the truncated GiB values",
       [] {
         NodeFigures f;
         // The last two figures are total and available bytes. Used space is just under 2.5 GiB
         // and truncates to 2, so the percentage is 2 of 4, not 62.5 percent.
         f.disks = {{"/dev/a", "/", "ext4", 3 * GiB, GiB + 5}, {"/dev/b", "/b", "xfs", 1 * GiB, GiB / 2}};
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.disk_total_gb, 4u);
         EXPECT_EQ(s.disk_used_gb, 2u);  // 4 GiB - 1.5 GiB - 5 bytes
         EXPECT_EQ(s.disk_percent, 5000u);
       }},
      {"disks under 1 GiB",
       [] {
         NodeFigures f;
         f.disks = {{"/dev/a", "/", "ext4", GiB - 1, 0}};
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.disk_total_gb, 0u);
         EXPECT_EQ(s.disk_percent, 0u);
       }},
      {"only interfaces not starting with lo count",
       [] {
         NodeFigures f;
         // Figures are bytes received and sent in the window, then the running totals. Only eth0
         // and wlan0 count: (300 + 0) * 5 = 1500 in and (20 + 1) * 5 = 105 out.
         f.interfaces = {{"lo", 1000, 1000, 9000, 9000},
                         {"eth0", 300, 20, 5000, 6000},
                         {"lo0", 7, 7, 7, 7},
                         {"lowpan0", 7, 7, 7, 7},
                         {"wlan0", 0, 1, 10, 20}};
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.network_rx_bytes_per_sec, 1500u);
         EXPECT_EQ(s.network_tx_bytes_per_sec, 105u);
         EXPECT_EQ(s.network_rx_bytes_total, 5010u);
         EXPECT_EQ(s.network_tx_bytes_total, 6020u);
       }},
      {"cpu, uptime, vms, time",
       [] {
         NodeFigures f;
         f.cpu_usage = 50.42f;
         f.uptime_secs = 77;
         f.running_vms = 3;
         f.timestamp = 1700000000;
         return f;
       }(),
       [](const NodeStats& s) {
         EXPECT_EQ(s.cpu_usage, 5042u);
         EXPECT_EQ(s.uptime_secs, 77u);
         EXPECT_EQ(s.running_vms, 3u);
         EXPECT_EQ(s.timestamp, 1700000000u);
       }},
  };
  for (const auto& c : cases) {
    // Names the case in failure messages, because the check functions do not know which case they
    // belong to.
    SCOPED_TRACE(c.name);
    c.check(make_node_stats(c.in));
  }
}

TEST(StatsConversions, VmStatsWithAndWithoutProcess) {
  // 123.456 percent truncates to 12345 hundredths, and the byte above 300 MiB is lost.
  ProcessInfo p{99, 123.456f, 300 * MiB + 1, 4096, 8192, 3600};
  EXPECT_EQ(make_vm_stats("abc1", 99, &p, 5), (VmStats{"abc1", 99, 12345, 300, 4096, 8192, 3600, 5}));
  EXPECT_EQ(make_vm_stats("abc1", std::nullopt, nullptr, 5), (VmStats{"abc1", 0, 0, 0, 0, 0, 0, 5}));
  // A pid without process data keeps the pid, unlike the case above, which reports 0.
  EXPECT_EQ(make_vm_stats("abc1", 1234, nullptr, 5), (VmStats{"abc1", 1234, 0, 0, 0, 0, 0, 5}));
}

TEST(StatsJson, MembersInBytewiseNameOrder) {
  // The values 1 to 17 follow the declaration order and are all different, so a member written
  // under the wrong name shows up in the text.
  NodeStats n{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  EXPECT_EQ(*node_stats_to_json(n),
            "{\"cpu_usage\":1,\"disk_percent\":7,\"disk_total_gb\":6,\"disk_used_gb\":5,\"load_avg_1\":9,"
            "\"load_avg_15\":11,\"load_avg_5\":10,\"memory_percent\":4,\"memory_total_mb\":3,\"memory_used_mb\":2,"
            "\"network_rx_bytes_per_sec\":13,\"network_rx_bytes_total\":15,\"network_tx_bytes_per_sec\":14,"
            "\"network_tx_bytes_total\":16,\"running_vms\":12,\"timestamp\":17,\"uptime_secs\":8}");
  // The largest 32-bit and 64-bit values must come out digit for digit, without passing through a
  // floating-point form.
  VmStats v{"k3x9", 4294967295u, 2, 3, 18446744073709551615ull, 5, 6, 7};
  EXPECT_EQ(*vm_stats_to_json(v),
            "{\"cpu_usage\":2,\"disk_read_bytes\":18446744073709551615,\"disk_write_bytes\":5,\"memory_rss_mb\":3,"
            "\"pid\":4294967295,\"timestamp\":7,\"uptime_secs\":6,\"vm_sid\":\"k3x9\"}");
  // The byte 0xFF cannot occur in valid UTF-8.
  v.vm_sid = "\xff";
  EXPECT_FALSE(vm_stats_to_json(v)) << "the writer's failure is reported, not thrown";
}

namespace {

// A host with two CPUs, 4 GiB, one disk, lo and eth0, and the process 500.
void write_host(ProcFixture& f) {
  // CPU counters start at 0, so what a test writes later is also the change since the first
  // reading.
  f.write("stat", "cpu  0 0 0 0 0 0 0 0 0 0\n");
  f.write("meminfo", "MemTotal: 4194304 kB\nMemAvailable: 3146752 kB\n");
  f.write("uptime", "3600.2 0\n");
  f.write("loadavg", "0.50 12.345 1.00 1/100 1\n");
  f.write("mounts", "/dev/vda / ext4 rw 0 0\n");
  // 10 GiB in total with 6 GiB available leaves 4 GiB used, or 4000 hundredths of a percent.
  f.set_space("/", {10 * GiB, 6 * GiB, 1});
  f.write("net/dev", stats_testing::net_dev({{"lo", 0, 0}, {"eth0", 1000, 1000}}));
  f.write_process(500, 0, 0, 100, 1);
}

}  // namespace

TEST(HostSampler, NodeSampleCoversItsWindow) {
  ProcFixture f;
  write_host(f);
  // The window is 0 ms because the test calls the begin and finish steps itself and changes the
  // files in between.
  HostSampler sampler({f.options(), 0ms});
  sampler.begin_node_sample();
  // During the window: 60 of 80 ticks busy, 300 bytes in and 40 out on eth0,
  // plenty on lo.
  f.write("stat", "cpu  60 0 0 20 0 0 0 0 0 0\n");
  f.write("net/dev", stats_testing::net_dev({{"lo", 99999, 99999}, {"eth0", 1300, 1040}}));
  // CPU usage is 60 of 80 ticks, hence 7500. On eth0 the changes of 300 and 40 bytes give rates of
  // 1500 and 200, while the totals are the counters themselves.
  NodeStats s = sampler.finish_node_sample(2);
  EXPECT_EQ(s.cpu_usage, 7500u);
  EXPECT_EQ(s.memory_used_mb, 1023u);
  EXPECT_EQ(s.memory_total_mb, 4096u);
  EXPECT_EQ(s.memory_percent, 2497u);
  EXPECT_EQ(s.disk_total_gb, 10u);
  EXPECT_EQ(s.disk_used_gb, 4u);
  EXPECT_EQ(s.disk_percent, 4000u);
  EXPECT_EQ(s.uptime_secs, 3600u);
  EXPECT_EQ(s.load_avg_1, 50u);
  EXPECT_EQ(s.load_avg_5, 1234u);
  EXPECT_EQ(s.load_avg_15, 100u);
  EXPECT_EQ(s.running_vms, 2u);
  EXPECT_EQ(s.network_rx_bytes_per_sec, 1500u);
  EXPECT_EQ(s.network_tx_bytes_per_sec, 200u);
  EXPECT_EQ(s.network_rx_bytes_total, 1300u);
  EXPECT_EQ(s.network_tx_bytes_total, 1040u);
  EXPECT_GT(s.timestamp, 1600000000u);
}

TEST(HostSampler, VmSample) {
  ProcFixture f;
  write_host(f);
  HostSampler sampler({f.options(), 0ms});
  // One second passes on the fixture's clock. The 150 + 50 ticks written next are two seconds of
  // CPU time, hence 200 percent.
  f.advance(1s);
  f.write_process(500, 150, 50, 100, 2560);
  f.write("500/io", "read_bytes: 11\nwrite_bytes: 22\n");
  VmStats v = sampler.collect_vm_stats("vm01", 500);
  EXPECT_EQ(v.pid, 500u);
  EXPECT_EQ(v.cpu_usage, 20000u) << "two CPUs busy for the whole second";
  // 2560 resident pages of 4 KiB make 10 MiB.
  EXPECT_EQ(v.memory_rss_mb, 10u);
  EXPECT_EQ(v.disk_read_bytes, 11u);
  EXPECT_EQ(v.disk_write_bytes, 22u);
  // The process started 100 ticks, or one second, after boot, and the host has been up for 3600
  // seconds.
  EXPECT_EQ(v.uptime_secs, 3599u);
  EXPECT_GT(v.timestamp, 0u);
  // From here on the lookup finds no process, although the sampler held figures for it a moment
  // ago.
  f.remove("500");
  // The clock may pass a second between the two samples.
  const VmStats ended = sampler.collect_vm_stats("vm01", 500);
  EXPECT_EQ(ended, (VmStats{"vm01", 500, 0, 0, 0, 0, 0, ended.timestamp})) << "ended process: pid kept, zeros";
  EXPECT_GE(ended.timestamp, v.timestamp);
  VmStats none = sampler.collect_vm_stats("vm02", std::nullopt);
  EXPECT_EQ(none.pid, 0u);
  EXPECT_EQ(none.cpu_usage, 0u);
  EXPECT_GT(none.timestamp, 0u);
}

TEST(StatsSampler, BlockingAndAsynchronousCallersShareOneSampler) {
  ProcFixture f;
  write_host(f);
  auto shared = make_shared_stats_sampler({f.options(), 5ms});
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{2, 4, std::chrono::milliseconds(1000)});

  std::promise<NodeStats> async_result;
  std::promise<VmStats> async_vm;
  // The callbacks refer to promises on this stack frame, so the test must wait for both futures
  // before it returns.
  shared->async_collect_node_stats(runtime, 7, [&](NodeStats s) { async_result.set_value(s); });
  shared->async_collect_vm_stats(runtime, "vm02", 500, [&](VmStats s) { async_vm.set_value(s); });
  // The blocking calls run on the test's own thread and compete with the two pending samples for
  // the lock. The order is open, so the checks rely only on values that do not depend on it.
  NodeStats blocking = node_stats_blocking(shared, 3);
  VmStats vm = vm_stats_blocking(shared, "vm01", 500);
  NodeStats from_async = async_result.get_future().get();
  VmStats vm_from_async = async_vm.get_future().get();

  EXPECT_EQ(blocking.running_vms, 3u);
  EXPECT_EQ(from_async.running_vms, 7u);
  EXPECT_EQ(from_async.memory_total_mb, 4096u);
  EXPECT_EQ(vm.pid, 500u);
  EXPECT_EQ(vm_from_async.vm_sid, "vm02");
  EXPECT_EQ(vm_from_async.pid, 500u);
  EXPECT_EQ(vm_from_async.memory_rss_mb, vm.memory_rss_mb);
  // The mutex is free again once both are done.
  auto guard = shared->mutex().lock();
  // A sample that kept its guard would make the lock call above hang instead of failing here.
  EXPECT_TRUE(guard.owns_lock());
}

TEST(HostSampler, RealHostSample) {
  HostSampler sampler({{}, 20ms});
  NodeStats s = sampler.collect_node_stats(0);
  EXPECT_GT(s.memory_total_mb, 0u);
  // 10000 is 100 percent: usage of the whole host is an average over its CPUs, unlike that of a
  // process, which can exceed it.
  EXPECT_LE(s.cpu_usage, 10000u);
  EXPECT_LE(s.memory_percent, 10000u);
  EXPECT_GT(s.uptime_secs, 0u);
  auto json = node_stats_to_json(s);
  ASSERT_TRUE(json);
  // Checks only the first and last member names, as the values differ from host to host.
  EXPECT_EQ(json->rfind("{\"cpu_usage\":", 0), 0u);
  EXPECT_NE(json->find(",\"uptime_secs\":"), std::string::npos);
  EXPECT_EQ(json->back(), '}');
  // The test's own process is sure to exist and to have resident memory. "self" is merely the
  // label stored as the SID.
  VmStats v = sampler.collect_vm_stats("self", static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(v.memory_rss_mb, 0u);
  EXPECT_EQ(v.pid, static_cast<std::uint32_t>(::getpid()));
}
