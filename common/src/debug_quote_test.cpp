/*
 * Checks debug_quote against exact results, from empty text to bytes that are not valid UTF-8.
 */
#include "vorn_common/debug_quote.hpp"

#include <gtest/gtest.h>

namespace vorn_common {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The NUL case gives its length, since a view made from the bare literal would end before the
  // first byte.
  const Case cases[] = {
      {"", "\"\""},
      {"plain é", "\"plain é\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("\0x", 2), "\"\\0x\""},
      {"\x01\x1F\x7F", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85\xFF", "\"\xC2\x85\xFF\""},  // bytes above ASCII as they are
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vorn_common
