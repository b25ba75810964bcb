/*
 * Converts between UTC instants and RFC 3339 text. An instant is a count of seconds since 1970
 * plus nanoseconds that always count forward, so times before 1970 are rounded down to the earlier
 * second. Parsing checks the fixed-width date and time, then the optional fraction and the
 * required zone, and subtracts the offset; the JSON reader builds on it and adds error positions.
 */
#include "kavrik/utils/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kavrik {
namespace {

namespace chr = std::chrono;

// Reads exactly `n` decimal digits, without sign or spaces, and fails if the text is too short. On
// failure `out` may already have been changed.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

UtcTime UtcTime::now() {
  const auto ns = chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns gives
  // 0 and -1, corrected here to second -1 and 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return UtcTime{secs, static_cast<std::uint32_t>(rem)};
}

std::string format_rfc3339(UtcTime t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rest = t.seconds % 86400;
  // The same rounding down for days: second -1 becomes day -1 and 86,399 s, that is
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                                (rest / 60) % 60, rest % 60);
  // Takes the shortest of 3, 6 or 9 digits that loses nothing: 120,000,000 gives ".120", while
  // 1,500 needs ".000001500".
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    } else if (t.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", t.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", t.nanos);
    }
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test must come before the separators are indexed; 19 is the length of
  // "YYYY-MM-DDThh:mm:ss".
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // ok() knows the length of each month, so February 30 is refused. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The weight of the first fraction digit: ".5" gives 5 * 100,000,000 ns. After nine digits it
    // reaches 0, so further digits are accepted but cut off, not rounded.
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // A zone is required; a text that ends after the time or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is local time minus UTC, so it is subtracted below: 05:04:05+02:00 gives 7,200 s
    // and becomes 03:04:05Z.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // An offset may carry the instant out of the four-digit years, which the
  // written form cannot show.
  constexpr std::int64_t kFirst = -62167219200;      // 0000-01-01T00:00:00Z
  constexpr std::int64_t kAfterLast = 253402300800;  // 10000-01-01T00:00:00Z
  // The upper bound is exclusive, which keeps the whole last second of 9999 with its fraction.
  // 0000-01-01T00:00:00+00:01 lies 60 s before the first instant and is refused.
  if (seconds < kFirst || seconds >= kAfterLast) return std::nullopt;
  return UtcTime{seconds, nanos};
}

// `out` is assigned only on success. A node that is not a string is a type error; a string that
// does not parse is an invalid value, reported at the node's end.
vorn_common::json::ReadResult read_rfc3339(UtcTime& out, const vorn_common::json::In& in) {
  namespace json = vorn_common::json;
  constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  if (!in.node->is_string()) return json::fail_type(in, kExpected);
  auto t = parse_rfc3339(in.node->text);
  if (!t) {
    return json::fail_at(in, in.node->end,
                         vorn_common::strict::invalid_value(json::describe_unexpected(*in.node), kExpected));
  }
  out = *t;
  return {};
}

}  // namespace kavrik
