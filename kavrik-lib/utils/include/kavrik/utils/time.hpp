// UTC instants with nanosecond precision and their RFC 3339 text, as the
// library's JSON files ("state.json", "index.json") carry them.
//
// Writing: "YYYY-MM-DDTHH:MM:SS", then the fraction only when the nanoseconds
// are not 0 (3 digits when they are a multiple of 1,000,000, 6 when a
// multiple of 1,000, else 9), then "Z".
// Reading: an RFC 3339 date-time ('T', 't' or a space between date and time;
// any number of fraction digits, kept to nanoseconds; "Z", "z" or a numeric
// offset "+hh:mm"/"-hh:mm"), converted to UTC. Anything else is refused.
//
// Pure functions; thread-safe.
#pragma once

#include <vorn_common/json_record.hpp>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavrik {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 .. 999,999,999

  [[nodiscard]] static UtcTime now();
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

[[nodiscard]] std::string format_rfc3339(UtcTime t);
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// The strict JSON readers' member reader of such a time: a string that
// `parse_rfc3339` takes, else "invalid type"/"invalid value" expecting "an
// RFC 3339 formatted date and time string".
[[nodiscard]] vorn_common::json::ReadResult read_rfc3339(UtcTime& out, const vorn_common::json::In& in);

}  // namespace kavrik
