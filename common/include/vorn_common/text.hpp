// Small text helpers over bytes: trimming and splitting.
//
// Everything here works on bytes and knows nothing of UTF-8: "white space"
// is the ASCII set `kAsciiWhiteSpace` (space, \t, \n, \v, \f, \r: what
// `std::isspace` takes in the "C" locale). For Unicode white space see
// `vorn_common::utf8::trim_white_space`.
//
// The splitting functions return views into `text`: they stay valid only as
// long as the text they were cut from.
//
// `split_lines` cuts lines the way a line reader yields them: at "\n", with
// one "\r" before it (or at the very end) dropped; a text that ends in "\n"
// has no empty last line and an empty text has no lines at all.
// `split_nul` cuts a NUL-terminated list such as /proc/<pid>/cmdline the same
// way at NUL bytes (a last item without its NUL counts too; nothing else is
// dropped). `split_at` is the inverse of joining with a separator: n
// separators give n + 1 pieces, so an empty text is one empty piece.
// `split_words` gives the runs of bytes that are not ASCII white space.
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace vorn_common::text {

inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without the leading (`trim_start`) or trailing (`trim_end`) bytes
// that are in `set`.
[[nodiscard]] std::string_view trim_start(std::string_view text, std::string_view set) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text, std::string_view set) noexcept;

// `text` without leading and trailing ASCII white space.
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
[[nodiscard]] std::vector<std::string_view> split_nul(std::string_view text);
[[nodiscard]] std::vector<std::string_view> split_at(std::string_view text, char separator);
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

}  // namespace vorn_common::text
