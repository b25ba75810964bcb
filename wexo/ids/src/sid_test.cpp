/*
 * Checks the id functions and their errors against literal tables. Parsed ids are displayed again
 * to prove that text and width survive the round trip, and the decoder is driven to both sides of
 * the 64-bit limit. Errors are compared as whole values as well as by their rendered text, so a
 * wrong payload shows even where the message would not reveal it.
 */
#include "wexo/sid.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

using wexo::Base36Error;
using wexo::Sid;
using wexo::SidError;

TEST(SidEncode, Table) {
  struct Case {
    std::uint64_t value, width;
    const char* text;
  };
  // 1679616 is 36^4, the first value too long for four characters, and shows that the text grows
  // instead of being cut. 2176782335 is 36^6 - 1, the last one that fits in six. The rows with
  // width 0 still expect one digit.
  const std::vector<Case> cases = {
      {1, 4, "0001"},
      {36, 4, "0010"},
      {35, 4, "000z"},
      {0, 4, "0000"},
      {0, 1, "0"},
      {0, 0, "0"},
      {1'679'616, 4, "10000"},
      {2'176'782'335, 6, "zzzzzz"},
      {1, 5, "00001"},
      {5, 0, "5"},
      {UINT64_MAX, 4, "3w5e11264sgsf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wexo::sid_encode_base36(c.value, c.width), c.text) << c.value << "/" << c.width;
    EXPECT_EQ(wexo::sid_display(Sid{c.value, c.width}), c.text);
  }
}

TEST(SidParse, AcceptsAndKeepsWidth) {
  struct Case {
    const char* text;
    Sid sid;
  };
  // "0001" and "00001" share the value 1 and differ only in width, which Sid equality also
  // compares. "00ab" is 10 * 36 + 11 = 371.
  const std::vector<Case> cases = {
      {"0001", {1, 4}}, {"00001", {1, 5}}, {"00ab", {371, 4}}, {"zzzzzz", {2'176'782'335, 6}}, {"0000", {0, 4}},
  };
  for (const auto& c : cases) {
    auto r = wexo::sid_parse(c.text);
    // Must be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.sid) << c.text;
    EXPECT_EQ(wexo::sid_display(*r), c.text) << "re-encoding gives back the parsed text";
  }
}

TEST(SidParse, RejectsWithTheWholeText) {
  // Lengths count bytes: "aé1" is 4 bytes and still refused for its character.
  using namespace std::string_literals;
  // The `s` suffix keeps the null byte inside "00\0a", so that text has four bytes and is refused
  // for its character; as a plain C string it would end after "00" and fail on length instead. The
  // literal with \xa9 is split because a hex escape would swallow the following 1.
  for (const std::string& text : {"abc"s, "abcdefg"s, "00AB"s, "00-1"s, ""s, "ab"s, "ABCD"s, " 001"s,
                                  "a\xc3\xa9"
                                  "1"s,
                                  "00\0a"s}) {
    auto r = wexo::sid_parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), SidError::invalid_format(text));
    EXPECT_EQ(r.error().display(), "invalid sid format: " + text);
    EXPECT_EQ(wexo::sid_error_display(r.error()), "invalid sid format: " + text);
  }
}

TEST(Base36Decode, Table) {
  EXPECT_EQ(wexo::base36_decode("zz"), 35u * 36 + 35);
  EXPECT_EQ(wexo::base36_decode("ZZ"), 35u * 36 + 35) << "the decoder alone takes uppercase";
  // The largest value that decodes; the next line raises its last digit by one.
  EXPECT_EQ(wexo::base36_decode("3w5e11264sgsf"), UINT64_MAX);
  EXPECT_EQ(wexo::base36_decode("3w5e11264sgsg").error(), Base36Error::overflow()) << "addition overflow";
  EXPECT_EQ(wexo::base36_decode("10000000000000").error(), Base36Error::overflow()) << "multiplication overflow";
  EXPECT_EQ(wexo::base36_decode("").error(), Base36Error::empty_string());
  EXPECT_EQ(wexo::base36_decode("1-2").error(), Base36Error::invalid_character(U'-'));
  // Two bytes must be reported as one character, and on the next line a lone invalid byte as
  // U+FFFD.
  EXPECT_EQ(wexo::base36_decode("1\xc3\xa9").error(), Base36Error::invalid_character(U'\u00e9'));
  EXPECT_EQ(wexo::base36_decode("1\xff").error(), Base36Error::invalid_character(U'\ufffd'));
}

TEST(SidErrors, DisplayAndDebugOfEveryVariant) {
  struct Case {
    SidError error;
    const char* display;
    const char* debug;
  };
  // The rows with a quote or a newline tell the two forms apart: display keeps the character raw,
  // debug escapes it. 2176782336 is 36^6, the first value past six digits.
  const std::vector<Case> cases = {
      {SidError::contributor_id_too_large(999), "contributor id 999 exceeds maximum 998", "ContributorIdTooLarge(999)"},
      {SidError::max_contributors_reached(), "space has reached maximum contributors (999)", "MaxContributorsReached"},
      {SidError::invalid_format("0\"A"), "invalid sid format: 0\"A", "InvalidFormat(\"0\\\"A\")"},
      {SidError::decode_error(Base36Error::overflow()), "base36 decode error: numeric overflow",
       "DecodeError(Overflow)"},
      {SidError::decode_error(Base36Error::invalid_character(U'-')), "base36 decode error: invalid character: '-'",
       "DecodeError(InvalidCharacter('-'))"},
      {SidError::decode_error(Base36Error::empty_string()), "base36 decode error: empty string",
       "DecodeError(EmptyString)"},
      {SidError::global_id_overflow(2'176'782'336), "global id overflow: value 2176782336 exceeds 6-char capacity",
       "GlobalIdOverflow(2176782336)"},
      {SidError::contributor_not_registered(7), "contributor 7 not registered - call register_contributor first",
       "ContributorNotRegistered(7)"},
      {SidError::invalid_counter_file(0), "invalid counter file for contributor 0", "InvalidCounterFile(0)"},
      {SidError::invalid_config_file("x"), "invalid config file: x", "InvalidConfigFile(\"x\")"},
      {SidError::invalid_name("n\n"), "invalid name format: n\n", "InvalidName(\"n\\n\")"},
      {SidError::serialization_error("s"), "serialization error: s", "SerializationError(\"s\")"},
      {SidError::not_found("0001"), "object not found: 0001", "NotFound(\"0001\")"},
      {SidError::storage_error("disk"), "storage error: disk", "StorageError(\"disk\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Tested apart from the table because the message wording depends on the platform; the expected
  // text is taken from the same error code.
  const auto io = SidError::io_error(std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(io.display(), "io error: " + std::error_code(ENOENT, std::generic_category()).message());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // message open.
  EXPECT_EQ(io.debug().rfind("IoError(Os { code: 2, ", 0), 0u) << io.debug();
}

TEST(SidErrors, OnlyDecodeErrorHasABase36Cause) {
  const auto decode = SidError::decode_error(Base36Error::overflow());
  // Stops the test before a null pointer is dereferenced. The pointer refers to a member of
  // `decode`, so it is valid only while that object lives.
  ASSERT_NE(decode.cause(), nullptr);
  EXPECT_EQ(*decode.cause(), Base36Error::overflow());
  EXPECT_EQ(SidError::invalid_format("x").cause(), nullptr);
}
