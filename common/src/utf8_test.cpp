/*
 * Pins down the UTF-8 helpers with byte sequences at the edges of what is well formed. Decoding
 * comes first, because validation, repair and trimming build on it: the length that decode gives
 * for a bad sequence sets how far they move on and how many replacement characters come out. The
 * later tests cover encoding and the white space property.
 */
#include "vorn_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_common::utf8 {
namespace {

TEST(Utf8Decode, CharactersAndMaximalIllFormedSubparts) {
  struct Case {
    std::string_view text;
    std::size_t pos;
    Decoded want;
  };
  // For ill-formed input the length counts the bytes that could still have begun a character. E2
  // 82 is a good start cut short, so 2; in E0 80 AF the second byte can't follow E0, so 1. At the
  // end of the text the length is 0, so a loop that advances by it must check the end itself.
  const Case cases[] = {
      {"a", 0, {U'a', 1, true}},
      {"\xC3\xA9", 0, {0xE9, 2, true}},
      {"\xE2\x82\xAC", 0, {0x20AC, 3, true}},
      {"\xF0\x9D\x84\x9E", 0, {0x1D11E, 4, true}},
      {"\xF4\x8F\xBF\xBF", 0, {0x10FFFF, 4, true}},
      {"x\xEF\xBF\xBD", 1, {0xFFFD, 3, true}},
      {"", 0, {0, 0, false}},
      {"a", 1, {0, 0, false}},
      {"\x80", 0, {0xFFFD, 1, false}},      // lone continuation byte
      {"\xC0\xAF", 0, {0xFFFD, 1, false}},  // C0 and C1 only start overlong forms
      {"\xC1\xBF", 0, {0xFFFD, 1, false}},
      {"\xE0\x80\xAF", 0, {0xFFFD, 1, false}},      // overlong
      {"\xED\xA0\x80", 0, {0xFFFD, 1, false}},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, {0xFFFD, 1, false}},  // overlong
      {"\xF4\x90\x80\x80", 0, {0xFFFD, 1, false}},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, {0xFFFD, 1, false}},
      {"\xFF", 0, {0xFFFD, 1, false}},
      {"\xC3", 0, {0xFFFD, 1, false}},  // truncated at the end
      {"\xE2\x82", 0, {0xFFFD, 2, false}},
      {"\xF0\x9D\x84", 0, {0xFFFD, 3, false}},
      {"\xE2\x82x", 0, {0xFFFD, 2, false}},  // broken by an ASCII byte
      {"\xF0\x9D\xC3\xA9", 0, {0xFFFD, 2, false}},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(c.text, c.pos);
    EXPECT_EQ(d.code_point, c.want.code_point) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(d.length, c.want.length) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(d.valid, c.want.valid) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8Validate, WholeTexts) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> first_invalid;
  };
  // Offsets are in bytes. In the long case 18 ASCII bytes, the 3 of the euro sign and 13 more
  // ASCII bytes put the lone C3 at 34.
  const Case cases[] = {
      {"", std::nullopt},
      {"plain é € 𝄞", std::nullopt},
      {"sixteen ascii by", std::nullopt},
      {"\xff", 0},
      {"a\x80", 1},
      {"\xc0\xaf", 0},
      {"\xe0\x80\xaf", 0},
      {"\xed\xa0\x80", 0},
      {"\xf4\x90\x80\x80", 0},
      {"\xc3", 0},
      {"ascii ascii ascii \xe2\x82\xac ascii ascii \xc3", 34},  // past the eight-byte blocks
      {"0123456789abcdef\xed\xbf\xbf", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid(c.text), c.first_invalid) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(is_valid(c.text), !c.first_invalid) << testing::PrintToString(std::string(c.text));
  }
  // Two eight-byte blocks pass, then the byte loop stops at C3, at 16.
  EXPECT_EQ(skip_ascii("0123456789abcdef\xc3\xa9", 0), 16u);
  // A start inside a character is no error: A9 is not ASCII, so the position comes back unchanged.
  EXPECT_EQ(skip_ascii("0123456789abcdef\xc3\xa9", 17), 17u);
  // Only 7 bytes are left from 3, too few for a block, so the byte loop goes on to the end and the
  // result is the size.
  EXPECT_EQ(skip_ascii("0123456789", 3), 10u);
}

TEST(Utf8MakeValid, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xFF"
  // directly followed by "b" would be read as one escape. C3 C3 A9 shows that a broken character
  // doesn't swallow the next: the first C3 is replaced, the other two bytes stay.
  const Case cases[] = {
      {"", ""},
      {"plain é € 𝄞", "plain é € 𝄞"},
      {"a\xFF"
       "b\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"\xF0\x9D\x84x", "\xEF\xBF\xBDx"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no subpart: each byte alone
      {"\xED\xA0\x80"
       "z",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
      {"0123456789abcdef\x80", "0123456789abcdef\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_valid(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

TEST(Utf8Append, EncodesEachLength) {
  std::string out;
  // The last code point of each encoded length and the first of the next. 0x7FF still fits two
  // bytes, DF BF, while 0x800 takes three, E0 A0 80.
  for (const char32_t c : {U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFD},
                           char32_t{0x10000}, char32_t{0x10FFFF}}) {
    append(out, c);
  }
  // One string collects the results, which also shows that append keeps what is already there.
  EXPECT_EQ(out, "a\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
}

TEST(Utf8WhiteSpace, PropertyAndTrimming) {
  for (const char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                           0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Mostly direct neighbours of white space, such as 0x08 and 0x0E around the range 0x09 to 0x0D,
  // and invisible characters that lack the property, such as 0x200B and 0xFEFF.
  for (const char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<std::uint32_t>(c);
  }
  struct Case {
    std::string_view in;
    std::string_view both;
    std::string_view end;
  };
  // `both` is trimmed at the two sides, `end` at the back only. The last cases test the backward
  // walk: in E3 80 80 80 it steps back four bytes to E3, but the character there is 3 long, so the
  // stray 80 stops it. Trimming from the front first removes that U+3000 and leaves just the 80.
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\r\v\f", "", ""},
      {"  0001 ", "0001", "  0001"},
      {"\xC2\xA0"
       "ab\xE3\x80\x80",
       "ab",
       "\xC2\xA0"
       "ab"},
      {"\xE2\x80\xA8"
       "a b\xC2\x85",
       "a b",
       "\xE2\x80\xA8"
       "a b"},
      {"\xE2\x80\x8B"
       "ab",
       "\xE2\x80\x8B"
       "ab",
       "\xE2\x80\x8B"
       "ab"},                                            // U+200B is not white space
      {"\xFF ab \xFF", "\xFF ab \xFF", "\xFF ab \xFF"},  // ill-formed bytes stop trimming
      {" \xC2", "\xC2", " \xC2"},
      {"\xE3 \xE3\x80\x80", "\xE3", "\xE3"},  // lead byte before a white character
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80", "x\x80\x80\x80\x80"},
      {"\xE3\x80\x80\x80 ", "\x80", "\xE3\x80\x80\x80"},  // a stray byte after U+3000
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << testing::PrintToString(std::string(c.in));
  }
}

}  // namespace
}  // namespace vorn_common::utf8
