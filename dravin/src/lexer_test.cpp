/*
 * Checks tokenize_schema by comparing token lists, error texts and positions. Two tables of named
 * cases drive parameterized tests: one holds input that must tokenize, the other input that must
 * fail, compared through schema_error_display so that line and column are part of the expectation.
 * Token equality disregards positions, so the first table can use tokens built by small helpers,
 * and separate tests check where good tokens sit. The last tests pin equality itself and the kind
 * descriptions that the parser puts into its messages.
 */
#include <dravin/lexer.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace dravin {
namespace {

using K = TokenKind;

// Line and column stay 0 in these helpers because Token equality does not compare them;
// TokenEqualityIgnoresPositions below holds that rule.
Token tok(K kind) { return Token{kind, {}, 0, 0}; }
Token ident(std::string text) { return Token{K::Identifier, std::move(text), 0, 0}; }
Token str(std::string text) { return Token{K::StringLiteral, std::move(text), 0, 0}; }
Token comment(std::string text) { return Token{K::Comment, std::move(text), 0, 0}; }
// The parameter type picks the payload alternative: integer(1) stores an int64 and floating(1.0) a
// double, so the two differ in payload as well as in kind.
Token integer(std::int64_t v) { return Token{K::IntegerLiteral, v, 0, 0}; }
Token floating(double v) { return Token{K::FloatLiteral, v, 0, 0}; }

// The name becomes the suffix of the generated test's name, so it must be unique within its table
// and use only letters, digits and underscores, as GoogleTest requires.
struct TokensCase {
  std::string name;
  std::string text;
  std::vector<Token> tokens;  // without the final end of input
};

class TokenizeOk : public ::testing::TestWithParam<TokensCase> {};

TEST_P(TokenizeOk, YieldsTokens) {
  const auto& c = GetParam();
  auto got = tokenize_schema(c.text);
  // A fatal assertion, because the comparison below dereferences got, which holds no tokens after
  // a failure.
  ASSERT_TRUE(got) << schema_error_display(got.error());
  auto want = c.tokens;
  // The end of input is added here once, so that each case lists only the tokens its text spells
  // out.
  want.push_back(tok(K::EndOfInput));
  EXPECT_EQ(*got, want);
}

// Several cases mark where one token ends. "1e5" splits into the integer 1 and the name e5, since
// there is no exponent syntax, and a minus sign belongs to the number it touches, which is how the
// smallest int64 can be written at all. A float too large for a double becomes infinity, while an
// integer out of range is an error in the table further down. Comment text loses white space at
// both ends, Unicode spaces included, and a '#' inside a string starts no comment.
INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenizeOk,
    ::testing::Values(TokensCase{"empty", "", {}}, TokensCase{"white_space_only", " \t\r\n\u00a0\u3000\n", {}},
                      TokensCase{"all_punctuation",
                                 "=:?|,->{}[]()@",
                                 {tok(K::Equals), tok(K::Colon), tok(K::Question), tok(K::Pipe), tok(K::Comma),
                                  tok(K::Arrow), tok(K::LeftBrace), tok(K::RightBrace), tok(K::LeftBracket),
                                  tok(K::RightBracket), tok(K::LeftParen), tok(K::RightParen), tok(K::At)}},
                      TokensCase{"unicode_white_space_between_tokens",
                                 "a\u00a0\u2003b\u0085:\u3000",
                                 {ident("a"), ident("b"), tok(K::Colon)}},
                      TokensCase{"arrow_between_names", "a->b", {ident("a"), tok(K::Arrow), ident("b")}},
                      TokensCase{"negative_integer", "-12", {integer(-12)}},
                      TokensCase{
                          "int64_min", "-9223372036854775808", {integer(std::numeric_limits<std::int64_t>::min())}},
                      TokensCase{"leading_zeros", "007", {integer(7)}},
                      TokensCase{"float", "1.5 -0.25", {floating(1.5), floating(-0.25)}},
                      TokensCase{"no_exponent", "1e5", {integer(1), ident("e5")}},
                      TokensCase{"float_beyond_range",
                                 "1" + std::string(400, '0') + ".0",
                                 {floating(std::numeric_limits<double>::infinity())}},
                      TokensCase{"keywords_are_case_sensitive",
                                 "true false True service",
                                 {tok(K::True), tok(K::False), ident("True"), ident("service")}},
                      TokensCase{"identifier_with_digits_and_underscores", "_a1_B2", {ident("_a1_B2")}},
                      TokensCase{"comment_trimmed", "x #   hello  \ny", {ident("x"), comment("hello"), ident("y")}},
                      TokensCase{"comment_unicode_space_trimmed", "#\u00a0hi\u3000", {comment("hi")}},
                      TokensCase{"empty_comment", "#", {comment("")}},
                      TokensCase{"hash_in_string", "\"a # b\"", {str("a # b")}},
                      TokensCase{"escapes", R"("a\tb\n\r\"\\")", {str("a\tb\n\r\"\\")}},
                      TokensCase{"carriage_return_in_string", "\"a\rb\"", {str("a\rb")}},
                      TokensCase{"multibyte_in_string", "\"\u2500\u00e9\"", {str("\u2500\u00e9")}}),
    [](const auto& case_info) { return case_info.param.name; });

// A dot joins a number only when a digit follows it. Here the integer 1 ends at column 1 and the
// dot is then refused at its own column, 2.
TEST(Lexer, DotAfterIntegerIsAnUnexpectedCharacter) {
  auto got = tokenize_schema("1.");
  ASSERT_FALSE(got);
  EXPECT_EQ(schema_error_display(got.error()), "1:2: unexpected character '.'");
}

struct LexErrorCase {
  std::string name;
  std::string text;
  std::string message;
};

class TokenizeError : public ::testing::TestWithParam<LexErrorCase> {};

TEST_P(TokenizeError, ReportsPositionedMessage) {
  const auto& c = GetParam();
  auto got = tokenize_schema(c.text);
  // The failure text may call got->size() because it is evaluated only when the assertion fails,
  // which is when got does hold tokens.
  ASSERT_FALSE(got) << "tokenized " << got->size() << " tokens";
  EXPECT_EQ(schema_error_display(got.error()), c.message);
}

// An invalid literal is reported at its first character: the opening quote, or the minus sign as
// in "x -9223372036854775809" at 1:3. Malformed UTF-8 is reported at the bad byte itself, even
// inside a string or comment, and shown as U+FFFD. Columns count characters, so a tab, a carriage
// return or a three-byte space takes one column each, and only a line feed starts a new line: in
// "\r\n\r;" the semicolon is at 2:2.
INSTANTIATE_TEST_SUITE_P(
    Lexer, TokenizeError,
    ::testing::Values(
        LexErrorCase{"percent", "a\n  b %", "2:5: unexpected character '%'"},
        LexErrorCase{"lone_minus", "a - b", "1:3: unexpected character '-'"},
        LexErrorCase{"minus_space_digit", "- 12", "1:1: unexpected character '-'"},
        LexErrorCase{"second_dot", "1.2.3", "1:4: unexpected character '.'"},
        LexErrorCase{"plus_sign", "+1", "1:1: unexpected character '+'"},
        LexErrorCase{"greater_than", ">", "1:1: unexpected character '>'"},
        LexErrorCase{"non_ascii_letter", "x \u00e9", "1:3: unexpected character '\u00e9'"},
        LexErrorCase{"non_space_after_unicode_space", "\u3000\u3001", "1:2: unexpected character '\u3001'"},
        LexErrorCase{"unicode_space_counts_one_column", "\u00a0\u2028 ;", "1:4: unexpected character ';'"},
        LexErrorCase{"column_counts_characters", "\"\u2500\u2500\" ;", "1:6: unexpected character ';'"},
        LexErrorCase{"tab_is_one_column", "\t;", "1:2: unexpected character ';'"},
        LexErrorCase{"carriage_return_is_one_column", "\r\n\r;", "2:2: unexpected character ';'"},
        LexErrorCase{"integer_too_large", "9223372036854775808",
                     "1:1: invalid literal: invalid integer '9223372036854775808'"},
        LexErrorCase{"integer_too_small", "x -9223372036854775809",
                     "1:3: invalid literal: invalid integer '-9223372036854775809'"},
        LexErrorCase{"invalid_escape", "  \"a\\qb\"", "1:3: invalid literal: invalid escape sequence '\\q'"},
        LexErrorCase{"invalid_multibyte_escape", "\"\\\u00e9\"",
                     "1:1: invalid literal: invalid escape sequence '\\\u00e9'"},
        LexErrorCase{"unterminated_escape", "\"a\\", "1:1: invalid literal: unterminated escape sequence"},
        LexErrorCase{"newline_in_string", "x \"a\nb\"", "1:3: invalid literal: newline in string literal"},
        LexErrorCase{"unterminated_string", "\n \"abc", "2:2: invalid literal: unterminated string"},
        LexErrorCase{"invalid_utf8_byte", "ab \xff", "1:4: unexpected character '\uFFFD'"},
        LexErrorCase{"invalid_utf8_in_comment", "# a\xc3(", "1:4: unexpected character '\uFFFD'"},
        LexErrorCase{"surrogate_in_string", "\"\xed\xa0\x80\"", "1:2: unexpected character '\uFFFD'"}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(Lexer, PositionsCountLinesAndCharacters) {
  auto ok = tokenize_schema("A = {\n\tx: \"\u2500\u2500\" # c\n}");
  ASSERT_TRUE(ok);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{1, 1}, {1, 3},  {1, 5}, {2, 2}, {2, 3},
                                                                     {2, 5}, {2, 10}, {3, 1}, {3, 2}};
  // Equal sizes must be certain before the loop, which indexes both lists by the same i.
  ASSERT_EQ(ok->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*ok)[i].line, want[i].first) << "token " << i;
    EXPECT_EQ((*ok)[i].column, want[i].second) << "token " << i;
  }
  EXPECT_EQ(ok->back().kind, K::EndOfInput);
}

TEST(Lexer, EndOfInputSitsAfterTheLastCharacter) {
  // Even empty text yields one token, which the parser relies on when it takes the address of the
  // last element.
  auto empty = tokenize_schema("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1U);
  EXPECT_EQ(empty->front().line, 1U);
  EXPECT_EQ(empty->front().column, 1U);

  auto spaces = tokenize_schema("a \n  ");
  ASSERT_TRUE(spaces);
  EXPECT_EQ(spaces->back().line, 2U);
  EXPECT_EQ(spaces->back().column, 3U);
}

TEST(Lexer, TokenEqualityIgnoresPositions) {
  EXPECT_EQ((Token{K::Identifier, std::string("a"), 1, 1}), (Token{K::Identifier, std::string("a"), 7, 9}));
  // Equal text is not enough: the kind counts too, so a name and a comment that both read "a" stay
  // different.
  EXPECT_NE((Token{K::Identifier, std::string("a"), 1, 1}), (Token{K::Comment, std::string("a"), 1, 1}));
  EXPECT_NE(integer(1), floating(1.0));
}

// The parser joins these strings into "expected X, found Y" as they are, so the quotes around
// punctuation and keywords belong to the description, and changing one changes the parser's error
// texts.
TEST(Lexer, DescriptionsFollowTheKindNumbers) {
  EXPECT_EQ(token_kind_description(K::Identifier), "identifier");
  EXPECT_EQ(token_kind_description(K::FloatLiteral), "float literal");
  EXPECT_EQ(token_kind_description(K::True), "'true'");
  EXPECT_EQ(token_kind_description(K::Pipe), "'|'");
  EXPECT_EQ(token_kind_description(K::Arrow), "'->'");
  EXPECT_EQ(token_kind_description(K::At), "'@'");
  EXPECT_EQ(token_kind_description(K::Comment), "comment");
  EXPECT_EQ(token_kind_description(K::EndOfInput), "end of input");
}

}  // namespace
}  // namespace dravin
