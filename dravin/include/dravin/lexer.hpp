// Cuts a schema text into tokens. Comments are tokens of their own so that
// the parser can attach them as documentation.
//
// tokenize_schema reads the text once; line 1 is the first line of the text
// given. Only a line feed starts a new line; every other character (a tab, a
// carriage return, a character of several bytes) advances the column by one.
// The list always ends with exactly one end-of-input token.
//
// Errors (the first one stops tokenizing; no partial list is returned):
//   UnexpectedCharacter  a character that starts no token, a "-" followed by
//                        neither a digit nor ">", or a byte sequence that is
//                        not valid UTF-8 (reported as U+FFFD)
//   InvalidLiteral       "invalid integer '<lexeme>'", "invalid escape
//                        sequence '\<c>'", "unterminated escape sequence",
//                        "newline in string literal", "unterminated string"
// Each error is positioned at the start of the token being read.
//
// Pure functions; thread-safe.
#pragma once

#include <dravin/error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dravin {

// The numbering is fixed: descriptions are looked up by it.
enum class TokenKind : std::uint8_t {
  Identifier = 0,
  StringLiteral = 1,
  IntegerLiteral = 2,
  FloatLiteral = 3,
  True = 4,
  False = 5,
  Equals = 6,
  Colon = 7,
  Question = 8,
  Pipe = 9,
  Comma = 10,
  Arrow = 11,
  LeftBrace = 12,
  RightBrace = 13,
  LeftBracket = 14,
  RightBracket = 15,
  LeftParen = 16,
  RightParen = 17,
  At = 18,
  Comment = 19,
  EndOfInput = 20,
};

// The text error messages show for a token of that kind: "identifier",
// "string literal", "'->'", "end of input", ...
[[nodiscard]] std::string_view token_kind_description(TokenKind kind) noexcept;

struct Token {
  TokenKind kind = TokenKind::EndOfInput;
  // Text for identifier, string literal (escapes resolved) and comment
  // (without "#", trimmed); the value for integer and float literals;
  // nothing for the others.
  std::variant<std::monostate, std::string, std::int64_t, double> payload;
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  // The text payload; empty for a token that carries none.
  [[nodiscard]] const std::string& text() const noexcept {
    static const std::string empty;
    const auto* t = std::get_if<std::string>(&payload);
    return t ? *t : empty;
  }

  // Kinds and payloads decide; positions never take part. Floats compare
  // as floats.
  friend bool operator==(const Token& a, const Token& b) { return a.kind == b.kind && a.payload == b.payload; }
};

[[nodiscard]] tl::expected<std::vector<Token>, SchemaError> tokenize_schema(std::string_view text);

}  // namespace dravin
