/*
 * Parses JSON text by recursive descent, moving one byte cursor through a string view, and reports
 * syntax errors with line and column. The entry points first check that the text is UTF-8, then
 * read one value and require that only whitespace follows. One route builds an nlohmann value,
 * another walks the same grammar without keeping containers, and a third builds a Node tree with
 * member order, duplicates and source byte ranges. The tree route shares the Parser's string and
 * scalar reading but has its own array and object loops, so a grammar change there belongs in both
 * sets.
 */
#include "vorn_common/json_reader.hpp"

#include "vorn_common/debug_quote.hpp"
#include "vorn_common/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace vorn_common::json {

std::string JsonError::message() const {
  // Errors that concern the whole text, such as bad UTF-8 or a caught exception, have no position,
  // so their message is the bare description.
  if (!positioned) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// strtod in the C locale, for the overflow/underflow cases from_chars leaves open.
double strtod_c(const std::string& text) {
  // Made once, on first use, and kept for the life of the process. Under a locale whose decimal
  // separator is a comma, plain strtod would stop at the point in 1.5 and give 1.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

// Gets the shortest digits that read back as the same double, plus the place where the decimal
// point belongs. 150 prints as 1.5e+02, so digits is 15 and point is 3, meaning 0.15 times ten to
// the third. The argument has to be finite and not negative: a minus sign would end up among the
// digits, and an infinity has no exponent to split at.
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
  // from_chars takes a minus sign but refuses a plus, which to_chars writes for exponents of zero
  // and up.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

// Writes a finite double without an exponent and with at least one digit on each side of the
// point, so it cannot be mistaken for an integer. The sign comes from signbit, which keeps
// negative zero as -0.0, and the digits come from the absolute value.
std::string plain_double(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  std::string out = std::signbit(d) ? "-" : "";
  auto [digits, point] = shortest_digits(std::fabs(d));
  const int len = static_cast<int>(digits.size());
  // 0.05 has digits 5 and point -1, so one zero goes between the point and the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    // 18446744073709552000 has 17 digits and point 20, so three zeros are added before the closing
    // .0.
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else {
    // 150.25 has digits 15025 and point 3, which splits them into 150 and 25.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Containers are named by kind alone, so a message does not grow with their content. The Node
// overload repeats this wording and has to be changed along with it.
std::string describe_unexpected(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", plain_double(v.get<double>()));
    case nlohmann::json::value_t::string: return "string " + vorn_common::debug_quote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// Counts the line feeds before index; the column is the number of bytes between the last of them
// and index. An index just past a byte thus gives that byte's column counted from one. Columns
// count bytes, so a two-byte character takes up two.
JsonError error_at(std::string_view text, std::size_t index, std::string description) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError{std::move(description), line, index - line_start, true};
}

// Takes one level from the nesting budget, which bounds the recursion and so the stack. Callers
// run it before eating the bracket, so the error points at the one that went too deep. Each
// success has to be paired with leave(), even if the contents fail; a refused call has taken
// nothing.
tl::expected<void, JsonError> Parser::enter() {
  if (remaining_depth_ == 0) return tl::make_unexpected(peek_error("recursion limit exceeded"));
  --remaining_depth_;
  return {};
}

tl::expected<void, JsonError> Parser::expect_end() {
  // skip_ws tells whether a byte is left after the whitespace, so true here means leftover text.
  if (skip_ws()) return tl::make_unexpected(peek_error("trailing characters"));
  return {};
}

// Reads one value and leaves the cursor just past it; the first byte alone picks the branch. While
// values are skipped, the result tells only success or failure, since containers come back null
// and strings lack their text.
Parser::Result Parser::parse_value() {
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
      // The result is held until leave() has given the level back, so siblings such as the inner
      // lists of [[1],[2]] use the same level in turn.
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

// Matches the rest of a literal whose first letter the caller has eaten. A differing byte is eaten
// before the error is made, so the position takes it in. Nothing beyond the last letter is looked
// at: nullx gives null here, and the x is refused by whoever reads on.
Parser::Result Parser::parse_ident(const char* rest, nlohmann::json value) {
  for (const char* p = rest; *p; ++p) {
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a value"));
    const char c = peek();
    eat();
    if (c != *p) return tl::make_unexpected(error("expected ident"));
  }
  return value;
}

// Walks the number grammar byte by byte, gathering whole numbers in significand, and rereads the
// text as a double only for a fraction, an exponent or too large a value. Whole numbers come out
// unsigned without a minus sign and signed when negative, a split that read_integer relies on.
Parser::Result Parser::parse_number() {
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
    // A leading zero must stand alone, so 01 is refused while 0, 0.5 and 0e1 go on to the checks
    // below.
    if (!at_end() && is_digit(peek())) return tl::make_unexpected(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tested before multiplying, so that the sum cannot wrap. With 1844674407370955161 gathered,
      // a 5 still fits and gives the largest 64-bit value; for a 6 the bound drops to
      // 1844674407370955160 and the number becomes a double. From then on digits are only stepped
      // over.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        is_float = true;  // too long: read as a double
      if (!is_float) significand = significand * 10 + d;
      eat();
    }
  } else {
    return tl::make_unexpected(error("invalid number"));
  }
  if (!at_end() && peek() == '.') {
    eat();
    if (at_end()) return tl::make_unexpected(peek_error("EOF while parsing a value"));
    // from_chars would accept 1. without a digit after the point, so the rule has to be kept here.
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
    // Integers have no negative zero, so -0 becomes a double to keep its sign.
    if (significand == 0) return nlohmann::json(-0.0);
    // The bound is 9223372036854775808, one above the largest signed value, since the smallest
    // signed value has that magnitude. Subtracting from zero in unsigned arithmetic gives the
    // right bit pattern without signed overflow.
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return nlohmann::json(static_cast<std::int64_t>(0 - significand));
    }
    return nlohmann::json(-static_cast<double>(significand));
  }
  const std::string_view lexeme = s_.substr(start, i_ - start);
  double value = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  // from_chars leaves value untouched on both overflow and underflow, and strtod tells them apart:
  // 1e400 gives infinity and is refused below, 1e-400 gives zero and is accepted.
  if (r.ec == std::errc::result_out_of_range) value = strtod_c(std::string(lexeme));
  if (!std::isfinite(value)) return tl::make_unexpected(error("number out of range"));
  return nlohmann::json(value);
}

// Reads four hex digits in either case as one number, so 00e9 gives 233. Both failures move the
// cursor before the error is made: to the end of the text when fewer than four bytes remain,
// otherwise past all four.
tl::expected<unsigned, JsonError> Parser::decode_hex4() {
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

// Handles what follows the u of an escape and appends the character as UTF-8. A code from D800 to
// DBFF is the first half of a pair and needs a second escape from DC00 to DFFF right behind it,
// because surrogates have no UTF-8 form of their own.
tl::expected<void, JsonError> Parser::parse_unicode_escape(std::string& out) {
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
  // Each half carries ten bits, on top of an offset of 10000 hex. For d83d and de00 the halves
  // leave 3D and 200, which join to F600 and give 1F600.
  vorn_common::utf8::append(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
  return {};
}

// Reads from just past the opening quote to just past the closing one, alternating between plain
// runs copied in one go and single escapes. The entry points have checked the UTF-8 beforehand, so
// multi-byte characters are copied as they are.
tl::expected<std::string, JsonError> Parser::parse_string_body() {
  std::string out;
  bool reserved = false;
  for (;;) {
    // The plain run up to the next quote, backslash or control character.
    std::size_t run = i_;
    while (run < s_.size()) {
      // Where char is signed, bytes of multi-byte characters are negative and would pass for
      // control characters without this cast.
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (make_values_) out.append(s_.data() + i_, run - i_);
    i_ = run;
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a string"));
    const char c = peek();
    eat();
    if (c == '"') return out;
    if (c != '\\')
      return tl::make_unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (at_end()) return tl::make_unexpected(error("EOF while parsing a string"));
    if (!make_values_) {
      out.clear();  // holds at most the last escape's character
    } else if (!reserved) {
      // An escape shortens the text: what is left of the string fits in
      // its source bytes, so the string is never copied as it grows (a
      // parse holds about what its line holds, which its reader counts).
      reserved = true;
      std::size_t end = i_ + 1;  // past the escaped byte, which may be a quote
      while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
      // Stepping two bytes over an escape can pass the end when the text stops at a backslash,
      // hence the min.
      out.reserve(out.size() + std::min(end, s_.size()) - i_ + 1);
    }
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

// Starts after the opening bracket and eats the closing one. The first flag keeps a comma from
// counting as a separator before any element, so [,1] falls through to parse_value and fails
// there.
Parser::Result Parser::parse_array() {
  // Skipping, the container is left null: it would take a block for nothing.
  nlohmann::json array = make_values_ ? nlohmann::json::array() : nlohmann::json();
  bool first = true;
  for (;;) {
    if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing a list"));
    if (peek() == ']') break;
    if (peek() == ',' && !first) {
      eat();
      if (!skip_ws()) return tl::make_unexpected(peek_error("EOF while parsing a value"));
      // Without this check, [1,] would report an expected value instead of naming the comma.
      if (peek() == ']') return tl::make_unexpected(peek_error("trailing comma"));
    } else if (!first) {
      return tl::make_unexpected(peek_error("expected `,` or `]`"));
    }
    first = false;
    auto v = parse_value();
    if (!v) return v;
    if (make_values_) array.push_back(std::move(*v));
  }
  eat();
  return array;
}

// nlohmann's default object sorts its keys and holds each once, so source order and duplicates are
// lost here; parse_document is the route that keeps both.
Parser::Result Parser::parse_object() {
  nlohmann::json object = make_values_ ? nlohmann::json::object() : nlohmann::json();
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
    // A closing brace can be met here only after a comma, because an empty or finished object
    // leaves the loop above.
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
    // Assigning through the index operator replaces an earlier value of the same key, so the last
    // duplicate wins.
    if (make_values_) object[std::move(*key)] = std::move(*v);
  }
  eat();
  return object;
}

// A list or map is refused on its first byte without being read. A scalar is read in full, moving
// the cursor, so that the message can quote it; if it is malformed, its syntax error is returned
// in place of the type error.
JsonError Parser::invalid_type_here(std::string_view expected) {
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

// The encoding is checked first because the string reader copies bytes without looking at it.
// Standard exceptions become an error without a position.
tl::expected<nlohmann::json, JsonError> parse_text(std::string_view text) {
  if (!vorn_common::utf8::is_valid(text))
    return tl::make_unexpected(JsonError{"stream did not contain valid UTF-8", 0, 0, false});
  try {
    Parser p(text);
    auto v = p.parse_value();
    if (!v) return v;
    if (auto end = p.expect_end(); !end) return tl::make_unexpected(std::move(end.error()));
    return v;
  } catch (const std::exception& e) {  // allocation failure inside nlohmann
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

// Runs the same Parser methods as parse_text with building switched off, so both follow one
// grammar and produce the same errors.
tl::expected<void, JsonError> check_text(std::string_view text) {
  if (!vorn_common::utf8::is_valid(text))
    return tl::make_unexpected(JsonError{"stream did not contain valid UTF-8", 0, 0, false});
  try {
    Parser p(text, Parser::Values::Skip);
    if (auto v = p.parse_value(); !v) return tl::make_unexpected(std::move(v.error()));
    return p.expect_end();
  } catch (const std::exception& e) {  // allocation failure
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

namespace {

// Declared ahead because the array and object readers call back into it for their contents.
tl::expected<Node, JsonError> parse_node(Parser& p);

// Sets the kind along with the one field that belongs to it. Null has no case of its own and
// leaves the Node as constructed; containers do not get here, since parse_node handles them
// itself.
Node scalar_node(const nlohmann::json& v) {
  Node n;
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      n.kind = Node::Kind::Boolean;
      n.boolean = v.get<bool>();
      break;
    case T::number_integer:
      n.kind = Node::Kind::Integer;
      n.integer = v.get<std::int64_t>();
      break;
    case T::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = v.get<std::uint64_t>();
      break;
    case T::number_float:
      n.kind = Node::Kind::Float;
      n.number = v.get<double>();
      break;
    case T::string:
      n.kind = Node::Kind::String;
      n.text = v.get<std::string>();
      break;
    default: break;
  }
  return n;
}

// Follows the rules and messages of Parser::parse_array with Nodes as elements. The Node arrives
// with begin set, and parse_node fills in end once the bracket has been eaten.
tl::expected<Node, JsonError> parse_array_node(Parser& p, Node n) {
  n.kind = Node::Kind::Array;
  bool first = true;
  for (;;) {
    if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a list"));
    if (p.peek() == ']') break;
    if (p.peek() == ',' && !first) {
      p.eat();
      if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a value"));
      if (p.peek() == ']') return tl::make_unexpected(p.peek_error("trailing comma"));
    } else if (!first) {
      return tl::make_unexpected(p.peek_error("expected `,` or `]`"));
    }
    first = false;
    auto v = parse_node(p);
    if (!v) return v;
    n.elements.push_back(std::move(*v));
  }
  p.eat();
  return n;
}

tl::expected<Node, JsonError> parse_object_node(Parser& p, Node n) {
  n.kind = Node::Kind::Object;
  bool first = true;
  for (;;) {
    if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing an object"));
    if (p.peek() == '}') break;
    if (p.peek() == ',' && !first) {
      p.eat();
      if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a value"));
    } else if (!first) {
      return tl::make_unexpected(p.peek_error("expected `,` or `}`"));
    }
    first = false;
    if (p.peek() == '}') return tl::make_unexpected(p.peek_error("trailing comma"));
    if (p.peek() != '"') return tl::make_unexpected(p.peek_error("key must be a string"));
    p.eat();
    auto key = p.parse_string_body();
    if (!key) return tl::make_unexpected(std::move(key.error()));
    if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing an object"));
    if (p.peek() != ':') return tl::make_unexpected(p.peek_error("expected `:`"));
    p.eat();
    auto v = parse_node(p);
    if (!v) return tl::make_unexpected(std::move(v.error()));
    // Appended without looking for the key, so duplicates stay in source order and the reader of
    // the members decides what a repeat means.
    n.members.push_back(Member{std::move(*key), std::move(*v)});
  }
  p.eat();
  return n;
}

// Reads one value with its byte range: begin is taken after the whitespace and end is one past the
// last byte. For a space followed by [1], begin is 1 and end is 4.
tl::expected<Node, JsonError> parse_node(Parser& p) {
  if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a value"));
  Node n;
  n.begin = p.index();
  const char c = p.peek();
  if (c == '[' || c == '{') {
    if (auto d = p.enter(); !d) return tl::make_unexpected(std::move(d.error()));
    p.eat();
    auto r = c == '[' ? parse_array_node(p, std::move(n)) : parse_object_node(p, std::move(n));
    p.leave();
    if (r) r->end = p.index();
    return r;
  }
  // Containers were handled above, so this call meets only scalars or a syntax error and takes no
  // nesting level.
  auto v = p.parse_value();
  if (!v) return tl::make_unexpected(std::move(v.error()));
  Node s = scalar_node(*v);
  s.begin = n.begin;
  s.end = p.index();
  return s;
}

}  // namespace

// The Parser has to build values here, because scalar_node takes its content from them and keys
// come from parse_string_body.
tl::expected<Node, JsonError> parse_document(std::string_view text) {
  if (!vorn_common::utf8::is_valid(text))
    return tl::make_unexpected(JsonError{"stream did not contain valid UTF-8", 0, 0, false});
  try {
    Parser p(text);
    auto v = parse_node(p);
    if (!v) return v;
    if (auto end = p.expect_end(); !end) return tl::make_unexpected(std::move(end.error()));
    return v;
  } catch (const std::exception& e) {  // allocation failure
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

std::string describe_unexpected(const Node& v) {
  switch (v.kind) {
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case Node::Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Node::Kind::Float: return fmt::format("floating point `{}`", plain_double(v.number));
    case Node::Kind::String: return "string " + vorn_common::debug_quote(v.text);
    case Node::Kind::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Null: return "null";
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  // The switch has no default, so compilers can warn when a new kind lacks a case; this return
  // serves a value outside the enumerators.
  return "value";
}

}  // namespace vorn_common::json
