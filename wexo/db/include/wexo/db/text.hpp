// `trim_whitespace` removes Unicode white space (the White_Space property:
// ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) from both ends of UTF-8 text. Bytes
// that do not form a valid UTF-8 sequence are not white space and stop the
// trimming on that side.
//
// Pure; thread-safe.
#pragma once

#include <string_view>

namespace wexo::db {

[[nodiscard]] std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace wexo::db
