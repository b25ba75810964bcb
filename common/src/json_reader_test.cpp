/*
 * Checks the ways of reading JSON text against literal inputs: the Node tree with its order,
 * ranges and descriptions, the nlohmann value, and the check that only accepts or refuses. Most
 * errors are compared as whole messages, so wording, line and column are fixed here together.
 */
#include "vorn_common/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace json = vorn_common::json;

// The text starts and ends with a space, so the ranges also prove that surrounding whitespace
// stays outside the root value.
TEST(JsonDocument, KeepsMembersInOrderWithDuplicatesAndRanges) {
  const std::string text = R"( {"b": 1, "a": [true, null], "b": "x"} )";
  auto doc = json::parse_document(text);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(doc->is_object());
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "b");
  EXPECT_EQ(doc->members[0].second.kind, json::Node::Kind::Unsigned);
  EXPECT_EQ(doc->members[1].first, "a");
  EXPECT_EQ(doc->members[2].first, "b");
  EXPECT_EQ(doc->members[2].second.text, "x");
  const auto& a = doc->members[1].second;
  EXPECT_EQ(text.substr(a.begin, a.end - a.begin), "[true, null]");
  EXPECT_EQ(text.substr(doc->begin, doc->end - doc->begin), R"({"b": 1, "a": [true, null], "b": "x"})");
}

// The last case is one above the largest unsigned 64-bit value, which makes it a double whose
// shortest digits are padded with zeros.
TEST(JsonDocument, NumberKindsAndDescriptions) {
  struct Case {
    const char* text;
    const char* described;
  } cases[] = {
      {"42", "integer `42`"},
      {"-7", "integer `-7`"},
      {"2.0", "floating point `2.0`"},
      {"\"a\\n\"", "string \"a\\n\""},
      {"false", "boolean `false`"},
      {"null", "null"},
      {"[]", "sequence"},
      {"{}", "map"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_document(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(json::describe_unexpected(*doc), c.described) << c.text;
  }
}

// Columns count from one at the offending byte: in the trailing comma case the brace is the ninth
// byte. Empty text has no such byte and gives column 0.
TEST(JsonDocument, SyntaxErrorsArePositioned) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"}, {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse_document(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
  }
  auto bad = json::parse_document("\"\xff\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
  // No closing brackets are needed, because the limit is hit on the bracket after the first
  // kMaxDepth, before the text runs out.
  std::string deep(json::kMaxDepth + 1, '[');
  auto too_deep = json::parse_document(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().description, "recursion limit exceeded");
}

TEST(JsonText, LastDuplicateWins) {
  auto v = json::parse_text(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

// A check reads as the parse does: it takes what the parse takes and refuses
// the rest with the same error.
TEST(JsonText, ACheckAgreesWithTheParse) {
  const std::string cases[] = {
      "",
      " [1, 2.5e3, -0, true, null, {\"a\": \"\\u00e9\\ud83d\\ude00\\n\"}] ",
      "{\"a\": 1,}",
      "[1 2]",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"a\x01\"",
      "\"\\x\"",
      "1e400",
      "01",
      "nul",
      "\"\xff\"",
      std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']'),
      std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']'),
  };
  for (const auto& text : cases) {
    const auto parsed = json::parse_text(text);
    const auto checked = json::check_text(text);
    EXPECT_EQ(checked.has_value(), parsed.has_value()) << text;
    // Reading error() is valid only when both failed; a disagreement has already been reported
    // just above.
    if (!parsed && !checked) {
      EXPECT_EQ(checked.error().message(), parsed.error().message()) << text;
    }
  }
}
