#include <dravin/lexer.hpp>

#include "text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

namespace dravin {

namespace {

using detail::decode_at;
using detail::Decoded;
using detail::is_white_space;
using detail::kInvalid;
using detail::kReplacement;

constexpr std::array<std::string_view, 21> kDescriptions = {
    "identifier", "string literal", "integer literal", "float literal", "'true'", "'false'", "'='",
    "':'",        "'?'",            "'|'",             "','",           "'->'",   "'{'",     "'}'",
    "'['",        "']'",            "'('",             "')'",           "'@'",    "comment", "end of input",
};

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ident_start(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_ident_continue(char c) noexcept { return is_ident_start(c) || is_digit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  tl::expected<std::vector<Token>, SchemaError> run() {
    std::vector<Token> out;
    out.reserve(s_.size() / 5 + 1);
    for (;;) {
      if (auto e = skip_white_space()) return tl::unexpected(std::move(*e));
      if (pos_ >= s_.size()) {
        out.push_back(Token{TokenKind::EndOfInput, {}, line_, column_});
        return out;
      }
      auto tok = next();
      if (!tok) return tl::unexpected(std::move(tok.error()));
      out.push_back(std::move(*tok));
    }
  }

 private:
  [[nodiscard]] char byte(std::size_t at) const noexcept { return at < s_.size() ? s_[at] : '\0'; }

  // Advances over ASCII bytes that are not line feeds.
  void bump_ascii(std::size_t n = 1) noexcept {
    pos_ += n;
    column_ += n;
  }
  void bump(const Decoded& d) noexcept {
    pos_ += d.len;
    if (d.c == U'\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }

  [[nodiscard]] SchemaError error_here(SchemaErrorKind kind) const { return {std::move(kind), line_, column_}; }
  [[nodiscard]] SchemaError not_utf8() const {
    return error_here({SchemaErrorKind::UnexpectedCharacter{kReplacement}});
  }

  std::optional<SchemaError> skip_white_space() {
    while (pos_ < s_.size()) {
      const char b = s_[pos_];
      if (b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f') {
        bump_ascii();
        continue;
      }
      if (b == '\n') {
        ++pos_;
        ++line_;
        column_ = 1;
        continue;
      }
      if (static_cast<unsigned char>(b) < 0x80) return std::nullopt;
      const Decoded d = decode_at(s_, pos_);
      if (d.c == kInvalid) return not_utf8();
      if (!is_white_space(d.c)) return std::nullopt;
      bump(d);
    }
    return std::nullopt;
  }

  tl::expected<Token, SchemaError> next() {
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    auto punct = [&](TokenKind k, std::size_t n) {
      bump_ascii(n);
      return Token{k, {}, line, column};
    };
    const char b = s_[pos_];
    switch (b) {
      case '(': return punct(TokenKind::LeftParen, 1);
      case ')': return punct(TokenKind::RightParen, 1);
      case ',': return punct(TokenKind::Comma, 1);
      case ':': return punct(TokenKind::Colon, 1);
      case '=': return punct(TokenKind::Equals, 1);
      case '?': return punct(TokenKind::Question, 1);
      case '@': return punct(TokenKind::At, 1);
      case '[': return punct(TokenKind::LeftBracket, 1);
      case ']': return punct(TokenKind::RightBracket, 1);
      case '{': return punct(TokenKind::LeftBrace, 1);
      case '}': return punct(TokenKind::RightBrace, 1);
      case '|': return punct(TokenKind::Pipe, 1);
      case '-':
        if (byte(pos_ + 1) == '>') return punct(TokenKind::Arrow, 2);
        if (is_digit(byte(pos_ + 1))) return number();
        return tl::unexpected(error_here({SchemaErrorKind::UnexpectedCharacter{U'-'}}));
      case '"': return string();
      case '#': return comment();
      default: break;
    }
    if (is_digit(b)) return number();
    if (is_ident_start(b)) {
      std::size_t end = pos_ + 1;
      while (end < s_.size() && is_ident_continue(s_[end])) ++end;
      const std::string_view word = s_.substr(pos_, end - pos_);
      bump_ascii(end - pos_);
      if (word == "true") return Token{TokenKind::True, {}, line, column};
      if (word == "false") return Token{TokenKind::False, {}, line, column};
      return Token{TokenKind::Identifier, std::string(word), line, column};
    }
    const Decoded d = decode_at(s_, pos_);
    if (d.c == kInvalid) return tl::unexpected(not_utf8());
    return tl::unexpected(error_here({SchemaErrorKind::UnexpectedCharacter{d.c}}));
  }

  tl::expected<Token, SchemaError> number() {
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    const std::size_t start = pos_;
    std::size_t end = pos_;
    if (s_[end] == '-') ++end;
    while (end < s_.size() && is_digit(s_[end])) ++end;
    bool is_float = false;
    if (byte(end) == '.' && is_digit(byte(end + 1))) {
      is_float = true;
      ++end;
      while (end < s_.size() && is_digit(s_[end])) ++end;
    }
    const std::string_view lexeme = s_.substr(start, end - start);
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    if (!is_float) {
      std::int64_t value = 0;
      const auto r = std::from_chars(first, last, value);
      if (r.ec != std::errc{} || r.ptr != last) {
        return tl::unexpected(error_here(
            {SchemaErrorKind::InvalidLiteral{"invalid integer '" + std::string(lexeme) + "'"}}));
      }
      bump_ascii(lexeme.size());
      return Token{TokenKind::IntegerLiteral, value, line, column};
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range: infinity when the magnitude is at least 1,
      // otherwise the value rounds to zero.
      const bool negative = lexeme.front() == '-';
      const std::size_t digits = negative ? 1 : 0;
      const std::size_t nonzero = lexeme.find_first_not_of('0', digits);
      const bool large = nonzero != std::string_view::npos && lexeme[nonzero] != '.';
      value = large ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) value = -value;
    } else if (r.ec != std::errc{} || r.ptr != last) {
      return tl::unexpected(
          error_here({SchemaErrorKind::InvalidLiteral{"invalid float '" + std::string(lexeme) + "'"}}));
    }
    bump_ascii(lexeme.size());
    return Token{TokenKind::FloatLiteral, value, line, column};
  }

  tl::expected<Token, SchemaError> string() {
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    auto fail = [&](const char* text) {
      return tl::unexpected(SchemaError{{SchemaErrorKind::InvalidLiteral{text}}, line, column});
    };
    bump_ascii();  // opening quote
    std::string value;
    for (;;) {
      // Copy the run of ordinary bytes in one go; only quotes, backslashes,
      // line feeds and non-ASCII bytes need a closer look.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c == '\n' || c >= 0x80) break;
        ++run;
      }
      value.append(s_.substr(pos_, run - pos_));
      bump_ascii(run - pos_);
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char b = s_[pos_];
      if (b == '"') {
        bump_ascii();
        return Token{TokenKind::StringLiteral, std::move(value), line, column};
      }
      if (b == '\n') return fail("newline in string literal");
      if (b == '\\') {
        if (pos_ + 1 >= s_.size()) return fail("unterminated escape sequence");
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          default: {
            const Decoded d = decode_at(s_, pos_ + 1);
            if (d.c == kInvalid) {
              bump_ascii();
              return tl::unexpected(not_utf8());
            }
            return tl::unexpected(SchemaError{
                {SchemaErrorKind::InvalidLiteral{"invalid escape sequence '\\" +
                                                 std::string(s_.substr(pos_ + 1, d.len)) + "'"}},
                line, column});
          }
        }
        bump_ascii(2);
        continue;
      }
      const Decoded d = decode_at(s_, pos_);
      if (d.c == kInvalid) return tl::unexpected(not_utf8());
      value.append(s_.substr(pos_, d.len));
      bump(d);
    }
  }

  tl::expected<Token, SchemaError> comment() {
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    bump_ascii();  // '#'
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      if (static_cast<unsigned char>(s_[pos_]) < 0x80) {
        bump_ascii();
        continue;
      }
      const Decoded d = decode_at(s_, pos_);
      if (d.c == kInvalid) return tl::unexpected(not_utf8());
      bump(d);
    }
    const std::string_view text = detail::trim_white_space(s_.substr(start, pos_ - start), true);
    return Token{TokenKind::Comment, std::string(text), line, column};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 1;
};

}  // namespace

std::string_view token_kind_description(TokenKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kDescriptions.size() ? kDescriptions[i] : std::string_view{};
}

tl::expected<std::vector<Token>, SchemaError> tokenize_schema(std::string_view text) { return Lexer(text).run(); }

}  // namespace dravin
