// Internal: the positioned JSON reader shared by `parse_json_text` and the
// request-line reader. Positions follow the reader convention clients know:
// an error "at" index i reports the line of i and the bytes of that line
// before i (so a failure on the first byte of a one-line text says column 0
// when nothing was consumed, column 1 when the offending byte is looked at
// but not consumed).
#pragma once

#include "wexo/json.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace wexo::detail {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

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
  [[nodiscard]] JsonError error_at(std::size_t index, std::string description) const;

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
  std::size_t remaining_depth_ = kMaxJsonDepth;
};

// "integer `42`", "floating point `1.5`", "string \"x\"", "boolean `true`",
// "null", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const nlohmann::json& value);

// Decimal text of a double the way the reader prints it in messages
// (plain digits, at least one fractional digit).
[[nodiscard]] std::string plain_double(double d);

}  // namespace wexo::detail
