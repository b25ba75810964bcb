// The debug form of a text that error messages show: in double quotes, with
// '"', '\\', line feed, carriage return, tab and NUL escaped as "\\\"", "\\\\",
// "\\n", "\\r", "\\t", "\\0", the other ASCII controls and DEL as "\\u{hex}"
// (lower-case, no padding), and every other byte as it is.
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorn_common {

[[nodiscard]] std::string debug_quote(std::string_view text);

}  // namespace vorn_common
