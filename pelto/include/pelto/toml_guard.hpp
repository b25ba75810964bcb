// Keeping TOML text from outside away from a defect of toml++ 3.3.
//
// toml++ reaches an "unreachable" point (undefined behaviour; in a release
// build anything may follow) when it asks whether certain non-ASCII
// characters are white space: U+00A1 to U+0499 (Latin-1 letters, Greek,
// Cyrillic...), U+2C5E to U+3057 (CJK punctuation, Hiragana...) but U+3000,
// and U+FB26 to U+FEFE.
// It asks that for any non-ASCII character outside strings and comments, and
// in a multi-line basic string for the character that ends the white space
// after a backslash. `parse_toml_text` (toml_convert.hpp) uses these helpers
// so that the parser never meets such a character where it would ask:
//   1. the text with every such character replaced by U+FFFD (one character
//      for one, so positions hold) is parsed first; its error, if any, is the
//      error of the text;
//   2. the original text is parsed only when that succeeded, after dropping
//      each line-ending backslash whose trimmed white space runs up to such a
//      character (the string's value is the same without it).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelto {

// Whether toml++ must not be asked whether `c` is white space.
[[nodiscard]] bool is_unsafe_toml_character(char32_t c) noexcept;

// Whether `text` holds an unsafe character. Bytes that are not UTF-8 are left
// to the parser, which refuses them before classifying anything.
[[nodiscard]] bool has_unsafe_toml_characters(std::string_view text) noexcept;

// `text` with every unsafe character replaced by U+FFFD.
[[nodiscard]] std::string replace_unsafe_toml_characters(std::string_view text);

// For a text that parses in its replaced form: `text` without the
// line-ending backslashes (and the white space they trim) of multi-line basic
// strings whose trimmed run ends at an unsafe character. Positions after a
// dropped run move up by the lines it held.
[[nodiscard]] std::string drop_unsafe_line_continuations(std::string_view text);

// The character at 1-based `line` and `column` (in characters) of `text`, or
// an empty view when there is none.
[[nodiscard]] std::string_view character_at(std::string_view text, std::size_t line, std::size_t column) noexcept;

}  // namespace pelto
