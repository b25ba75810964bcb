// UTF-8 text helpers: walking code points, validation, lossy decoding of
// program output and Unicode white-space trimming.
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud::utf8_text {

struct CodePoint {
  char32_t value = 0;      // U+FFFD when !valid
  std::string_view bytes;  // the bytes it was read from
  bool valid = true;
};

// The text as code points; each maximal ill-formed subsequence becomes one
// invalid entry (the usual U+FFFD substitution practice).
[[nodiscard]] std::vector<CodePoint> code_points(std::string_view text);

// True when the whole text is well-formed UTF-8.
[[nodiscard]] bool valid(std::string_view text);

// The text with every ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
[[nodiscard]] std::string trim(std::string_view text);

}  // namespace vorn_compute_server::cloud::utf8_text
