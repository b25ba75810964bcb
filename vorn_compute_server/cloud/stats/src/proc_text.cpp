/*
 * Turns the text of /proc files into plain records without opening a file or keeping state. Most
 * parsers walk the text with next_line and next_field, which cut pieces off the front of a view,
 * and convert numbers with to_u64 or to_double, which reject anything but a complete number.
 * Malformed lines are skipped in the files made of many lines, while a bad single-line file gives
 * no result at all. Views point into the caller's text, so names and paths are copied into strings
 * before they are returned. Byte and tick sums stop at the maximum and do not wrap.
 */
#include "proc_text.hpp"

#include <charconv>

namespace vorn_compute_server::cloud::proc_text {
namespace {

// Spelled out because std::isspace depends on the locale and is undefined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits off the next line (without its line feed).
bool next_line(std::string_view& text, std::string_view& line) {
  // A final line feed adds no empty line, and a last line without one is still returned: "a\n\nb"
  // gives "a", "" and "b".
  if (text.empty()) return false;
  auto nl = text.find('\n');
  line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  return true;
}

// Splits off the next white-space separated field.
bool next_field(std::string_view& text, std::string_view& field) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  // `field` keeps its old value on this path, so callers must test the result before using it.
  if (i == text.size()) {
    text = {};
    return false;
  }
  std::size_t j = i;
  while (j < text.size() && !is_space(text[j])) ++j;
  field = text.substr(i, j - i);
  text = text.substr(j);
  return true;
}

std::optional<std::uint64_t> to_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole field: "", "12kB", "-1" and values above 2^64-1 all give
  // nothing.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Unlike to_u64 this accepts negative numbers as well as "inf" and "nan", so callers must be ready
// for them.
std::optional<double> to_double(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand.
  return r < a ? UINT64_MAX : r;
}

std::uint64_t kib_to_bytes(std::uint64_t kib) { return kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024; }

std::string decode_octal_escapes(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound keeps all three digits inside the string. A backslash without three octal digits
    // after it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // For example \040 is 0*64 + 4*8 + 0 = 32, a space.
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      // Three digits reach 511, which does not fit a byte: \777 is left as four plain characters.
      if (v < 256) {
        out.push_back(static_cast<char>(v));
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// The first element is the whole host and the others are the single CPUs in file order. Without a
// usable aggregate line the result is empty.
std::vector<CpuTimes> parse_cpu_times(std::string_view text) {
  std::vector<CpuTimes> out;
  std::string_view line;
  while (next_line(text, line)) {
    std::string_view rest = line, name;
    if (!next_field(rest, name) || name.substr(0, 3) != "cpu") continue;
    bool aggregate = name == "cpu";
    // While the result is empty only "cpu" passes, and afterwards only "cpu0" and the like, so a
    // second "cpu" line is skipped.
    if (aggregate != out.empty()) continue;  // the aggregate line comes first, exactly once
    // user nice system idle iowait irq softirq steal guest guest_nice; guest
    // time is already part of user time, so it is not added again.
    std::uint64_t values[8] = {};
    std::string_view f;
    int n = 0;
    bool ok = true;
    while (n < 8 && next_field(rest, f)) {
      auto v = to_u64(f);
      if (!v) {
        ok = false;
        break;
      }
      values[n++] = *v;
    }
    // The first four columns are required because the fourth is idle time. Later columns may be
    // absent and count as 0.
    if (!ok || n < 4) {
      // Without the aggregate, a single CPU would take its place at index 0.
      if (aggregate) return {};
      continue;
    }
    CpuTimes t;
    // Waiting for I/O counts as idle. "cpu 10 2 3 80 5 0 1 0" gives idle 85 and busy 10+2+3+0+1+0
    // = 16.
    t.idle = saturating_add(values[3], values[4]);
    for (int i : {0, 1, 2, 5, 6, 7}) t.busy = saturating_add(t.busy, values[i]);
    out.push_back(t);
  }
  return out;
}

MemoryFigures parse_meminfo(std::string_view text) {
  MemoryFigures m;
  // Optional, so that a reported 0 is kept and only an absent line leads to the estimate at the
  // end.
  std::optional<std::uint64_t> available;
  std::uint64_t free = 0, buffers = 0, cached = 0;
  std::string_view line;
  while (next_line(text, line)) {
    std::string_view rest = line, key, value;
    if (!next_field(rest, key) || !next_field(rest, value)) continue;
    auto v = to_u64(value);
    if (!v) continue;
    std::uint64_t bytes = kib_to_bytes(*v);
    if (key == "MemTotal:")
      m.total_bytes = bytes;
    else if (key == "MemAvailable:")
      available = bytes;
    else if (key == "MemFree:")
      free = bytes;
    else if (key == "Buffers:")
      buffers = bytes;
    else if (key == "Cached:")
      cached = bytes;
    else if (key == "SwapTotal:")
      m.swap_total_bytes = bytes;
    else if (key == "SwapFree:")
      m.swap_free_bytes = bytes;
  }
  // With 100 KiB free, 20 in buffers and 30 cached, the estimate is 150 KiB, or 153600 bytes.
  m.available_bytes = available ? *available : saturating_add(saturating_add(free, buffers), cached);
  return m;
}

std::optional<double> parse_uptime(std::string_view text) {
  std::string_view f;
  if (!next_field(text, f)) return std::nullopt;
  return to_double(f);
}

std::optional<LoadAverage> parse_loadavg(std::string_view text) {
  std::string_view a, b, c;
  if (!next_field(text, a) || !next_field(text, b) || !next_field(text, c)) return std::nullopt;
  auto x = to_double(a), y = to_double(b), z = to_double(c);
  // All three averages or none; a partial line is not filled up with zeros.
  if (!x || !y || !z) return std::nullopt;
  return LoadAverage{*x, *y, *z};
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  std::string_view line;
  while (next_line(text, line)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines have '|' but no ':'
    // Cut at the colon and not at white space, as the first counter may follow it directly, as in
    // "eth0:123".
    std::string_view name = line.substr(0, colon), rest = line.substr(colon + 1);
    while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (name.empty()) continue;
    std::uint64_t values[9] = {};
    std::string_view f;
    int n = 0;
    bool ok = true;
    while (n < 9 && next_field(rest, f)) {
      auto v = to_u64(f);
      if (!v) {
        ok = false;
        break;
      }
      values[n++] = *v;
    }
    if (!ok || n < 9) continue;
    // Value 0 is the bytes received and value 8 the bytes sent; the columns after that are not
    // read.
    out.push_back({std::string(name), values[0], values[8]});
  }
  return out;
}

std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> out;
  std::string_view line;
  while (next_line(text, line)) {
    std::string_view rest = line, dev, dir, type;
    if (!next_field(rest, dev) || !next_field(rest, dir) || !next_field(rest, type)) continue;
    // Decoded only after the line is split, since a decoded path may contain spaces.
    out.push_back({decode_octal_escapes(dev), decode_octal_escapes(dir), decode_octal_escapes(type)});
  }
  return out;
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // The last parenthesis, because a process name may itself hold spaces and parentheses: "7 (a) b)
  // S 1" must continue at "S 1".
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1), f;
  // Field 3 (state) is the first after the name; we need 14, 15, 22 and 24.
  ProcessStat st;
  for (int field = 3; field <= 24; ++field) {
    if (!next_field(rest, f)) return std::nullopt;
    // Passed over before conversion: the state is a letter and other fields can be negative, which
    // to_u64 would refuse.
    if (field != 14 && field != 15 && field != 22 && field != 24) continue;
    auto v = to_u64(f);
    if (!v) return std::nullopt;
    if (field == 14) st.utime_ticks = *v;
    if (field == 15) st.stime_ticks = *v;
    if (field == 22) st.start_ticks = *v;
    if (field == 24) st.rss_pages = *v;
  }
  return st;
}

std::optional<ProcessIo> parse_process_io(std::string_view text) {
  ProcessIo io;
  bool seen = false;
  std::string_view line;
  while (next_line(text, line)) {
    std::string_view rest = line, key, value;
    if (!next_field(rest, key) || !next_field(rest, value)) continue;
    auto v = to_u64(value);
    if (!v) continue;
    // The whole key is compared, so "cancelled_write_bytes:" is not taken for "write_bytes:".
    if (key == "read_bytes:") {
      io.read_bytes = *v;
      seen = true;
    } else if (key == "write_bytes:") {
      io.write_bytes = *v;
      seen = true;
    }
  }
  // One of the two lines is enough, and the other count then stays 0.
  if (!seen) return std::nullopt;
  return io;
}

}  // namespace vorn_compute_server::cloud::proc_text
