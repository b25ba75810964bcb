/*
 * Checks how the store's settings are turned into TOML and back: the exact text written, the texts
 * accepted, and the messages for refused ones. The tests work on strings in memory and also check
 * the DbError text that the conversion helpers make from a failure.
 */
#include "wexo/db/config.hpp"

#include <gtest/gtest.h>

namespace wexo {
namespace {

TEST(DbConfigToml, WritesTheTwoCanonicalLines) {
  auto text = db_config_to_toml(DbConfig{1, 4});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "num_contributors = 1\nmin_length = 4\n");
  EXPECT_EQ(*db_config_to_toml(DbConfig{65535, 6}), "num_contributors = 65535\nmin_length = 6\n");
}

// 1 << 63 is one more than the largest signed 64-bit integer, so it is the smallest value that
// must fail.
TEST(DbConfigToml, MinLengthBeyondTomlIntegersCannotBeWritten) {
  auto text = db_config_to_toml(DbConfig{1, 1ull << 63});
  ASSERT_FALSE(text);
  EXPECT_EQ(db_error_from_toml_ser(text.error()).display(), "invalid name: u64 value was too large");
}

// Key order, comments, unknown keys and extra tables must not matter. Zero contributors is
// accepted at this level; open_type_store is what raises it to 1.
TEST(DbConfigToml, ReadsAnyTomlHoldingBothKeys) {
  struct Case {
    const char* text;
    DbConfig expected;
  };
  const Case cases[] = {
      {"num_contributors = 1\nmin_length = 4\n", {1, 4}},
      {"min_length = 6\nnum_contributors = 0", {0, 6}},
      {"# comment\nnum_contributors = 3 # three\nmin_length = 5\nextra = \"ignored\"\n[table]\nx = 1\n", {3, 5}},
      {"num_contributors = 65535\nmin_length = 0\n", {65535, 0}},
  };
  for (const auto& c : cases) {
    auto config = db_config_from_toml(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error().message;
    EXPECT_EQ(*config, c.expected) << c.text;
  }
}

TEST(DbConfigToml, RejectsMalformedSettingsWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message_start;
  };
  // An empty message_start matches any message, so those rows only demand a failure and leave the
  // wording to the TOML library.
  const Case cases[] = {
      {"num_contributors = 1\n", "missing field `min_length`"},
      {"min_length = 4\n", "missing field `num_contributors`"},
      {"num_contributors = 70000\nmin_length = 4\n", "invalid value: integer `70000`, expected u16"},
      {"num_contributors = 1\nmin_length = -1\n", "invalid value: integer `-1`, expected u64"},
      {"num_contributors = \"1\"\nmin_length = 4\n", "invalid type: string \"1\", expected u16"},
      {"num_contributors = 1\nmin_length = 4.0\n", "invalid type: floating point `4.0`, expected u64"},
      {"this is not toml", ""},
      {"num_contributors = 1\nnum_contributors = 2\nmin_length = 4\n", ""},
  };
  for (const auto& c : cases) {
    auto config = db_config_from_toml(c.text);
    ASSERT_FALSE(config) << c.text;
    // rfind with position 0 is a prefix test, which leaves room for the position that may follow
    // the message.
    EXPECT_EQ(config.error().message.rfind(c.message_start, 0), 0u) << config.error().message;
    EXPECT_EQ(db_error_from_toml_de(config.error()).display(), "invalid name: " + config.error().message);
  }
}

TEST(DbConfigToml, ParseErrorsCarryTheirPosition) {
  auto config = db_config_from_toml("num_contributors = 1\nmin_length = = 4\n");
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message.find(" at line 2 column"), std::string::npos) << config.error().message;
}

TEST(DbConfigToml, PoisonedLockText) {
  EXPECT_EQ(config_lock_poisoned().display(), "invalid name: config lock poisoned");
}

}  // namespace
}  // namespace wexo
