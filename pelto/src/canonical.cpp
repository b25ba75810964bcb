/*
 * Builds canonical text by appending to one caller-owned string, so nested values need no
 * intermediate copies of their output. The public writers are thin entries to two mutually
 * recursive functions: one writes a value inline, the other writes a table as lines followed by
 * sections. Both rely on the table class keeping its entries sorted and unique, since they emit
 * entries in stored order and never sort. Strings and keys pass through one escaping routine whose
 * stop tables decide which bytes can be copied untouched. Changing a separator, an escape or an
 * order here changes the stored bytes of existing values.
 */
#include "pelto/canonical.hpp"

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/utf8.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pelto {

// ---- PeltoTable / PeltoValue -------------------------------------------------

namespace {
// Compares through string_view, whose order treats chars as unsigned bytes, so a key starting with
// a non-ASCII byte sorts after every ASCII key, whatever the signedness of char. Insertion and
// lookup must share this order or the binary searches miss entries.
struct KeyLess {
  bool operator()(const PeltoEntry& e, std::string_view k) const noexcept { return std::string_view(e.key) < k; }
};
}  // namespace

void PeltoTable::set(std::string key, PeltoValue value) {
  // Finds the first entry not less than the key: either the key itself, whose value is replaced in
  // place, or the spot where inserting keeps the order. Inserting shifts the later entries, so
  // filling a large table in random order is costlier than appending sorted keys.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), KeyLess{});
  if (it != entries_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  entries_.insert(it, PeltoEntry{std::move(key), std::move(value)});
}

void PeltoTable::push_back(std::string key, PeltoValue value) {
  // One comparison with the last key is enough, because the entries are already sorted. An equal
  // key also takes the slower path, so a repeated key replaces the earlier value instead of adding
  // a duplicate.
  if (!entries_.empty() && !(std::string_view(entries_.back().key) < std::string_view(key))) {
    set(std::move(key), std::move(value));
    return;
  }
  entries_.push_back(PeltoEntry{std::move(key), std::move(value)});
}

// The pointer refers into the entry vector, so a later insertion can invalidate it. Null means the
// key is absent.
const PeltoValue* PeltoTable::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

std::size_t PeltoTable::size() const noexcept { return entries_.size(); }
bool PeltoTable::empty() const noexcept { return entries_.empty(); }
PeltoTable::const_iterator PeltoTable::begin() const noexcept { return entries_.begin(); }
PeltoTable::const_iterator PeltoTable::end() const noexcept { return entries_.end(); }
void PeltoTable::reserve(std::size_t n) { entries_.reserve(n); }

// Since both sides are sorted by key, comparing position by position is enough, and the order in
// which keys were inserted has no influence.
bool operator==(const PeltoTable& a, const PeltoTable& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (std::size_t i = 0; i < a.entries_.size(); ++i) {
    if (a.entries_[i].key != b.entries_[i].key || !(a.entries_[i].value == b.entries_[i].value)) return false;
  }
  return true;
}

// Variant equality needs the same kind as well as the same content: integer 1 differs from float
// 1.0. Floats compare by IEEE rules, so a value holding a NaN is not equal even to itself.
bool operator==(const PeltoValue& a, const PeltoValue& b) { return a.data == b.data; }

// ---- PeltoError --------------------------------------------------------------

namespace {

// Indexed by the numeric value of the error kind, so the order must follow the enumerators
// exactly.
constexpr std::array<std::string_view, 12> kErrorNames = {
    "ParseError",     "SerializeError",  "InvalidDatetime",   "InvalidTime",   "InvalidCurrency", "InvalidLocation",
    "InvalidAddress", "BinarySerialize", "BinaryDeserialize", "InvalidFormat", "JsonSerialize",   "JsonDeserialize"};

void append_hex4(std::string& out, unsigned cp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

}  // namespace

std::string PeltoError::display() const {
  switch (kind) {
    case Kind::ParseError: return "TOML parse error: " + text;
    case Kind::SerializeError: return "TOML serialization error: " + text;
    case Kind::InvalidDatetime: return "Invalid datetime format: expected 'YYYY-MM-DD HH:MM:SS', got '" + text + "'";
    case Kind::InvalidTime: return "Invalid time: " + text;
    case Kind::InvalidCurrency: return "Invalid currency: " + text;
    case Kind::InvalidLocation: return "Invalid location: " + text;
    case Kind::InvalidAddress: return "Invalid address: " + text;
    case Kind::BinarySerialize: return "Binary serialization error: " + text;
    case Kind::BinaryDeserialize: return "Binary deserialization error: " + text;
    case Kind::InvalidFormat: return "Invalid PELTO format: " + text;
    case Kind::JsonSerialize: return "JSON serialization error: " + text;
    case Kind::JsonDeserialize: return "JSON deserialization error: " + text;
  }
  // Reached only when the kind holds a number outside the enumeration; such an error is shown as
  // an invalid format, matching the fallback name in the debug form.
  return "Invalid PELTO format: " + text;
}

std::string PeltoError::debug() const {
  const auto index = static_cast<std::size_t>(kind);
  const std::string_view name = index < kErrorNames.size() ? kErrorNames[index] : "InvalidFormat";
  return std::string(name) + "(" + vorn_common::debug_quote(text) + ")";
}

std::string pelto_error_display(const PeltoError& error) { return error.display(); }

// ---- UTF-8 -------------------------------------------------------------------

bool is_valid_utf8(std::string_view text) noexcept { return vorn_common::utf8::is_valid(text); }

// ---- Writer ------------------------------------------------------------------

namespace {

// Tests explicit ASCII ranges, so the result does not depend on the locale. A key such as a.b must
// be refused here, since unquoted it would read back as two nested keys; the empty key is refused
// because TOML can write it only in quotes.
bool is_bare_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

// Bytes that end a run of characters written as they are: the ones that get
// an escape, and 0xC2, the lead byte of the C1 controls.
struct EscapeTables {
  std::array<bool, 256> single{};
  std::array<bool, 256> multi{};
  constexpr EscapeTables() {
    for (unsigned c = 0; c < 0x20; ++c) single[c] = multi[c] = true;
    for (const unsigned c : {0x22u, 0x5Cu, 0x7Fu, 0xC2u}) single[c] = multi[c] = true;
    // Line feed stays a stop in the multi-line table although it is usually kept: the writer has
    // to look at its position, because one at the very start needs an escape.
    multi['\t'] = false;
  }
};
constexpr EscapeTables kEscape;

// Skips whole 8-byte blocks of printable ASCII other than '"' and '\\', the
// common case of every text; a block with anything else (including
// non-ASCII) is left to the byte loop.
std::size_t skip_plain_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Sets a byte's high bit when that byte is zero. A borrow may also flag a neighbouring byte,
  // which is harmless: the block merely goes to the byte loop, which decides exactly.
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (n - i >= 8) {
    std::uint64_t x;
    // Copying the bytes avoids an unaligned or wrongly typed read. Byte order is irrelevant, as
    // the test only asks whether some byte is special.
    std::memcpy(&x, p + i, 8);
    // The first term flags bytes below 0x20. Each XOR turns the sought character into a zero byte,
    // and the final x contributes the high bit that non-ASCII bytes already carry.
    const std::uint64_t special = ((x - kOnes * 0x20) & ~x) | has_zero(x ^ (kOnes * '"')) |
                                  has_zero(x ^ (kOnes * '\\')) | has_zero(x ^ (kOnes * 0x7F)) | x;
    if (special & kHigh) break;
    i += 8;
  }
  return i;
}

// Writes the body of a basic string: runs of characters that need nothing are
// copied as they are, every other character gets its escape, and the C1
// controls (U+0080 to U+009F, lead byte 0xC2) are written as \u escapes.
//
// The single-line form escapes every character TOML cannot hold as it is.
// The multi-line form (texts with line feeds) keeps line feeds and tabs as
// they are and escapes everything a TOML reader would otherwise reinterpret,
// so the text reads back byte for byte: backslashes (escape starts and
// line-ending backslashes), a line feed right after the opening delimiter
// (which readers drop), carriage returns (CRLF would read as LF), quotes that
// could join a neighbour into a delimiter (at the start, at the end, or
// followed by another quote), and the control characters.
void append_string_body(std::string& out, std::string_view s, bool multi_line) {
  const auto& stops = multi_line ? kEscape.multi : kEscape.single;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Bytes from run up to i are accepted but not yet copied. Each escape first flushes them and
  // then moves run past the escaped character; skipping either step would lose or repeat text.
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain_ascii(p, i, n);
    while (i < n && !stops[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c == 0xC2) {
      // For lead byte 0xC2 the code point equals the second byte, so C2 85 is U+0085 and that byte
      // can be passed on directly. Other characters with this lead, such as U+00A9, stay in the
      // run.
      if (i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
        out.append(s.data() + run, i - run);
        append_hex4(out, p[i + 1]);
        i += 2;
        run = i;
      } else {
        ++i;
      }
      continue;
    }
    // In a""b the first quote is followed by another and gets a backslash, while the second is
    // followed by b and stays, giving a\""b. Three bare quotes in a row therefore cannot arise,
    // and neither can a quote touching the closing delimiter.
    if (multi_line && ((c == '\n' && i != 0) || (c == '"' && i != 0 && i + 1 < n && p[i + 1] != '"'))) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: append_hex4(out, c);
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
}

// Stays on one line even when the text holds a line feed, which becomes \n. Keys depend on this,
// because TOML does not allow multi-line strings as keys.
void append_basic_string(std::string& out, std::string_view s) {
  out += '"';
  append_string_body(out, s, false);
  out += '"';
}

void append_string(std::string& out, std::string_view s) {
  const bool multi_line = s.find('\n') != std::string_view::npos;
  const std::string_view delimiter = multi_line ? "\"\"\"" : "\"";
  out += delimiter;
  append_string_body(out, s, multi_line);
  out += delimiter;
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_basic_string(out, key);
  }
}

void append_integer(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters. to_chars adds no terminator, so
  // the length comes from the returned pointer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
  // The sign of a NaN is ignored, so every NaN gives the same bytes.
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in fixed notation: never an exponent.
  char buf[400];
  // Fixed notation of a double needs at most about 327 characters: 309 digits at the large end, or
  // some 324 decimals at the small end, plus sign and point.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
  // Whole numbers come out without a point; 3 must become 3.0 or it would read back as an integer.
  if (std::find(buf, r.ptr, '.') == r.ptr) out += ".0";
}

void append_padded(std::string& out, unsigned v, int digits) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%0*u", digits, v);
  out += buf;
}

// The date-time's TOML text, as a TOML writer gives it.
std::string date_time_toml_text(const PeltoDateTime& dt) {
  std::string t;
  if (dt.date) {
    append_padded(t, dt.date->year, 4);
    t += '-';
    append_padded(t, dt.date->month, 2);
    t += '-';
    append_padded(t, dt.date->day, 2);
  }
  if (dt.time) {
    if (dt.date) t += 'T';
    append_padded(t, dt.time->hour, 2);
    t += ':';
    append_padded(t, dt.time->minute, 2);
    t += ':';
    append_padded(t, dt.time->second, 2);
    if (dt.time->nanosecond != 0) {
      std::string frac;
      // Padding to nine digits before trimming zeros keeps the place value: 5000 nanoseconds
      // become 000005000 and then 000005, not 5.
      append_padded(frac, dt.time->nanosecond, 9);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      t += '.';
      t += frac;
    }
  }
  if (dt.offset) {
    if (dt.offset->utc) {
      t += 'Z';
    } else {
      int m = dt.offset->minutes;
      // The sign is taken before splitting into hours and minutes, because an offset of -30 has
      // zero hours and would otherwise lose it: it gives -00:30, and -330 gives -05:30.
      t += m < 0 ? '-' : '+';
      if (m < 0) m = -m;
      append_padded(t, static_cast<unsigned>(m / 60), 2);
      t += ':';
      append_padded(t, static_cast<unsigned>(m % 60), 2);
    }
  }
  return t;
}

// Date-times are stored as "YYYY-MM-DD HH:MM:SS" texts, the form the rest of
// the system reads; fractional seconds are dropped.
void append_date_time(std::string& out, const PeltoDateTime& dt) {
  std::string text = date_time_toml_text(dt);
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  while (e > b && text[e - 1] == 'Z') --e;
  const std::string_view trimmed(text.data() + b, e - b);
  const auto t = trimmed.find('T');
  // A date alone or a time alone has no T and is quoted as it stands.
  if (t == std::string_view::npos) {
    append_basic_string(out, trimmed);
    return;
  }
  // For 2024-05-06T07:08:09.5Z the Z is already gone; the fraction is cut at the dot, the time
  // splits into 07, 08 and 09, and the result is "2024-05-06 07:08:09".
  std::string_view date = trimmed.substr(0, t);
  std::string_view time = trimmed.substr(t + 1);
  if (auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto colon = time.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(time.substr(start));
      break;
    }
    pieces.push_back(time.substr(start, colon - start));
    start = colon + 1;
  }
  std::string normalised(date);
  normalised += ' ';
  if (pieces.size() == 1) {
    normalised += "00:00:00";
  } else if (pieces.size() == 2) {
    normalised.append(pieces[0]).append(":").append(pieces[1]).append(":00");
  } else {
    normalised.append(pieces[0]).append(":").append(pieces[1]).append(":").append(pieces[2]);
  }
  append_basic_string(out, normalised);
}

bool is_array_of_tables(const PeltoValue& v) {
  const auto* a = v.as_array();
  // An empty array would produce no sections at all and its key would vanish, so it is written as
  // a plain [] line instead.
  if (!a || a->empty()) return false;
  // Only an array made of tables alone can be written as [[key]] sections;
  // a mixed one stays an inline array so that it still reads back.
  return std::all_of(a->begin(), a->end(), [](const PeltoValue& e) { return e.kind() == PeltoKind::Table; });
}

void append_table_body(std::string& out, const PeltoTable& table, std::string_view path);

void append_value(std::string& out, const PeltoValue& value, bool inline_table) {
  switch (value.kind()) {
    case PeltoKind::String: append_string(out, *value.as_string()); return;
    case PeltoKind::Integer: append_integer(out, *value.as_integer()); return;
    case PeltoKind::Float: append_float(out, *value.as_float()); return;
    case PeltoKind::Boolean: out += *value.as_boolean() ? "true" : "false"; return;
    case PeltoKind::DateTime: append_date_time(out, *value.as_date_time()); return;
    case PeltoKind::Array: {
      const auto& a = *value.as_array();
      out += '[';
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += ", ";
        first = false;
        // An element has no key to name a section with, so tables inside an array are always
        // written inline.
        append_value(out, e, e.kind() == PeltoKind::Table);
      }
      out += ']';
      return;
    }
    case PeltoKind::Table: {
      const auto& t = *value.as_table();
      if (!inline_table) {
        append_table_body(out, t, {});
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& e : t) {
        if (!first) out += ", ";
        first = false;
        append_key(out, e.key);
        out += " = ";
        append_value(out, e.value, e.value.kind() == PeltoKind::Table);
      }
      out += " }";
      return;
    }
  }
}

void append_table_body(std::string& out, const PeltoTable& table, std::string_view path) {
  // Marks where this body begins in the shared output, so that the blank-line test below ignores
  // text written earlier by callers.
  const std::size_t start = out.size();
  bool has_sections = false;
  for (const auto& e : table) {
    if (is_array_of_tables(e.value)) {
      has_sections = true;
      // Sections wait for a second pass because every line after a [[...]] header belongs to that
      // section; a plain key written later would read back inside the wrong table.
      continue;
    }
    append_key(out, e.key);
    out += " = ";
    append_value(out, e.value, e.value.kind() == PeltoKind::Table);
    out += '\n';
  }
  if (!has_sections) return;
  std::string child;
  for (const auto& e : table) {
    if (!is_array_of_tables(e.value)) continue;
    // Rebuilt for each key from the parent's path. The recursive call receives a view of this
    // string, which stays valid because the nested body builds its headers in a string of its own.
    child.assign(path);
    if (!child.empty()) child += '.';
    append_key(child, e.key);
    for (const auto& element : *e.value.as_array()) {
      const std::size_t written = out.size() - start;
      // Separates a section from what this body wrote before it, but adds nothing at the body's
      // start. A table with x = 1 and one section a gives "x = 1", a blank line, then "[[a]]";
      // without x the header comes first with no blank line.
      if (written != 0 && !(written >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')) out += '\n';
      out += "[[";
      out += child;
      out += "]]\n";
      append_table_body(out, *element.as_table(), child);
    }
  }
}

std::string join_path(const std::vector<std::string>& header_path) {
  std::string path;
  for (const auto& k : header_path) {
    // An empty first key does not confuse this test, since it is written as two quotes. The keys a
    // and "b c" give a."b c".
    if (!path.empty()) path += '.';
    append_key(path, k);
  }
  return path;
}

}  // namespace

void canonical_append_string(std::string& out, std::string_view text) { append_string(out, text); }
void canonical_append_integer(std::string& out, std::int64_t value) { append_integer(out, value); }
void canonical_append_key(std::string& out, std::string_view key) { append_key(out, key); }

void canonical_append_value(std::string& out, const PeltoValue& value, bool inline_table) {
  append_value(out, value, inline_table);
}

void canonical_append_table(std::string& out, const PeltoTable& table, const std::vector<std::string>& header_path) {
  append_table_body(out, table, join_path(header_path));
}

std::string canonical_write_value(const PeltoValue& value, bool inline_table) {
  std::string out;
  append_value(out, value, inline_table);
  return out;
}

std::string canonical_write_table(const PeltoTable& table, const std::vector<std::string>& header_path) {
  std::string out;
  append_table_body(out, table, join_path(header_path));
  return out;
}

std::string pelto_text(const PeltoTable& table) {
  std::string out = "O:\n";
  out.reserve(256);
  // The body starts counting after the prefix line, so a table made only of sections has no blank
  // line between the prefix and its first header.
  append_table_body(out, table, {});
  return out;
}

}  // namespace pelto
