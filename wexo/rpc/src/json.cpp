#include "wexo/json.hpp"

#include "json_parser.hpp"

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace wexo {

std::string JsonError::message() const {
  if (!positioned) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

namespace detail {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// strtod in the C locale, for the overflow/underflow cases from_chars leaves open.
double strtod_c(const std::string& text) {
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Shortest round-trip digits of a finite, non-negative double and the
// position of the decimal point relative to them (value = 0.D x 10^point).
struct Digits {
  std::string digits;
  int point = 0;
};

Digits shortest_digits(double d) {
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  const auto e = sci.find('e');
  Digits out;
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

}  // namespace

std::string plain_double(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  std::string out = std::signbit(d) ? "-" : "";
  auto [digits, point] = shortest_digits(std::fabs(d));
  const int len = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Compact form of a finite double: plain digits for moderate exponents,
// scientific notation (1e300, 1.5e-7) beyond them; always recognisably a
// floating-point number.
void append_double(std::string& out, double d) {
  if (std::signbit(d)) out += '-';
  auto [digits, point] = shortest_digits(std::fabs(d));
  const int len = static_cast<int>(digits.size());
  if (point > 0 && point <= 16) {
    if (len <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", point - 1);
  }
}

}  // namespace

std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", plain_double(v.get<double>()));
    case nlohmann::json::value_t::string: return "string " + vorn_common::debug_quote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

JsonError JsonParser::error_at(std::size_t index, std::string description) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError{std::move(description), line, index - line_start, true};
}

tl::expected<void, JsonError> JsonParser::enter() {
  if (remaining_depth_ == 0) return tl::make_unexpected(peek_error("recursion limit exceeded"));
  --remaining_depth_;
  return {};
}

tl::expected<void, JsonError> JsonParser::expect_end() {
  if (skip_ws()) return tl::make_unexpected(peek_error("trailing characters"));
  return {};
}

JsonParser::Result JsonParser::parse_value() {
  if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing a value"));
  switch (peek()) {
    case 'n': eat(); return parse_ident("ull", nullptr);
    case 't': eat(); return parse_ident("rue", true);
    case 'f': eat(); return parse_ident("alse", false);
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return tl::make_unexpected(std::move(s.error()));
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      if (auto d = enter(); !d) return tl::make_unexpected(std::move(d.error()));
      eat();
      auto r = parse_array();
      leave();
      return r;
    }
    case '{': {
      if (auto d = enter(); !d) return tl::make_unexpected(std::move(d.error()));
      eat();
      auto r = parse_object();
      leave();
      return r;
    }
    default:
      if (peek() == '-' || is_digit(peek())) return parse_number();
      return tl::make_unexpected(peek_error("expected value"));
  }
}

JsonParser::Result JsonParser::parse_ident(const char* rest, nlohmann::json value) {
  for (const char* p = rest; *p; ++p) {
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a value"));
    const char c = peek();
    eat();
    if (c != *p) return tl::make_unexpected(error("expected ident"));
  }
  return value;
}

JsonParser::Result JsonParser::parse_number() {
  const std::size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  if (at_end()) return tl::make_unexpected(error("EOF while parsing a value"));
  const char first = peek();
  eat();
  std::uint64_t significand = 0;
  bool is_float = false;
  if (first == '0') {
    if (!at_end() && is_digit(peek())) return tl::make_unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) is_float = true;  // too long: read as a double
      if (!is_float) significand = significand * 10 + d;
      eat();
    }
  } else {
    return tl::make_unexpected(error("invalid number"));
  }
  if (!at_end() && peek() == '.') {
    eat();
    if (at_end()) return tl::make_unexpected(peek_error("EOF while parsing a value"));
    if (!is_digit(peek())) return tl::make_unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(peek())) eat();
    is_float = true;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    eat();
    if (!at_end() && (peek() == '+' || peek() == '-')) eat();
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a value"));
    const char c = peek();
    eat();
    if (!is_digit(c)) return tl::make_unexpected(error("invalid number"));
    while (!at_end() && is_digit(peek())) eat();
    is_float = true;
  }
  if (!is_float) {
    if (!negative) return nlohmann::json(significand);
    if (significand == 0) return nlohmann::json(-0.0);
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return nlohmann::json(static_cast<std::int64_t>(0 - significand));
    }
    return nlohmann::json(-static_cast<double>(significand));
  }
  const std::string_view lexeme = s_.substr(start, i_ - start);
  double value = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (r.ec == std::errc::result_out_of_range) value = strtod_c(std::string(lexeme));
  if (!std::isfinite(value)) return tl::make_unexpected(error("number out of range"));
  return nlohmann::json(value);
}

tl::expected<unsigned, JsonError> JsonParser::decode_hex4() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return tl::make_unexpected(error("EOF while parsing a string"));
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_ + static_cast<std::size_t>(k)];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      ok = false;
    }
  }
  i_ += 4;
  if (!ok) return tl::make_unexpected(error("invalid escape"));
  return v;
}

tl::expected<void, JsonError> JsonParser::parse_unicode_escape(std::string& out) {
  auto n = decode_hex4();
  if (!n) return tl::make_unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return tl::make_unexpected(error("lone leading surrogate in hex escape"));
  if (*n < 0xD800 || *n > 0xDBFF) {
    vorn_common::utf8::append(out, *n);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a string"));
    const bool match = peek() == want;
    eat();
    if (!match) return tl::make_unexpected(error("unexpected end of hex escape"));
  }
  auto n2 = decode_hex4();
  if (!n2) return tl::make_unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return tl::make_unexpected(error("lone leading surrogate in hex escape"));
  vorn_common::utf8::append(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

tl::expected<std::string, JsonError> JsonParser::parse_string_body() {
  std::string out;
  for (;;) {
    // The plain run up to the next quote, backslash or control character.
    std::size_t run = i_;
    while (run < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(s_.data() + i_, run - i_);
    i_ = run;
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a string"));
    const char c = peek();
    eat();
    if (c == '"') return out;
    if (c != '\\') return tl::make_unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a string"));
    const char e = peek();
    eat();
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (auto u = parse_unicode_escape(out); !u) return tl::make_unexpected(std::move(u.error()));
        break;
      default: return tl::make_unexpected(error("invalid escape"));
    }
  }
}

JsonParser::Result JsonParser::parse_array() {
  nlohmann::json array = nlohmann::json::array();
  bool first = true;
  for (;;) {
    if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing a list"));
    if (peek() == ']') break;
    if (peek() == ',' && !first) {
      eat();
      if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing a value"));
      if (peek() == ']') return tl::make_unexpected(peek_error("trailing comma"));
    } else if (!first) {
      return tl::make_unexpected(peek_error("expected `,` or `]`"));
    }
    first = false;
    auto v = parse_value();
    if (!v) return v;
    array.push_back(std::move(*v));
  }
  eat();
  return array;
}

JsonParser::Result JsonParser::parse_object() {
  nlohmann::json object = nlohmann::json::object();
  bool first = true;
  for (;;) {
    if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing an object"));
    if (peek() == '}') break;
    if (peek() == ',' && !first) {
      eat();
      if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing a value"));
    } else if (!first) {
      return tl::make_unexpected(peek_error("expected `,` or `}`"));
    }
    first = false;
    if (peek() == '}') return tl::make_unexpected(peek_error("trailing comma"));
    if (peek() != '"') return tl::make_unexpected(peek_error("key must be a string"));
    eat();
    auto key = parse_string_body();
    if (!key) return tl::make_unexpected(std::move(key.error()));
    if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing an object"));
    if (peek() != ':') return tl::make_unexpected(peek_error("expected `:`"));
    eat();
    auto v = parse_value();
    if (!v) return v;
    object[std::move(*key)] = std::move(*v);
  }
  eat();
  return object;
}

JsonError JsonParser::invalid_type_here(std::string_view expected) {
  if (!skip_ws()) return peek_error("EOF while parsing a value");
  const char c = peek();
  if (c == '[' || c == '{') {
    return error(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expected));
  }
  if (c == 'n' || c == 't' || c == 'f' || c == '"' || c == '-' || is_digit(c)) {
    auto v = parse_value();
    if (!v) return std::move(v.error());
    return error(fmt::format("invalid type: {}, expected {}", describe_unexpected(*v), expected));
  }
  return peek_error("expected value");
}

}  // namespace detail

tl::expected<nlohmann::json, JsonError> parse_json_text(std::string_view text) {
  if (!vorn_common::utf8::is_valid(text)) return tl::make_unexpected(JsonError{"stream did not contain valid UTF-8", 0, 0, false});
  try {
    detail::JsonParser p(text);
    auto v = p.parse_value();
    if (!v) return v;
    if (auto end = p.expect_end(); !end) return tl::make_unexpected(std::move(end.error()));
    return v;
  } catch (const std::exception& e) {  // allocation failure inside nlohmann
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

namespace {

constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr auto kPlain = make_plain_table();

}  // namespace

tl::expected<void, std::string> append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A whole multi-byte sequence, checked.
      const vorn_common::utf8::Decoded d = vorn_common::utf8::decode(text, i);
      if (!d.valid) return tl::make_unexpected(std::string("string is not valid UTF-8"));
      out.append(text.data() + i, d.length);
      i += d.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
  }
  out += '"';
  return {};
}

tl::expected<void, std::string> append_json(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case T::number_integer: {
      std::array<char, 24> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::int64_t>());
      out.append(buf.data(), r.ptr);
      return {};
    }
    case T::number_unsigned: {
      std::array<char, 24> buf{};
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::uint64_t>());
      out.append(buf.data(), r.ptr);
      return {};
    }
    case T::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return tl::make_unexpected(std::string("number is not finite"));
      detail::append_double(out, d);
      return {};
    }
    case T::string: return append_json_string(out, value.get_ref<const std::string&>());
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (auto r = append_json(out, element); !r) return r;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (auto r = append_json_string(out, key); !r) return r;
        out += ':';
        if (auto r = append_json(out, member); !r) return r;
      }
      out += '}';
      return {};
    }
    case T::binary:
    case T::discarded: break;
  }
  return tl::make_unexpected(std::string("value has no JSON form"));
}

tl::expected<std::string, std::string> to_json_text(const nlohmann::json& value) {
  std::string out;
  try {
    if (auto r = append_json(out, value); !r) return tl::make_unexpected(std::move(r.error()));
  } catch (const std::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace wexo
