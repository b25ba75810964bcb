/*
 * Pins down the host parsers and the slice arithmetic with literal inputs, so no real host is
 * measured. Most checks are tables that separate two outcomes: text that yields a number, possibly
 * 0, and text that yields an error with an exact message. The UTF-8 repair applied to program
 * output is checked here as well.
 */
#include "vorn_compute_server/cloud/service/host_measure.hpp"

#include <vorn_common/utf8.hpp>

#include <gtest/gtest.h>

namespace vorn_compute_server::cloud {
namespace {

TEST(Meminfo, TotalMemoryInWholeGigabytes) {
  struct Case {
    const char* text;
    std::uint64_t gb;
  } cases[] = {
      {"MemTotal:       16357860 kB\nMemFree: 1 kB\n", 15},  // just under 16 GiB
      {"MemTotal: 16777216 kB\n", 16},
      {"MemFree: 5 kB\nMemTotal:\t2097152 kB\n", 2},
      {"MemTotal:\n", 0},          // no number
      {"MemTotal: lots kB\n", 0},  // not a number
      {"MemTotal: -5 kB\n", 0},
      {"MemTotal: 1048575 kB", 0},                          // rounds down, no final line feed
      {"MemTotal: 4194304 kB\nMemTotal: 8388608 kB\n", 4},  // first line wins
  };
  for (const auto& c : cases) {
    auto gb = parse_meminfo_total_gb(c.text);
    ASSERT_TRUE(gb) << c.text;
    EXPECT_EQ(*gb, c.gb) << c.text;
  }
  // The key has to start in the first column and match in case, so an indented or lower-case line
  // counts as missing and gives an error, not 0.
  for (const char* bad : {"", "MemFree: 5 kB\n", " MemTotal: 5 kB\n", "memtotal: 5 kB\n"}) {
    auto gb = parse_meminfo_total_gb(bad);
    ASSERT_FALSE(gb) << bad;
    EXPECT_EQ(gb.error(), "Could not read MemTotal from /proc/meminfo");
  }
}

// Only the second line is read, and every trailing G is dropped. "1.5T" and a bare "G" leave no
// whole number and come out as 0, while a missing second line is an error.
TEST(Df, SizeOfTheSecondLine) {
  struct Case {
    const char* text;
    std::uint64_t gb;
  } cases[] = {
      {" Size\n 100G\n", 100},  {"Size\n100GG\n", 100},   {"Size\n1.5T\n", 0}, {"Size\n  \n", 0},
      {"Size\r\n 42G\r\n", 42}, {"Size\n7G\nextra\n", 7}, {"Size\nG\n", 0},
  };
  for (const auto& c : cases) {
    auto gb = parse_df_size_gb(c.text);
    ASSERT_TRUE(gb) << c.text;
    EXPECT_EQ(*gb, c.gb) << c.text;
  }
  for (const char* bad : {"", "Size\n", "Size"}) {
    auto gb = parse_df_size_gb(bad);
    ASSERT_FALSE(gb) << bad;
    EXPECT_EQ(gb.error(), "Could not detect disk size from df");
  }
}

TEST(Hostname, TrimmedOrNothing) {
  EXPECT_EQ(usable_hostname("  node-1\n"), "node-1");
  EXPECT_EQ(usable_hostname(""), std::nullopt);
  EXPECT_EQ(usable_hostname(" \n\t"), std::nullopt);
}

TEST(Utf8Lossy, ReplacesBrokenSequences) {
  EXPECT_EQ(vorn_common::utf8::make_valid("plain"), "plain");
  EXPECT_EQ(vorn_common::utf8::make_valid("\xC3\xA4"), "\xC3\xA4");
  EXPECT_EQ(vorn_common::utf8::make_valid("a\xFF"
                                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A sequence cut short becomes one replacement character, but each of the three bytes of an
  // encoded surrogate gets its own.
  EXPECT_EQ(vorn_common::utf8::make_valid("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(vorn_common::utf8::make_valid("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The rows cover a remainder that is dropped (14 GB in slices of 4 gives 3), a rest smaller than
// one slice, and a reserve above the memory (1 against 8), which must give no slices instead of
// wrapping.
TEST(SliceLayout, FollowsMemoryReserveAndSliceSize) {
  struct Case {
    std::uint32_t mem, reserve, size;
    std::uint64_t disk;
    std::uint32_t count;
    std::uint64_t disk_each;
  } cases[] = {
      {15, 1, 4, 100, 3, 33}, {16, 0, 4, 100, 4, 25}, {3, 1, 4, 100, 0, 100},
      {1, 8, 4, 100, 0, 100}, {0, 1, 4, 0, 0, 0},     {64, 1, 1, 63, 63, 1},
  };
  for (const auto& c : cases) {
    auto l = compute_slice_layout(c.mem, c.disk, c.reserve, c.size);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->slice_count, c.count) << c.mem << "/" << c.reserve << "/" << c.size;
    EXPECT_EQ(l->disk_per_slice_gb, c.disk_each);
  }
}

TEST(SliceLayout, ZeroSliceSizeIsRefused) {
  auto l = compute_slice_layout(16, 100, 1, 0);
  ASSERT_FALSE(l);
  // The message has to name the setting so that an operator knows what to change.
  EXPECT_NE(l.error().find("VORN_COMPUTE_SLICE_SIZE_GB"), std::string::npos);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
