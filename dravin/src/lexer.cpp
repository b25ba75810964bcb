/*
 * Turns schema text into a token list in one forward pass. run() holds the main loop and reads
 * plain white space, punctuation and words itself; strings, comments, numbers, "-" and non-ASCII
 * bytes go to member functions that work on the position stored in the object. Those members
 * append to the same list and return false after storing the error, which run() then returns in
 * place of the list. A token's position is the one held before its first byte is consumed, so the
 * order of adding and advancing matters throughout.
 */
#include <dravin/lexer.hpp>

#include <vorn_common/utf8.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace dravin {

namespace {

namespace utf8 = vorn_common::utf8;
using utf8::Decoded;
using utf8::is_white_space;

// Indexed by the numeric value of TokenKind, so the order must follow the enumeration: Arrow is 11
// and entry 11 is "'->'". A new kind needs its entry at the same index.
constexpr std::array<std::string_view, 21> kDescriptions = {
    "identifier",
    "string literal",
    "integer literal",
    "float literal",
    "'true'",
    "'false'",
    "'='",
    "':'",
    "'?'",
    "'|'",
    "','",
    "'->'",
    "'{'",
    "'}'",
    "'['",
    "']'",
    "'('",
    "')'",
    "'@'",
    "comment",
    "end of input",
};

// Plain range comparisons keep the result independent of the locale, and a byte from 0x80 up,
// negative where char is signed, simply matches none of them.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ident_start(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
constexpr bool is_ident_continue(char c) noexcept { return is_ident_start(c) || is_digit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  tl::expected<std::vector<Token>, SchemaError> run() {
    std::vector<Token> out;
    // A schema averages about ten bytes a token; one reservation saves the
    // moves of regrowing.
    out.reserve(s_.size() / 8 + 1);
    // The common tokens (ASCII white space, punctuation, words) are read
    // here with the position in locals, which stay in registers; the others
    // go through the members below and the locals are reloaded after them.
    const char* const data = s_.data();
    const std::size_t size = s_.size();
    std::size_t pos = 0;
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    // Runs one member step on the current position: the locals are stored into the members first
    // and read back afterwards. Skipping either copy would make the two positions drift apart, so
    // bytes would be read twice or skipped. The step is a member pointer, which is why the steps
    // passed here share one signature.
    auto slow = [&](auto step) {
      pos_ = pos;
      line_ = line;
      column_ = column;
      const bool ok = (this->*step)(out);
      pos = pos_;
      line = line_;
      column = column_;
      return ok;
    };
    for (;;) {
      // The end token is added only here, just before returning, so a successful list has exactly
      // one. Empty text gives that single token at 1:1.
      if (pos >= size) {
        add(out, TokenKind::EndOfInput, line, column);
        return out;
      }
      const char b = data[pos];
      TokenKind kind;
      switch (b) {
        case ' ':
        case '\t':
        case '\r':
        case '\v':
        case '\f':
          ++pos;
          ++column;
          continue;
        case '\n':
          ++pos;
          ++line;
          column = 1;
          continue;
        case '(': kind = TokenKind::LeftParen; break;
        case ')': kind = TokenKind::RightParen; break;
        case ',': kind = TokenKind::Comma; break;
        case ':': kind = TokenKind::Colon; break;
        case '=': kind = TokenKind::Equals; break;
        case '?': kind = TokenKind::Question; break;
        case '@': kind = TokenKind::At; break;
        case '[': kind = TokenKind::LeftBracket; break;
        case ']': kind = TokenKind::RightBracket; break;
        case '{': kind = TokenKind::LeftBrace; break;
        case '}': kind = TokenKind::RightBrace; break;
        case '|': kind = TokenKind::Pipe; break;
        default:
          if (is_ident_start(b)) {
            // The whole word is taken before it is compared, so "true" becomes its own kind while
            // "trueish" stays an identifier. Word characters are ASCII, so the byte count is also
            // the column count.
            std::size_t end = pos + 1;
            while (end < size && is_ident_continue(data[end])) ++end;
            const std::string_view word(data + pos, end - pos);
            if (word == "true") {
              add(out, TokenKind::True, line, column);
            } else if (word == "false") {
              add(out, TokenKind::False, line, column);
            } else {
              add(out, TokenKind::Identifier, line, column).payload.emplace<std::string>(word);
            }
            column += end - pos;
            pos = end;
            continue;
          }
          if (static_cast<unsigned char>(b) >= 0x80) {
            // Comparing positions tells white space from anything else: skip_white_space also
            // succeeds when it moves nothing, and continuing then would loop forever. The
            // comparison also keeps next() from running after the skip has reached the end of the
            // text, where it would read out of bounds.
            const std::size_t before = pos;
            if (!slow(&Lexer::skip_white_space)) return tl::unexpected(error_);
            // Not white space: a character that starts no token.
            if (pos == before && !slow(&Lexer::next)) return tl::unexpected(error_);
            continue;
          }
          if (!slow(&Lexer::next)) return tl::unexpected(error_);
          continue;
      }
      add(out, kind, line, column);
      ++pos;
      ++column;
    }
  }

 private:
  // Tokens are built in place: their texts are never moved afterwards.
  static Token& add(std::vector<Token>& out, TokenKind kind, std::uint64_t line, std::uint64_t column) {
    // The returned reference is good only until the next token is added, since growth may move the
    // list; callers fill in the payload at once.
    Token& t = out.emplace_back();
    t.kind = kind;
    t.line = line;
    t.column = column;
    return t;
  }

  // Past the end this yields NUL, which is neither a digit nor "." nor ">", so lookahead needs no
  // bounds check of its own.
  [[nodiscard]] char byte(std::size_t at) const noexcept { return at < s_.size() ? s_[at] : '\0'; }

  // Advances over ASCII bytes that are not line feeds.
  void bump_ascii(std::size_t n = 1) noexcept {
    pos_ += n;
    column_ += n;
  }
  // Moves by a whole decoded character: a two-byte letter advances the position by 2 but the
  // column by 1.
  void bump(const Decoded& d) noexcept {
    pos_ += d.length;
    if (d.code_point == U'\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
  }

  // The result is false in every case, so a caller can record the error and leave in one return
  // statement.
  bool fail(SchemaErrorKind kind, std::uint64_t line, std::uint64_t column) {
    error_.kind = std::move(kind);
    error_.line = line;
    error_.column = column;
    return false;
  }
  // Takes the position as it stands now, so number() and next() call it before they advance;
  // string() and comment() save their start first because they consume as they read.
  bool fail_here(SchemaErrorKind kind) { return fail(std::move(kind), line_, column_); }
  bool fail_not_utf8() { return fail_here({SchemaErrorKind::UnexpectedCharacter{utf8::kReplacementCharacter}}); }

  // The unused parameter gives this the signature that run() expects of a step. It goes on through
  // ASCII white space too, so a mixed run is consumed in one call, and it stops at the first other
  // character without consuming it.
  bool skip_white_space(std::vector<Token>& /*out*/) {
    // Position kept in locals: reads through char pointers may alias the
    // members, which would force a store and reload per byte.
    std::size_t pos = pos_;
    std::uint64_t line = line_;
    std::uint64_t column = column_;
    const char* data = s_.data();
    const std::size_t size = s_.size();
    bool ok = true;
    while (pos < size) {
      const char b = data[pos];
      if (b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f') {
        ++pos;
        ++column;
        continue;
      }
      if (b == '\n') {
        ++pos;
        ++line;
        column = 1;
        continue;
      }
      if (static_cast<unsigned char>(b) < 0x80) break;
      const Decoded d = utf8::decode(s_, pos);
      if (!d.valid) {
        ok = false;
        break;
      }
      if (!is_white_space(d.code_point)) break;
      pos += d.length;
      ++column;  // no multi-byte white space is a line feed
    }
    // The members are updated on failure as well, because fail_not_utf8 takes the error's position
    // from them.
    pos_ = pos;
    line_ = line;
    column_ = column;
    return ok || fail_not_utf8();
  }

  // Reads one token at the current position or fails. The position must be inside the text, since
  // the first byte is read unchecked.
  bool next(std::vector<Token>& out) {
    const char b = s_[pos_];
    auto punct = [this, &out](TokenKind k, std::size_t n) {
      add(out, k, line_, column_);
      bump_ascii(n);
      return true;
    };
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
        // Order of the cases for "-": "->" is an arrow, "-5" starts a number, and anything else,
        // including "-" as the last byte, is an error.
        if (byte(pos_ + 1) == '>') return punct(TokenKind::Arrow, 2);
        if (is_digit(byte(pos_ + 1))) return number(out);
        return fail_here({SchemaErrorKind::UnexpectedCharacter{U'-'}});
      case '"': return string(out);
      case '#': return comment(out);
      default: break;
    }
    if (is_digit(b)) return number(out);
    if (is_ident_start(b)) {
      const std::uint64_t line = line_;
      const std::uint64_t column = column_;
      std::size_t end = pos_ + 1;
      while (end < s_.size() && is_ident_continue(s_[end])) ++end;
      const std::string_view word = s_.substr(pos_, end - pos_);
      bump_ascii(end - pos_);
      if (word == "true") {
        add(out, TokenKind::True, line, column);
      } else if (word == "false") {
        add(out, TokenKind::False, line, column);
      } else {
        add(out, TokenKind::Identifier, line, column).payload.emplace<std::string>(word);
      }
      return true;
    }
    // Whatever gets here starts no token, so both outcomes fail; decoding only decides whether the
    // message shows the character itself or the replacement character.
    const Decoded d = utf8::decode(s_, pos_);
    if (!d.valid) return fail_not_utf8();
    return fail_here({SchemaErrorKind::UnexpectedCharacter{d.code_point}});
  }

  bool number(std::vector<Token>& out) {
    const std::size_t start = pos_;
    std::size_t end = pos_;
    if (s_[end] == '-') ++end;
    while (end < s_.size() && is_digit(s_[end])) ++end;
    bool is_float = false;
    // A dot belongs to the number only when a digit follows. "1.5" is a float, whereas "1." gives
    // the integer 1 and then fails on the dot. Exponents are not read: "1e5" becomes the integer 1
    // and the identifier "e5".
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
      // The sign is part of the parsed text, so "-9223372036854775808" is accepted while
      // "9223372036854775808" is out of range and fails. Leading zeros are allowed: "007" gives 7.
      const auto r = std::from_chars(first, last, value);
      if (r.ec != std::errc{} || r.ptr != last) {
        return fail_here({SchemaErrorKind::InvalidLiteral{"invalid integer '" + std::string(lexeme) + "'"}});
      }
      add(out, TokenKind::IntegerLiteral, line_, column_).payload = value;
      bump_ascii(lexeme.size());
      return true;
    }
    double value = 0;
    const auto r = std::from_chars(first, last, value);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range: infinity when the magnitude is at least 1,
      // otherwise the value rounds to zero.
      const bool negative = lexeme.front() == '-';
      // from_chars leaves the value untouched when out of range, so the digits decide. A 1 with
      // 400 digits before the dot finds that 1 and becomes infinity; "0." with 400 zeros and a 1
      // finds the dot first and becomes 0. The sign is skipped here and applied afterwards, which
      // can give negative infinity or negative zero.
      const std::size_t nonzero = lexeme.find_first_not_of('0', negative ? 1 : 0);
      const bool large = nonzero != std::string_view::npos && lexeme[nonzero] != '.';
      value = large ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) value = -value;
    } else if (r.ec != std::errc{} || r.ptr != last) {
      return fail_here({SchemaErrorKind::InvalidLiteral{"invalid float '" + std::string(lexeme) + "'"}});
    }
    add(out, TokenKind::FloatLiteral, line_, column_).payload = value;
    bump_ascii(lexeme.size());
    return true;
  }

  bool string(std::vector<Token>& out) {
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    auto fail_literal = [&](const char* text) { return fail({SchemaErrorKind::InvalidLiteral{text}}, line, column); };
    bump_ascii();  // opening quote
    std::string value;
    for (;;) {
      // Copy the run of ordinary bytes in one go; only quotes, backslashes,
      // line feeds and non-ASCII bytes need a closer look.
      std::size_t run = pos_;
      // Bytes in this run are ASCII and never a line feed, so the run can be appended unchanged
      // and counted as one column a byte.
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c == '\n' || c >= 0x80) break;
        ++run;
      }
      value.append(s_.substr(pos_, run - pos_));
      bump_ascii(run - pos_);
      if (pos_ >= s_.size()) return fail_literal("unterminated string");
      const char b = s_[pos_];
      if (b == '"') {
        bump_ascii();
        add(out, TokenKind::StringLiteral, line, column).payload = std::move(value);
        return true;
      }
      // A raw line feed ends the attempt, so a string token stays on one line; a line break in the
      // value has to be written as \n.
      if (b == '\n') return fail_literal("newline in string literal");
      if (b == '\\') {
        // Checked before the next byte is read, because a backslash may be the last byte of the
        // text.
        if (pos_ + 1 >= s_.size()) return fail_literal("unterminated escape sequence");
        const char e = s_[pos_ + 1];
        switch (e) {
          case '"': value += '"'; break;
          case '\\': value += '\\'; break;
          case 'n': value += '\n'; break;
          case 'r': value += '\r'; break;
          case 't': value += '\t'; break;
          default: {
            // The whole character after the backslash is decoded so that the message quotes it
            // complete rather than just its first byte; \x gives "invalid escape sequence '\x'".
            const Decoded d = utf8::decode(s_, pos_ + 1);
            if (!d.valid) {
              bump_ascii();
              return fail_not_utf8();
            }
            return fail({SchemaErrorKind::InvalidLiteral{"invalid escape sequence '\\" +
                                                         std::string(s_.substr(pos_ + 1, d.length)) + "'"}},
                        line, column);
          }
        }
        // Only the five known escapes arrive here, each two ASCII bytes long, so both position and
        // column move by 2.
        bump_ascii(2);
        continue;
      }
      const Decoded d = utf8::decode(s_, pos_);
      if (!d.valid) return fail_not_utf8();
      value.append(s_.substr(pos_, d.length));
      bump(d);
    }
  }

  bool comment(std::vector<Token>& out) {
    const std::uint64_t line = line_;
    const std::uint64_t column = column_;
    bump_ascii();  // '#'
    const std::size_t start = pos_;
    const std::size_t line_feed = s_.find('\n', start);
    // The line feed is left out of the comment and unread, so that run() meets it next and starts
    // the new line. A comment on the last line may end with the text instead.
    const std::size_t end = line_feed == std::string_view::npos ? s_.size() : line_feed;
    bool ascii = true;
    // One pass finds out whether bytes and columns agree. If so, the position can jump to the end;
    // otherwise each character is decoded, both to count columns and to reject invalid UTF-8.
    for (std::size_t i = start; i < end; ++i) ascii &= static_cast<unsigned char>(s_[i]) < 0x80;
    if (ascii) {
      bump_ascii(end - start);
    } else {
      while (pos_ < end) {
        const Decoded d = utf8::decode(s_, pos_);
        if (!d.valid) return fail_not_utf8();
        bump(d);
      }
    }
    std::string_view text = s_.substr(start, end - start);
    // Most comments have a single space after "#" and nothing at the end.
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // Testing single bytes works only for ASCII text: in other text the first or last byte may be
    // a fragment of a longer character, so that text always goes through the full trim.
    if (!text.empty() && (is_white_space(static_cast<unsigned char>(text.front())) ||
                          is_white_space(static_cast<unsigned char>(text.back())) || !ascii)) {
      text = utf8::trim_white_space(text);
    }
    add(out, TokenKind::Comment, line, column).payload.emplace<std::string>(text);
    return true;
  }

  // A view, so the caller's text must stay alive while the lexer runs. The tokens own copies of
  // their text and do not depend on it afterwards.
  std::string_view s_;
  // Holds a meaningful error only after a step has returned false.
  SchemaError error_;
  // line_ and column_ are kept apart on purpose: next to each other they
  // are read as one 16-byte load right after being written as two 8-byte
  // stores, which stalls on every token.
  std::uint64_t line_ = 1;
  std::size_t pos_ = 0;
  std::uint64_t column_ = 1;
};

}  // namespace

std::string_view token_kind_description(TokenKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A value outside the enumeration, possible through a cast, gives an empty text instead of
  // reading past the table.
  return i < kDescriptions.size() ? kDescriptions[i] : std::string_view{};
}

tl::expected<std::vector<Token>, SchemaError> tokenize_schema(std::string_view text) { return Lexer(text).run(); }

}  // namespace dravin
