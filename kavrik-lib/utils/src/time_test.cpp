/*
 * Checks the RFC 3339 writer and parser against each other and against fixed texts. Most cases use
 * one base instant, so that only the fraction, the offset or the fault in the text differs.
 */
#include "kavrik/utils/time.hpp"

#include <gtest/gtest.h>

namespace kavrik {
namespace {

// 2025-01-02T03:04:05Z
constexpr std::int64_t kBase = 1735787045;

TEST(Rfc3339, WritesTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-01-02T03:04:05Z"},
      {120'000'000, "2025-01-02T03:04:05.120Z"},
      {123'456'000, "2025-01-02T03:04:05.123456Z"},
      {123'456'789, "2025-01-02T03:04:05.123456789Z"},
      {1'500, "2025-01-02T03:04:05.000001500Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(UtcTime{kBase, c.nanos}), c.text);
    // Each text must also read back to the same instant, which shows that shortening the fraction
    // loses nothing.
    EXPECT_EQ(parse_rfc3339(c.text), (UtcTime{kBase, c.nanos})) << c.text;
  }
  EXPECT_EQ(format_rfc3339(UtcTime{0, 0}), "1970-01-01T00:00:00Z");
  // One second before the epoch needs the rounding down to the previous day.
  EXPECT_EQ(format_rfc3339(UtcTime{-1, 0}), "1969-12-31T23:59:59Z");
  // The first and last instants that the parser accepts.
  for (const char* edge : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    EXPECT_EQ(format_rfc3339(*parse_rfc3339(edge)), edge);
  }
}

TEST(Rfc3339, ReadsOffsetsAsUtcAndRefusesOtherTexts) {
  EXPECT_EQ(parse_rfc3339("2025-01-02T05:04:05+02:00"), (UtcTime{kBase, 0}));
  // A negative offset moves the time forward: 23:34:05 plus 3:30 is 03:04:05 on the next day.
  EXPECT_EQ(parse_rfc3339("2025-01-01T23:34:05-03:30"), (UtcTime{kBase, 0}));
  EXPECT_EQ(parse_rfc3339("2025-01-02t03:04:05.5z"), (UtcTime{kBase, 500'000'000}));
  // The tenth fraction digit is dropped.
  EXPECT_EQ(parse_rfc3339("2025-01-02T03:04:05.1234567891Z"), (UtcTime{kBase, 123'456'789}));
  // The last two texts are well formed, but their offsets carry the instant one minute before year
  // 0000 or just past year 9999.
  for (const char* bad :
       {"", "2025-01-02", "2025-01-02T03:04:05", "2025-13-02T03:04:05Z", "2025-02-30T03:04:05Z", "2025-01-02T24:00:00Z",
        "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05+0200", "2025-01-02T03:04:05Z ", "25-01-02T03:04:05Z",
        "2025-01-02X03:04:05Z", "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace kavrik
