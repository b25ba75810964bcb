// Small text helpers of VM start: ASCII white space trimming, line and word
// splitting, comma joining. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavrik::start_detail {

// `s` without leading and trailing ASCII white space (" \t\r\n\v\f").
[[nodiscard]] std::string_view trim(std::string_view s);
// Lines split at "\n", one "\r" before it dropped; an empty text is one
// empty line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);
// The words of `line`, separated by runs of ASCII white space.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view line);
// The items joined by ",".
[[nodiscard]] std::string join(const std::vector<std::string>& items);

}  // namespace kavrik::start_detail
