/*
 * Filters log events by target and level, escapes control characters in them, and writes each as
 * one line to standard output or hands it to a capture callback. `event` asks `enabled` first and
 * then calls `emit`, which escapes target and message but does no filtering itself. Directives,
 * colour flag, callback and logger sit in one process-wide State behind a shared mutex: `init` and
 * `set_capture` lock it exclusively, `enabled` and `emit` share it. There are two escapers:
 * `escaped_view` rewrites control characters only, while `escape_untrusted` also rewrites
 * ill-formed UTF-8 and limits the length.
 */
#include "vorn_common/log.hpp"

#include "vorn_common/text.hpp"
#include "vorn_common/utf8.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vorn_common::log {
namespace {

using text::trim_ascii;

// Guarded by `mutex`. Until `init` runs, the single directive with an empty target lets Info and
// more severe events through. `out` stays null until the first `emit` that finds no capture.
struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives{Directive{"", Level::Info}};
  bool color = false;
  std::function<void(Level, std::string_view, std::string_view)> capture;
  std::shared_ptr<spdlog::logger> out;
};

// Built on first use, so logging from another file's static initialiser finds it ready.
State& state() {
  static State s;
  return s;
}

// The pattern is the bare message because format_escaped has already built the whole line. Trace
// as level and flush level keeps spdlog from filtering a second time and flushes after each line.
std::shared_ptr<spdlog::logger> make_stdout_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("vorn", std::move(sink));
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::optional<Level> level_from_name(std::string_view name) {
  std::string lower(name);
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// A directive target matches the event target itself and every module below it.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // The "::" test keeps a mere shared prefix from matching: "a::rpc" covers "a::rpc::unix" but not
  // "a::rpcx".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

// Bytes that may begin a control character: the C0 controls, DEL, and 0xC2,
// the lead byte of the C1 controls' two-byte UTF-8 form. Every other byte is
// copied as it is, which keeps the common all-ASCII message a plain scan.
constexpr std::array<bool, 256> kMayBeControl = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table[0x7f] = true;
  table[0xc2] = true;
  return table;
}();

// Whether any byte of `word` is below 0x20, 0x7F or 0xC2: eight bytes at a
// time, because almost every message has none. The bit tricks give an exact
// yes/no for the whole word (not the byte's position).
constexpr bool word_may_hold_control(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  // Subtracting 0x20 from a smaller byte borrows and sets its top bit (0x1f becomes 0xff, a space
  // becomes 0), and `~word` drops bytes that had the top bit set already. A borrow can disturb the
  // next higher byte, but only after a real hit, so the answer for the word stays right.
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  // XOR turns a byte equal to the wanted value into zero, and no other byte.
  return below_space || has_zero_byte(word ^ (kOnes * 0x7f)) || has_zero_byte(word ^ (kOnes * 0xc2));
}

// The index of the first byte from `i` on that may begin a control character, or the size.
std::size_t next_candidate(std::string_view text, std::size_t i) noexcept {
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // memcpy allows any alignment. Byte order does not matter, since the test answers for the word
    // as a whole.
    std::memcpy(&word, text.data() + i, sizeof word);
    // The byte loop below finds the exact place; it also covers a tail shorter than eight bytes.
    if (word_may_hold_control(word)) break;
  }
  while (i < text.size() && !kMayBeControl[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the control character at the front of `text`, 0 when there is none.
std::size_t control_length(std::string_view text) noexcept {
  // `text` must not be empty. Any first byte but 0xC2 gives 1, even a printable one, so callers
  // consult kMayBeControl first or compare the result with 2.
  const auto c = static_cast<unsigned char>(text[0]);
  if (c != 0xc2) return 1;
  // 0xC2 is never a continuation byte, so 0xC2 0x80..0x9F is a C1 control
  // whatever precedes it.
  if (text.size() < 2) return 0;
  const auto next = static_cast<unsigned char>(text[1]);
  return next >= 0x80 && next <= 0x9f ? 2 : 0;
}

void append_hex_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xf];
}

void append_control(std::string& out, std::string_view control) {
  const auto c = static_cast<unsigned char>(control.back());
  if (control.size() == 2) {
    out += "\\u{";
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xf];
    out += '}';
    return;
  }
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  append_hex_byte(out, c);
}

// The escaped form of the character or ill-formed sequence at the front of
// `text` into `unit`; the number of bytes of `text` it stands for.
std::size_t escape_front(std::string_view text, std::string& unit) {
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) {
    if (kMayBeControl[c]) {
      append_control(unit, text.substr(0, 1));
    } else {
      unit += text[0];
    }
    return 1;
  }
  // From 0x80 up the whole sequence is decoded, so that a valid character is copied in one piece
  // and each byte of an ill-formed one gets its own \x escape.
  const auto d = utf8::decode(text, 0);
  if (!d.valid) {
    for (std::size_t k = 0; k < d.length; ++k) append_hex_byte(unit, static_cast<unsigned char>(text[k]));
  } else if (control_length(text) == 2) {
    append_control(unit, text.substr(0, 2));
  } else {
    unit.append(text.substr(0, d.length));
  }
  return d.length;
}

// `text` itself when it holds no control character, else its escaped form in `storage`.
std::string_view escaped_view(std::string_view text, std::string& storage) {
  // The result points into `text` or `storage`, so both must outlive it. A 0xC2 that begins a
  // printable character, such as U+00A0, only moves the scan on by one byte.
  std::size_t i = 0;
  for (;; ++i) {
    i = next_candidate(text, i);
    if (i == text.size()) return text;
    if (control_length(text.substr(i)) != 0) break;
  }
  storage.reserve(text.size() + 8);
  storage.assign(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = kMayBeControl[static_cast<unsigned char>(text[i])] ? control_length(text.substr(i)) : 0;
    if (n == 0) {
      storage += text[i++];
      continue;
    }
    append_control(storage, text.substr(i, n));
    i += n;
  }
  return storage;
}

// Expects target and message already escaped: the colour codes added here must reach the terminal
// raw, so the finished line can no longer be escaped.
std::string format_escaped(std::string_view target, Level level, std::string_view message, bool color) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(micros));
  if (color) {
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, level_color(level),
                       level_text(level), target, message);
  }
  return fmt::format("{} {} {}: {}", stamp, level_text(level), target, message);
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string storage;
  const std::string_view out = escaped_view(text, storage);
  // The same data pointer means nothing was escaped and `storage` was never filled.
  if (out.data() == text.data()) return std::string(text);
  return storage;
}

// `max_bytes` limits the escaped output, not the input. With "a\x1b" "b" and a limit of 4, "a"
// takes 1 byte and the escape needs 4 more; 5 exceeds 4, so the result is "a" with `cut` set, and
// "b" is not tried although it would fit.
Escaped escape_untrusted(std::string_view text, std::size_t max_bytes) {
  Escaped out;
  std::string unit;
  while (!text.empty()) {
    unit.clear();
    const std::size_t used = escape_front(text, unit);
    if (out.text.size() + unit.size() > max_bytes) {
      out.cut = true;
      break;
    }
    out.text += unit;
    text.remove_prefix(used);
  }
  return out;
}

// Turns "warn, a::b=debug" into {"", Warn} and {"a::b", Debug}. Empty pieces are skipped, but one
// bad piece rejects the whole text. Empty input gives an empty list, with which `enabled` refuses
// everything.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  for (const auto piece : text::split_at(text, ',')) {
    const std::string_view item = trim_ascii(piece);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried before targets, so a bare "debug" sets the default level and never
      // names a module.
      if (auto level = level_from_name(item)) {
        out.push_back({"", *level});
      } else if (valid_target(item)) {
        // A target without a level lets everything below it through.
        out.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = trim_ascii(item.substr(0, eq));
    auto level = level_from_name(trim_ascii(item.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    out.push_back({std::string(target), *level});
  }
  return out;
}

void init(std::vector<Directive> directives, bool color) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.directives = std::move(directives);
  s.color = color;
}

bool enabled(std::string_view target, Level level) noexcept {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // The most specific matching directive decides.
  const Directive* best = nullptr;
  for (const auto& d : s.directives) {
    // Matching targets are all prefixes of the same string, so the longest is the most specific.
    // With `>=` the later of two equal ones wins: "info,warn" acts as "warn".
    if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  // Relies on Level's numeric order, in which more verbose levels have larger values. No matching
  // directive means disabled.
  return best && level != Level::Off && static_cast<int>(level) <= static_cast<int>(best->level);
}

std::string format_line(std::string_view target, Level level, std::string_view message, bool color) {
  std::string target_storage;
  std::string message_storage;
  return format_escaped(escaped_view(target, target_storage), level, escaped_view(message, message_storage), color);
}

// While a sink is set, `emit` sends nothing to standard output; an empty function restores it. The
// exclusive lock waits for running callbacks, so the old sink is no longer in use once this
// returns.
void set_capture(std::function<void(Level, std::string_view, std::string_view)> sink) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.capture = std::move(sink);
}

void emit(std::string_view target, Level level, std::string_view message) {
  std::string target_storage;
  std::string message_storage;
  target = escaped_view(target, target_storage);
  message = escaped_view(message, message_storage);
  auto& s = state();
  std::shared_ptr<spdlog::logger> out;
  bool color = false;
  {
    std::shared_lock lock(s.mutex);
    if (s.capture) {
      // Runs under the shared lock, so the callback must not call `init` or `set_capture`, which
      // would wait for that lock, nor log through this module again.
      s.capture(level, target, message);
      return;
    }
    out = s.out;
    color = s.color;
  }
  if (!out) {
    // A shared lock cannot be upgraded, so another thread may have made the logger between the two
    // locks; hence the second check.
    std::unique_lock lock(s.mutex);
    if (!s.out) s.out = make_stdout_logger();
    out = s.out;
  }
  // The level is already in the text, so info serves for every line. Passed as the only argument,
  // the line is not read as a format string and its braces stay as they are.
  out->info(format_escaped(target, level, message, color));
}

// Values are appended raw and unquoted, as in "m pid=42"; escaping is left to `emit`.
std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void event(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  // Checked first so that a filtered event does not pay for building its text.
  if (!enabled(target, level)) return;
  emit(target, level, with_fields(message, fields));
}

}  // namespace vorn_common::log
