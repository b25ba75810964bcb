/*
 * Wraps text in double quotes and escapes it byte by byte, so bytes from 0x80 up pass through
 * unchanged, even when they are not valid UTF-8.
 */
#include "vorn_common/debug_quote.hpp"

#include <fmt/format.h>

#include <iterator>

namespace vorn_common {

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace vorn_common
