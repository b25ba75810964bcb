/*
 * Runs SystemInfo and NetworkInterfaces against a made-up proc tree, with the clock and the disk
 * sizes set by the fixture. The usual course is to write files, refresh, change the files or
 * advance the clock, refresh again and compare the figures with values worked out by hand. One
 * test uses the real host instead and therefore checks only rough bounds.
 */
#include "vorn_compute_server/cloud/stats/system_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "proc_fixture.hpp"

using namespace vorn_compute_server::cloud;
using stats_testing::ProcFixture;
using namespace std::chrono_literals;

TEST(SystemInfo, CpuUsageCoversTheTimeBetweenTwoRefreshes) {
  ProcFixture f;
  // The first line is the total and the cpuN lines follow, the order refresh_cpu relies on when it
  // splits global from per-CPU usage.
  f.write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0 0 0\n");
  SystemInfo s(f.options());
  s.refresh_cpu();
  // 30 busy and 10 idle ticks on cpu0, 10 busy and 30 idle on cpu1.
  f.write("stat", "cpu  140 0 100 840 0 0 0 0 0 0\ncpu0 80 0 50 410 0 0 0 0 0 0\ncpu1 60 0 50 430 0 0 0 0 0 0\n");
  s.refresh_cpu();
  // The total line gained 40 busy and 40 idle ticks, so 40 / 80 is 50 percent.
  EXPECT_FLOAT_EQ(s.global_cpu_usage(), 50.0f);
  ASSERT_EQ(s.cpu_usages().size(), 2u);
  EXPECT_FLOAT_EQ(s.cpu_usages()[0], 75.0f);
  EXPECT_FLOAT_EQ(s.cpu_usages()[1], 25.0f);
  // No tick passed, or counters went backwards: 0, not a division by zero.
  s.refresh_cpu();
  EXPECT_EQ(s.global_cpu_usage(), 0.0f);
  // All counters are now below the stored ones, so both differences are clamped to 0.
  f.write("stat", "cpu  1 0 1 1 0 0 0 0 0 0\n");
  s.refresh_cpu();
  EXPECT_EQ(s.global_cpu_usage(), 0.0f);
}

// With nothing in the proc tree, each reader has to fall back to zero or an empty result without
// failing.
TEST(SystemInfo, MissingFilesReadAsZero) {
  ProcFixture f;
  SystemInfo s(f.options());
  s.refresh_cpu();
  s.refresh_memory();
  s.refresh_processes();
  EXPECT_EQ(s.global_cpu_usage(), 0.0f);
  EXPECT_EQ(s.total_memory(), 0u);
  EXPECT_EQ(s.uptime(), 0u);
  EXPECT_EQ(s.load_average().fifteen, 0.0);
  EXPECT_TRUE(s.disks().empty());
  EXPECT_EQ(s.process_count(), 0u);
}

TEST(SystemInfo, ProcessTableCpuMemoryRunTimeAndChurn) {
  ProcFixture f;
  f.write("uptime", "1000.50 0\n");
  f.write_process(10, 100, 100, 50000, 256);  // started at 500 s
  f.write_process(11, 0, 0, 99000, 1);
  // Has a readable stat file but a name that is not a number, so the count of 2 below shows that
  // it was passed over.
  f.write("self/stat", "not a process directory\n");
  SystemInfo s(f.options());
  s.refresh_processes();
  ASSERT_EQ(s.process_count(), 2u);
  // A new entry has no earlier ticks to compare with, although the process has already used 200.
  EXPECT_EQ(s.process(10)->cpu_usage, 0.0f) << "no previous value yet";

  f.advance(2s);
  f.write_process(10, 300, 200, 50000, 512);  // 300 ticks = 3 s of CPU in 2 s
  f.remove("11");
  f.write_process(12, 5, 5, 100, 1);
  s.refresh_processes();
  ASSERT_NE(s.process(10), nullptr);
  // Ticks rose from 200 to 500 within 2 s.
  EXPECT_FLOAT_EQ(s.process(10)->cpu_usage, 150.0f) << "percent of one CPU";
  EXPECT_EQ(s.process(10)->memory_bytes, 512u * 4096);
  // 1000.5 s of uptime minus the start at 500 s, cut to whole seconds.
  EXPECT_EQ(s.process(10)->run_time_secs, 500u);
  EXPECT_EQ(s.process(11), nullptr) << "ended processes are dropped";
  ASSERT_NE(s.process(12), nullptr);
  EXPECT_EQ(s.process(12)->cpu_usage, 0.0f);

  // The id taken by a new process (other start time): no usable previous value.
  f.advance(1s);
  // The start moves from 50000 to 90000 ticks, which marks a new process. Run time becomes 1000.5
  // - 900, cut to 100.
  f.write_process(10, 10, 0, 90000, 1);
  s.refresh_processes();
  EXPECT_EQ(s.process(10)->cpu_usage, 0.0f);
  EXPECT_EQ(s.process(10)->run_time_secs, 100u);
  // Started after the uptime reading: run time 0, not a wrapped-around value.
  f.write("uptime", "800.0 0\n");
  // The start at 900 s now lies after the uptime of 800 s, so the difference is negative and is
  // clamped.
  s.refresh_process(10);
  EXPECT_EQ(s.process(10)->run_time_secs, 0u);
}

TEST(SystemInfo, SingleProcessRefreshReadsIoCounters) {
  ProcFixture f;
  f.write("uptime", "100 0\n");
  f.write_process(42, 0, 0, 0, 1);
  SystemInfo s(f.options());
  s.refresh_processes();
  // Written after the full refresh, since only refresh_process reads this file.
  f.write("42/io", "rchar: 5\nread_bytes: 4096\nwrite_bytes: 12288\n");
  f.advance(1s);
  f.write_process(42, 25, 25, 0, 1);
  s.refresh_process(42);
  ASSERT_NE(s.process(42), nullptr);
  EXPECT_EQ(s.process(42)->disk_read_bytes, 4096u);
  EXPECT_EQ(s.process(42)->disk_write_bytes, 12288u);
  // 50 new ticks are half a second of CPU time within 1 s. The baseline came from the full
  // refresh, so this also shows that both refreshes share one table.
  EXPECT_FLOAT_EQ(s.process(42)->cpu_usage, 50.0f);
  f.remove("42/io");  // no right to trace it
  s.refresh_process(42);
  EXPECT_EQ(s.process(42)->disk_read_bytes, 0u);
  // Without the directory the stat file cannot be read, and the refresh removes the entry instead
  // of keeping old figures.
  f.remove("42");
  s.refresh_process(42);
  EXPECT_EQ(s.process(42), nullptr);
  s.refresh_process(7);  // never seen
  EXPECT_EQ(s.process(7), nullptr);
}

// Each mount left out has its own reason: a type or a path on the exclusion lists, a device id
// already seen, or no space figures, as for /mnt/gone.
TEST(SystemInfo, DisksLeaveOutPseudoFileSystemsAndCountBindMountsOnce) {
  ProcFixture f;
  f.write("mounts",
          "/dev/vda / ext4 rw 0 0\n"
          "/dev/vda /etc/hosts ext4 rw 0 0\n"
          "/dev/vdb /srv/data xfs rw 0 0\n"
          "proc /proc proc rw 0 0\n"
          "tmpfs /dev/shm tmpfs rw 0 0\n"
          "tmpfs /tmp tmpfs rw 0 0\n"
          "overlay /var/lib/c/merged overlay rw 0 0\n"
          "srv:/export /mnt/nfs nfs4 rw 0 0\n"
          "/dev/sdc1 /run/media/usb vfat rw 0 0\n"
          "/dev/sdd1 /run/other ext4 rw 0 0\n"
          "/dev/vdz /mnt/gone ext4 rw 0 0\n");
  f.set_space("/", {100, 40, 1});
  // Same device id as "/", as with a bind mount, so only the first of the two is listed.
  f.set_space("/etc/hosts", {100, 40, 1});
  f.set_space("/srv/data", {1000, 500, 2});
  f.set_space("/tmp", {7, 7, 3});
  // Has a device id of its own, so it can only be left out because of its type.
  f.set_space("/var/lib/c/merged", {100, 40, 4});
  f.set_space("/mnt/nfs", {5000, 5000, 5});
  f.set_space("/run/media/usb", {10, 5, 6});
  // An ordinary disk type with its own id, left out for lying under /run but outside /run/media.
  f.set_space("/run/other", {10, 5, 7});
  SystemInfo s(f.options());
  auto d = s.disks();
  std::vector<std::string> mps;
  for (const auto& x : d) mps.push_back(x.mount_point);
  EXPECT_EQ(mps, (std::vector<std::string>{"/", "/srv/data", "/run/media/usb"}));
}

// Uses the default options and so needs a real /proc. The test's own process is the one entry
// certain to exist during both refreshes.
TEST(SystemInfo, RealHostGivesPlausibleFigures) {
  SystemInfo s;
  s.refresh_memory();
  s.refresh_processes();
  EXPECT_GT(s.total_memory(), 0u);
  EXPECT_LE(s.available_memory(), s.total_memory());
  ASSERT_NE(s.process(static_cast<std::uint32_t>(::getpid())), nullptr);
  s.refresh_process(static_cast<std::uint32_t>(::getpid()));
  EXPECT_GT(s.process(static_cast<std::uint32_t>(::getpid()))->memory_bytes, 0u);
}

TEST(NetworkInterfaces, RatesFromTheLastTwoRefreshes) {
  ProcFixture f;
  f.write("net/dev", stats_testing::net_dev({{"lo", 100, 100}, {"eth0", 1000, 2000}}));
  NetworkInterfaces n(f.root().string());
  n.refresh();
  ASSERT_EQ(n.list().size(), 2u);
  // A new interface reports 0 and not its total of 1000, which would look like a burst of traffic.
  EXPECT_EQ(n.list()[1].received, 0u) << "first sight";
  f.write("net/dev", stats_testing::net_dev({{"eth0", 1300, 1500}, {"eth1", 50, 60}}));
  n.refresh();
  ASSERT_EQ(n.list().size(), 2u) << "lo vanished";
  EXPECT_EQ(n.list()[0].name, "eth0");
  // 1300 - 1000. The old entry is found by name, since eth0 moved from index 1 to index 0 when lo
  // vanished.
  EXPECT_EQ(n.list()[0].received, 300u);
  EXPECT_EQ(n.list()[0].transmitted, 0u) << "counter went backwards";
  // The lower total is stored all the same, so the next difference starts from 1500.
  EXPECT_EQ(n.list()[0].total_transmitted, 1500u);
  EXPECT_EQ(n.list()[1].received, 0u);
}
