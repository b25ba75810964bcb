#include "wexo/db/text.hpp"

#include <gtest/gtest.h>

namespace wexo::db {
namespace {

TEST(TrimWhitespace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  0001 ", "0001"},
      {"\xC2\xA0"
       "ab\xE3\x80\x80",
       "ab"},  // U+00A0, U+3000
      {"\xE2\x80\xA8"
       "a b\xC2\x85",
       "a b"},  // U+2028, U+0085
      {"\xE2\x80\x8B"
       "ab",
       "\xE2\x80\x8B"
       "ab"},                            // U+200B is not white space
      {"\xFF ab \xFF", "\xFF ab \xFF"},  // invalid bytes stop trimming
      {" \xC2", "\xC2"},                 // truncated sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace wexo::db
