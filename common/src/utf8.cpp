#include "vorn_common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn_common::utf8 {

std::size_t skip_ascii(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  while (pos <= n && n - pos >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + pos, 8);
    if (chunk & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < n && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
  std::size_t i = 0;
  while ((i = skip_ascii(text, i)) < text.size()) {
    const Decoded d = decode(text, i);
    if (!d.valid) return i;
    i += d.length;
  }
  return std::nullopt;
}

bool is_valid(std::string_view text) noexcept { return !first_invalid(text).has_value(); }

std::string make_valid(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while ((i = skip_ascii(text, i)) < text.size()) {
    const Decoded d = decode(text, i);
    if (!d.valid) {
      out.append(text.substr(run, i - run));
      out += kReplacement;
      run = i + d.length;
    }
    i += d.length;
  }
  out.append(text.substr(run));
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Trailing white space is found walking back from the end, so that a long
// text costs only its white space. A character whose lead byte is found
// there is the same one a forward reading would find: lead bytes are never
// continuation bytes, so no sequence before them can reach into them.
std::size_t white_space_end(std::string_view text, std::size_t begin) noexcept {
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode(text, start);
    if (!d.valid || d.length != end - start || !is_white_space(d.code_point)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  return text.substr(begin, white_space_end(text, begin) - begin);
}

std::string_view trim_white_space_end(std::string_view text) noexcept {
  return text.substr(0, white_space_end(text, 0));
}

}  // namespace vorn_common::utf8
