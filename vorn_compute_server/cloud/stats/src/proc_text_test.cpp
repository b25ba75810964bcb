/*
 * Feeds literal /proc texts to the parsers and compares the results with figures worked out by
 * hand. Nothing is read from the host, so the outcome does not depend on the machine. Besides
 * well-formed text, the cases cover lines that must be skipped, figures that must be estimated and
 * input that must give an empty result. Each test stands alone, as the parsers share no state.
 */
#include "proc_text.hpp"

#include <gtest/gtest.h>

namespace pt = vorn_compute_server::cloud::proc_text;

// The "intr" and "ctxt" lines must not add elements, so three remain: the aggregate, then cpu0 and
// cpu1.
TEST(ProcText, CpuTimesSkipGuestTimeAndKeepCpuOrder) {
  auto t = pt::parse_cpu_times(
      "cpu  100 5 50 1000 20 3 2 1 40 0\n"
      "cpu0 60 5 25 500 10 3 2 1 40 0\n"
      "cpu1 40 0 25 500 10 0 0 0 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 99\n");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].busy, 100u + 5 + 50 + 3 + 2 + 1);  // guest (40) is inside user already
  EXPECT_EQ(t[0].idle, 1020u);
  // cpu1 has 40 user and 25 system ticks; its 500 idle and 10 iowait ticks stay out of the busy
  // figure.
  EXPECT_EQ(t[2].busy, 65u);
  EXPECT_TRUE(pt::parse_cpu_times("cpu0 1 2 3 4\n").empty()) << "no aggregate line";
  // A field that is not a number spoils the aggregate line, which then counts as missing.
  EXPECT_TRUE(pt::parse_cpu_times("cpu x 2 3 4\n").empty());
  EXPECT_TRUE(pt::parse_cpu_times("").empty());
}

TEST(ProcText, Meminfo) {
  auto m = pt::parse_meminfo(
      "MemTotal:        4194304 kB\nMemFree:          100000 kB\nMemAvailable:    3146752 kB\n"
      "Buffers:            10 kB\nCached:              20 kB\nSwapTotal:       1024 kB\nSwapFree:         512 kB\n");
  EXPECT_EQ(m.total_bytes, 4194304ull * 1024);
  // MemAvailable wins when present; the estimate from the other three lines would give only 100030
  // kB.
  EXPECT_EQ(m.available_bytes, 3146752ull * 1024);
  EXPECT_EQ(m.swap_total_bytes, 1024ull * 1024);
  EXPECT_EQ(m.swap_free_bytes, 512ull * 1024);
  auto old = pt::parse_meminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 10 kB\nCached: 20 kB\n");
  EXPECT_EQ(old.available_bytes, 130ull * 1024) << "estimate without MemAvailable";
}

TEST(ProcText, UptimeAndLoad) {
  EXPECT_DOUBLE_EQ(*pt::parse_uptime("12345.67 54321.00\n"), 12345.67);
  EXPECT_FALSE(pt::parse_uptime(""));
  auto l = pt::parse_loadavg("0.50 12.345 3.00 2/184 10296\n");
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->one, 0.5);
  EXPECT_DOUBLE_EQ(l->five, 12.345);
  EXPECT_DOUBLE_EQ(l->fifteen, 3.0);
  // All three averages are needed: a bad or absent field gives nothing rather than a partly filled
  // result.
  EXPECT_FALSE(pt::parse_loadavg("0.5 x 3\n"));
  EXPECT_FALSE(pt::parse_loadavg("0.5\n"));
}

TEST(ProcText, NetDev) {
  auto n = pt::parse_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0       "
      "0          0\n"
      "  eth0:30664560     875    0    0    0     0          0         0    44677     491    0    0    0     0       "
      "0          0\n"
      "  bad: 1 2 3\n");
  // The two header lines and the "bad" line with too few counters are dropped without affecting
  // their neighbours.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].name, "lo");
  EXPECT_EQ(n[1].name, "eth0");
  EXPECT_EQ(n[1].rx_bytes, 30664560u);  // no blank between the colon and a wide counter
  // The transmitted bytes are the ninth counter after the colon, behind eight receive columns.
  EXPECT_EQ(n[1].tx_bytes, 44677u);
}

TEST(ProcText, MountsDecodeOctalEscapes) {
  // The doubled backslash is C++ escaping; the parser sees \040, octal for a blank. "short line"
  // has too few fields and yields no entry.
  auto m = pt::parse_mounts("/dev/vda / ext4 rw 0 0\n/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\nshort line\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(m[1].fs_type, "xfs");
}

TEST(ProcText, ProcessStat) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::uint64_t utime, stime, start, rss;
  };
  // Fields 3.. : state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  //              priority nice threads itreal starttime vsize rss ...
  const std::string tail = " S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 12000 123456789 2560 184467 0 0\n";
  // Every good case shares one tail, so a wrong split at the command name would shift the fields
  // and show up in the four figures. In "(a) b (c) d)" only the last parenthesis ends the name.
  std::vector<Case> cases = {
      {"plain", "1234 (cloud-hv)" + tail, true, 250, 50, 12000, 2560},
      {"name with blanks and parens", "77 (a) b (c) d)" + tail, true, 250, 50, 12000, 2560},
      {"name with a line feed", "77 (x\ny)" + tail, true, 250, 50, 12000, 2560},
      {"truncated", "77 (x) S 1 1 1 0 -1 4194560 100 0 0 0 250 50\n", false, 0, 0, 0, 0},
      {"no name", "77 x S 1\n", false, 0, 0, 0, 0},
      {"not a number", "77 (x) S 1 1 1 0 -1 4194560 100 0 0 0 2x0 50 0 0 20 0 4 0 12000 1 2560\n", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto st = pt::parse_process_stat(c.text);
    ASSERT_EQ(st.has_value(), c.ok) << c.name;
    // A rejected text leaves an empty optional, which must not be dereferenced below.
    if (!c.ok) continue;
    EXPECT_EQ(st->utime_ticks, c.utime) << c.name;
    EXPECT_EQ(st->stime_ticks, c.stime) << c.name;
    EXPECT_EQ(st->start_ticks, c.start) << c.name;
    EXPECT_EQ(st->rss_pages, c.rss) << c.name;
  }
}

// The rchar and wchar decoys must not be taken for storage traffic, and "cancelled_write_bytes: 0"
// must not overwrite the 8192 although its name ends in "write_bytes".
TEST(ProcText, ProcessIo) {
  auto io = pt::parse_process_io(
      "rchar: 999\nwchar: 888\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->read_bytes, 4096u);
  EXPECT_EQ(io->write_bytes, 8192u);
  EXPECT_FALSE(pt::parse_process_io("rchar: 1\n"));
}
