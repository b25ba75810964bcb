/*
 * Table tests for trimming and splitting. Each split case runs one text through all four
 * splitters, so that their different handling of empty pieces, carriage returns and NUL shows side
 * by side.
 */
#include "vorn_common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_common::text {
namespace {

using namespace std::string_view_literals;
using Pieces = std::vector<std::string_view>;

TEST(TextTrim, AsciiWhiteSpaceOnlyAndEachSideItsOwnSet) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nvalue\r\n", "value"},
      {"\x85x\xa0", "\x85x\xa0"},  // no byte above ASCII is white space
      {"\0a\0"sv, "\0a\0"sv},      // nor is NUL
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.text), c.want) << testing::PrintToString(std::string(c.text));

  // '\r' is not in the set, so trimming stops at the first byte although white space from the set
  // follows it.
  EXPECT_EQ(trim_start("\r\t x\t\r", " \t"), "\r\t x\t\r");
  EXPECT_EQ(trim_start("\t x\t\r", " \t"), "x\t\r");
  EXPECT_EQ(trim_end("\t x \r\n", " \t\r\n"), "\t x");
  EXPECT_EQ(trim_end("\n\n", "\n"), "");
}

TEST(TextSplit, LinesNulPiecesAndWords) {
  struct Case {
    std::string_view text;
    // Expected pieces in the order of the checks below: split_lines, split_nul, split_at with a
    // comma, split_words.
    Pieces lines, nul, at_comma, words;
  };
  // Texts holding a NUL need the `sv` suffix: built from a plain literal, the view would end at
  // the first NUL. Empty text tells the splitters apart: split_at alone gives a piece for it.
  const Case cases[] = {
      {"", {}, {}, {""}, {}},
      {"a", {"a"}, {"a"}, {"a"}, {"a"}},
      {"a\r\nb\n", {"a", "b"}, {"a\r\nb\n"}, {"a\r\nb\n"}, {"a", "b"}},
      {"a\n\nb\r", {"a", "", "b"}, {"a\n\nb\r"}, {"a\n\nb\r"}, {"a", "b"}},
      {"\r\r\n", {"\r"}, {"\r\r\n"}, {"\r\r\n"}, {}},
      {"x\0y\0"sv, {"x\0y\0"sv}, {"x", "y"}, {"x\0y\0"sv}, {"x\0y\0"sv}},
      {"x\0\0"sv, {"x\0\0"sv}, {"x", ""}, {"x\0\0"sv}, {"x\0\0"sv}},
      {",a,,b,", {",a,,b,"}, {",a,,b,"}, {"", "a", "", "b", ""}, {",a,,b,"}},
      {" \tone  two\vthree\f",
       {" \tone  two\vthree\f"},
       {" \tone  two\vthree\f"},
       {" \tone  two\vthree\f"},
       {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    // Printed with escapes, so that control characters and NUL stay visible in a failure message.
    const auto shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(split_lines(c.text), c.lines) << shown;
    EXPECT_EQ(split_nul(c.text), c.nul) << shown;
    EXPECT_EQ(split_at(c.text, ','), c.at_comma) << shown;
    EXPECT_EQ(split_words(c.text), c.words) << shown;
  }
}

}  // namespace
}  // namespace vorn_common::text
