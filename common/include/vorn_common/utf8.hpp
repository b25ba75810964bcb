// UTF-8 as every reader and writer of the tree takes it: well-formed means
// RFC 3629 (no overlong forms, no surrogates, nothing above U+10FFFF).
//
// `decode` reads one character; an ill-formed sequence gives `valid` false
// and the length of its maximal ill-formed subpart (the lead byte and the
// continuation bytes that could still have completed it, at least 1), which
// is the unit the usual U+FFFD substitution replaces. Callers that step over
// ill-formed text one byte at a time do so themselves.
//
// White space is the Unicode White_Space property: 9-13, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The
// trimming functions treat ill-formed bytes as ordinary characters: they are
// never white space, so they stop the trimming on their side.
//
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_common::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Decoded {
  char32_t code_point = 0;  // U+FFFD when !valid
  std::size_t length = 0;   // 0 only at or past the end of the text
  bool valid = false;
};

// The character at `pos`; at or past the end, a default (invalid, length 0).
[[nodiscard]] inline Decoded decode(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  // Bounds of the second byte: they exclude overlong forms (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= left) return {kReplacementCharacter, k, false};
    const unsigned char b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kReplacementCharacter, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, length, true};
}

// The first position at or after `pos` that holds a non-ASCII byte, or the
// text's size. Eight bytes at a time: most texts are mostly ASCII.
[[nodiscard]] std::size_t skip_ascii(std::string_view text, std::size_t pos) noexcept;

// The offset of the first ill-formed sequence, or nothing for well-formed text.
[[nodiscard]] std::optional<std::size_t> first_invalid(std::string_view text) noexcept;

// Whether the whole text is well-formed.
[[nodiscard]] bool is_valid(std::string_view text) noexcept;

// The text with each maximal ill-formed subpart replaced by one U+FFFD.
[[nodiscard]] std::string make_valid(std::string_view text);

// Appends the code point's encoding. The value is taken as it is: callers
// pass scalar values.
void append(std::string& out, char32_t code_point);

[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without leading and trailing white space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// The text without trailing white space.
[[nodiscard]] std::string_view trim_white_space_end(std::string_view text) noexcept;

}  // namespace vorn_common::utf8
