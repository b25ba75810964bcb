// The one positioned JSON reader of the code base: strict JSON (RFC 8259)
// with serde-style error texts such as "EOF while parsing a value at line 1
// column 0" or "trailing characters at line 1 column 9".
//
// Positions follow the reader convention clients know: an error "at" index i
// reports the line of i and the bytes of that line before i (so a failure on
// the first byte of a one-line text says column 0 when nothing was consumed,
// column 1 when the offending byte is looked at but not consumed).
// White space is the four JSON blanks only. Nesting deeper than `kMaxDepth`
// arrays/objects fails with "recursion limit exceeded". Numbers become
// unsigned integers when they are non-negative integers that fit 64 bits,
// signed integers when negative ones fit, otherwise doubles ("number out of
// range" when not finite). Input that is not valid UTF-8 fails with "stream
// did not contain valid UTF-8" (without position).
//
// Four ways in:
// - `Parser`: the token-level reader, for callers that read a typed record
//   straight from the text (the object server's request line);
// - `parse_text`: one whole text as an nlohmann value (a name given twice in
//   an object keeps its last value);
// - `parse_document`: one whole text as a `Node` tree that keeps every member
//   in document order, duplicates included, with the byte range of every
//   value, so that strict record readers (the field table) can refuse a
//   repeated member and say where a value went wrong;
// - `check_text`: whether a text is one that `parse_text` reads, for a
//   writer that passes a JSON text on as it stands.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_common::json {

inline constexpr std::size_t kMaxDepth = 128;

struct JsonError {
  std::string description;  // "expected value"
  std::size_t line = 0;     // 1-based; 0 together with column 0 only when no position applies
  std::size_t column = 0;   // bytes of the line up to the failure
  bool positioned = true;

  // "<description> at line <l> column <c>", or the bare description.
  [[nodiscard]] std::string message() const;
};

// The error `description` placed at byte `index` of `text`.
[[nodiscard]] JsonError error_at(std::string_view text, std::size_t index, std::string description);

class Parser {
 public:
  // `Skip` reads as `Make` does, with the same errors, but makes no values:
  // `parse_value` then answers strings empty, arrays and objects null.
  enum class Values : std::uint8_t { Make, Skip };

  explicit Parser(std::string_view text, Values values = Values::Make)
      : s_(text), make_values_(values == Values::Make) {}

  using Result = tl::expected<nlohmann::json, JsonError>;

  // Skips JSON blanks; false at the end of input.
  bool skip_ws() noexcept {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }
  [[nodiscard]] bool at_end() const noexcept { return i_ >= s_.size(); }
  [[nodiscard]] char peek() const noexcept { return s_[i_]; }
  void eat() noexcept { ++i_; }
  [[nodiscard]] std::size_t index() const noexcept { return i_; }
  void set_index(std::size_t i) noexcept { i_ = i; }
  [[nodiscard]] std::string_view text() const noexcept { return s_; }

  // Error at the current index (after what was consumed).
  [[nodiscard]] JsonError error(std::string description) const { return error_at(i_, std::move(description)); }
  // Error at the byte being looked at (one past the current index).
  [[nodiscard]] JsonError peek_error(std::string description) const {
    return error_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), std::move(description));
  }
  [[nodiscard]] JsonError error_at(std::size_t index, std::string description) const {
    return json::error_at(s_, index, std::move(description));
  }

  // Any value; the next byte must start it (blanks skipped first).
  Result parse_value();
  // The body of a string; the opening quote is already consumed.
  tl::expected<std::string, JsonError> parse_string_body();
  // A number starting at the current byte ('-' or a digit).
  Result parse_number();
  // One nesting level more; fails with "recursion limit exceeded" (peek
  // position) when the limit is reached. Pair with `leave`.
  tl::expected<void, JsonError> enter();
  void leave() noexcept { ++remaining_depth_; }

  // The rest after a value: blanks, then the end ("trailing characters").
  tl::expected<void, JsonError> expect_end();

  // "invalid type: <what>, expected <expected>" for the value at the current
  // byte, the way a typed reader reports it: scalars are read first (their
  // own syntax errors win) and the error sits after them; arrays and objects
  // are not read and the error sits at their first byte.
  JsonError invalid_type_here(std::string_view expected);

 private:
  Result parse_ident(const char* rest, nlohmann::json value);
  Result parse_array();
  Result parse_object();
  tl::expected<void, JsonError> parse_unicode_escape(std::string& out);
  tl::expected<unsigned, JsonError> decode_hex4();

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t remaining_depth_ = kMaxDepth;
  bool make_values_ = true;
};

// One whole JSON text as an nlohmann value; blanks around it allowed.
[[nodiscard]] tl::expected<nlohmann::json, JsonError> parse_text(std::string_view text);
// Whether `text` is what `parse_text` reads, with its errors, found without
// making its values (memory for the nesting and one number's text at most).
[[nodiscard]] tl::expected<void, JsonError> check_text(std::string_view text);

struct Member;

// A value of a document read by `parse_document`.
struct Node {
  enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;          // Kind::Integer: a negative integer
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned: a non-negative integer
  double number = 0;                 // Kind::Float
  std::string text;                  // Kind::String
  std::vector<Node> elements;        // Kind::Array
  std::vector<Member> members;       // Kind::Object: document order, duplicates kept
  std::size_t begin = 0;             // index of the value's first byte
  std::size_t end = 0;               // index just past its last byte

  [[nodiscard]] bool is_null() const noexcept { return kind == Kind::Null; }
  [[nodiscard]] bool is_string() const noexcept { return kind == Kind::String; }
  [[nodiscard]] bool is_array() const noexcept { return kind == Kind::Array; }
  [[nodiscard]] bool is_object() const noexcept { return kind == Kind::Object; }
};

// One member of an object: its name and its value (named like a map's
// pairs, so that the field table can walk the members directly).
struct Member {
  std::string first;
  Node second;
};

// One whole JSON text as a `Node` tree; blanks around it allowed.
[[nodiscard]] tl::expected<Node, JsonError> parse_document(std::string_view text);

// How a typed reader names a value it did not expect: "integer `42`",
// "floating point `1.5`", "string \"x\"", "boolean `true`", "null",
// "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const nlohmann::json& value);
[[nodiscard]] std::string describe_unexpected(const Node& value);

// Decimal text of a double the way the reader prints it in messages
// (plain digits, at least one fractional digit).
[[nodiscard]] std::string plain_double(double d);

// Shortest round-trip digits of a finite, non-negative double and the
// position of the decimal point relative to them (value = 0.D x 10^point).
struct Digits {
  std::string digits;
  int point = 0;
};
[[nodiscard]] Digits shortest_digits(double d);

}  // namespace vorn_common::json
