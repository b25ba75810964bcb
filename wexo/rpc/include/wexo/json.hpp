// The object server's own JSON text reader and compact writer.
//
// Reader: strict JSON (RFC 8259) with positioned, serde-style error texts
// such as "EOF while parsing a value at line 1 column 0" or "trailing
// characters at line 1 column 9". White space is the four JSON blanks only.
// Nesting deeper than `kMaxJsonDepth` arrays/objects fails with "recursion
// limit exceeded". Numbers become unsigned integers when they are
// non-negative integers that fit 64 bits, signed integers when negative ones
// fit, otherwise doubles ("number out of range" when not finite). Objects are
// nlohmann objects (members in ascending byte order of their names); a name
// given twice keeps its last value. Input that is not valid UTF-8 fails with
// "stream did not contain valid UTF-8" (without position).
//
// Writer: compact JSON without spaces; object members in the value's order
// (ascending by name for nlohmann objects); in strings only the quotation
// mark, the backslash and control characters are escaped (\n \r \t \b \f,
// else \u00xx with lowercase hex); other characters, non-ASCII included, are
// written as they are. A string that is not valid UTF-8 or a non-finite
// double cannot be written: the writer then fails.
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace wexo {

inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonError {
  std::string description;  // "expected value"
  std::size_t line = 0;     // 1-based; 0 together with column 0 only when no position applies
  std::size_t column = 0;   // bytes of the line up to the failure
  bool positioned = true;

  // "<description> at line <l> column <c>", or the bare description.
  [[nodiscard]] std::string message() const;
};

// One complete JSON text, blanks around it allowed.
[[nodiscard]] tl::expected<nlohmann::json, JsonError> parse_json_text(std::string_view text);

// Appends the compact text of `value` to `out`. On failure `out` holds a
// partial text and the error says why.
[[nodiscard]] tl::expected<void, std::string> append_json(std::string& out, const nlohmann::json& value);
[[nodiscard]] tl::expected<std::string, std::string> to_json_text(const nlohmann::json& value);

// Appends `text` as a JSON string (quotes and escapes); fails on invalid UTF-8.
[[nodiscard]] tl::expected<void, std::string> append_json_string(std::string& out, std::string_view text);

}  // namespace wexo
