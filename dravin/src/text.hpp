// UTF-8 decoding and white-space tests shared by the tokenizer and the
// start-marker rule. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dravin::detail {

// A decoded character and the number of bytes it took. len is 0 at the end
// of the text; an invalid or truncated sequence gives kInvalid with len 1.
struct Decoded {
  char32_t c;
  std::uint8_t len;
};
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
inline constexpr char32_t kReplacement = 0xFFFD;

[[nodiscard]] inline Decoded decode_at(std::string_view s, std::size_t pos) noexcept {
  if (pos >= s.size()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kInvalid, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {kInvalid, 1};
    const char32_t c = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return {kInvalid, 1};
    return {c, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    const int c2 = cont(2);
    const int c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {kInvalid, 1};
    const char32_t c = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    if (c < 0x10000 || c > 0x10FFFF) return {kInvalid, 1};
    return {c, 4};
  }
  return {kInvalid, 1};
}

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// s without leading (when `leading`) and trailing white space. Invalid
// sequences count as ordinary characters.
[[nodiscard]] inline std::string_view trim_white_space(std::string_view s, bool leading) noexcept {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = !leading;
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_at(s, pos);
    if (!is_white_space(d.c)) {
      if (!seen) {
        begin = pos;
        seen = true;
      }
      end = pos + d.len;
    }
    pos += d.len;
  }
  if (!seen) return {};
  return end > begin ? s.substr(begin, end - begin) : std::string_view{};
}

}  // namespace dravin::detail
