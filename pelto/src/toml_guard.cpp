#include "pelto/toml_guard.hpp"

#include <vorn_common/utf8.hpp>

#include <cstdint>

namespace pelto {
namespace {

namespace utf8 = vorn_common::utf8;

// Ill-formed bytes are stepped over one at a time, so that `character_at`
// counts each of them as a column of its own.
std::size_t step_at(std::string_view s, std::size_t i) noexcept {
  const utf8::Decoded d = utf8::decode(s, i);
  return d.valid ? d.length : 1;
}

bool unsafe_at(std::string_view s, std::size_t i) noexcept {
  if (static_cast<unsigned char>(s[i]) < 0x80) return false;
  const utf8::Decoded d = utf8::decode(s, i);
  return d.valid && is_unsafe_toml_character(d.code_point);
}

// The characters the reader passes over after a line-ending backslash: ASCII
// blanks and line breaks, and the non-ASCII characters it counts as
// horizontal white space.
bool trimmed_by_reader(char32_t c) noexcept {
  return c == U' ' || c == U'\t' || (c >= U'\n' && c <= U'\r') || c == 0xA0 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x202F || c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

bool is_unsafe_toml_character(char32_t c) noexcept {
  // Mirrors toml++'s non-ASCII white-space test: blocks of 0x3FA characters
  // from U+00A0 whose bit in its mask is set answer "no" at once; of the
  // others, the three characters it names answer "yes", blocks 5 and 7 go
  // through its switch, and the rest (blocks 0, 11 and 63) reach the
  // unreachable point.
  constexpr std::uint64_t kMask = 0x7FFFFFFFFFFFF75Eull;
  if (c <= 0xA0 || c > 0xFEFF || c == 0x3000 || c == 0xFEFF) return false;
  const auto block = (static_cast<std::uint32_t>(c) - 0xA0u) / 0x3FAu;
  if ((kMask >> block) & 1u) return false;
  return block != 5 && block != 7;
}

bool has_unsafe_toml_characters(std::string_view text) noexcept {
  std::size_t i = 0;
  while ((i = utf8::skip_ascii(text, i)) < text.size()) {
    if (unsafe_at(text, i)) return true;
    i += step_at(text, i);
  }
  return false;
}

std::string replace_unsafe_toml_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ascii_end = utf8::skip_ascii(text, i);
    out.append(text.substr(i, ascii_end - i));
    i = ascii_end;
    if (i == text.size()) break;
    const std::size_t n = step_at(text, i);
    if (unsafe_at(text, i)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string drop_unsafe_line_continuations(std::string_view s) {
  // A lexer of strings and comments is enough: the text is known to be
  // well-formed TOML, so a quote outside strings and comments always opens
  // a string and '#' always opens a comment.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto opens = [&](std::string_view delim) { return s.substr(i, delim.size()) == delim; };
  const auto close_multi = [&](char q) {
    // The closing delimiter may carry up to two more quotes of the string.
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] == q && n < 5) ++n;
    out.append(s.substr(i, n));
    i += n;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '#') {
      const std::size_t end = s.find('\n', i);
      const std::size_t stop = end == std::string_view::npos ? s.size() : end;
      out.append(s.substr(i, stop - i));
      i = stop;
    } else if (opens("\"\"\"")) {
      out += "\"\"\"";
      i += 3;
      while (i < s.size()) {
        if (opens("\"\"\"")) {
          close_multi('"');
          break;
        }
        if (s[i] != '\\') {
          out += s[i++];
          continue;
        }
        // White space after a backslash, and whether it holds a line feed
        // (which makes the backslash a line continuation).
        const auto trimmed_end = [&](std::size_t from, bool& newline) {
          newline = false;
          while (from < s.size()) {
            const utf8::Decoded d = utf8::decode(s, from);
            if (!d.valid || !trimmed_by_reader(d.code_point)) break;
            newline = newline || d.code_point == U'\n';
            from += d.length;
          }
          return from;
        };
        bool newline = false;
        const std::size_t j = trimmed_end(i + 1, newline);
        // Continuations may follow one another; the reader trims through the
        // whole chain and then looks at the character after it, so the whole
        // chain goes when that character is one it would trip on.
        std::size_t chain_end = j;
        bool chained = newline;
        while (chained && chain_end < s.size() && s[chain_end] == '\\') {
          bool more = false;
          const std::size_t next = trimmed_end(chain_end + 1, more);
          if (!more) break;
          chain_end = next;
        }
        if (newline && chain_end < s.size() && unsafe_at(s, chain_end)) {
          i = chain_end;  // the backslashes and the white space they trim go
          continue;
        }
        const std::size_t n = j == i + 1 ? 2 : j - i;
        out.append(s.substr(i, n));
        i += n;
      }
    } else if (opens("'''")) {
      out += "'''";
      i += 3;
      while (i < s.size()) {
        if (opens("'''")) {
          close_multi('\'');
          break;
        }
        out += s[i++];
      }
    } else if (c == '"' || c == '\'') {
      out += s[i++];
      while (i < s.size() && s[i] != c && s[i] != '\n') {
        if (c == '"' && s[i] == '\\' && i + 1 < s.size()) out += s[i++];
        out += s[i++];
      }
      if (i < s.size() && s[i] == c) out += s[i++];
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string_view character_at(std::string_view text, std::size_t line, std::size_t column) noexcept {
  std::size_t i = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) return {};
    i = nl + 1;
  }
  for (std::size_t c = 1; c < column && i < text.size(); ++c) i += step_at(text, i);
  if (i >= text.size()) return {};
  return text.substr(i, step_at(text, i));
}

}  // namespace pelto
