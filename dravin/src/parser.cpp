#include <dravin/parser.hpp>

#include "text.hpp"

#include <utility>

// Propagates the error of an expected-returning call; otherwise binds its
// value to `var`.
#define DRAVIN_TRY(var, expr)                                     \
  auto var##_result = (expr);                                     \
  if (!var##_result) return tl::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

// The same for calls that yield nothing.
#define DRAVIN_CHECK(expr)                                        \
  do {                                                            \
    auto check_result_ = (expr);                                  \
    if (!check_result_) return tl::unexpected(std::move(check_result_.error())); \
  } while (false)

namespace dravin {

namespace {

// Nesting of type expressions beyond this depth is refused rather than
// followed into a stack overflow; the system's own schemas nest two deep.
constexpr int kMaxDepth = 128;

using Void = tl::expected<void, SchemaError>;

struct Alternatives {
  std::vector<TypeRef> list;
  std::vector<Comment> comments;
};

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {
    if (!tokens.empty()) {
      end_.line = tokens.back().line;
      end_.column = tokens.back().column;
    }
  }

  tl::expected<Schema, SchemaError> parse() {
    Schema schema;
    for (;;) {
      if (at(TokenKind::EndOfInput)) break;
      collect();
      if (at(TokenKind::EndOfInput)) {
        schema.comments = take_pending();
        break;
      }
      if (at_word("service")) {
        DRAVIN_CHECK(parse_service(schema));
      } else {
        DRAVIN_CHECK(parse_definition(schema));
      }
    }
    return schema;
  }

 private:
  // ---- cursor -----------------------------------------------------------

  [[nodiscard]] const Token& current() const noexcept {
    return cursor_ < tokens_.size() ? tokens_[cursor_] : end_;
  }
  [[nodiscard]] bool at(TokenKind k) const noexcept { return current().kind == k; }
  [[nodiscard]] bool at_word(std::string_view word) const {
    return at(TokenKind::Identifier) && current().text() == word;
  }

  void advance() noexcept {
    if (cursor_ < tokens_.size()) {
      if (tokens_[cursor_].kind != TokenKind::Comment) last_line_ = tokens_[cursor_].line;
      ++cursor_;
    }
  }

  void collect() {
    while (at(TokenKind::Comment)) {
      pending_.push_back(Comment{current().text(), false});
      advance();
    }
  }

  std::vector<Comment> take_pending() { return std::exchange(pending_, {}); }

  // A comment on the line of the last token consumed belongs to the
  // element that ended there.
  void trailing_comment(std::vector<Comment>& comments) {
    if (at(TokenKind::Comment) && current().line == last_line_) {
      comments.push_back(Comment{current().text(), true});
      advance();
    }
  }

  [[nodiscard]] SchemaError error_here(SchemaErrorKind kind) const {
    return {std::move(kind), current().line, current().column};
  }
  [[nodiscard]] tl::unexpected<SchemaError> expected_found(std::string expected) const {
    return tl::unexpected(error_here(
        {SchemaErrorKind::ExpectedFound{std::move(expected), std::string(token_kind_description(current().kind))}}));
  }

  tl::expected<std::string, SchemaError> expect_identifier() {
    if (!at(TokenKind::Identifier)) return expected_found("identifier");
    std::string text = current().text();
    advance();
    return text;
  }

  Void expect_token(TokenKind k) {
    if (!at(k)) return expected_found(std::string(token_kind_description(k)));
    advance();
    return {};
  }

  // ---- top-level items --------------------------------------------------

  Void parse_service(Schema& schema) {
    Service service;
    service.comments = take_pending();
    advance();  // the word service
    collect();
    DRAVIN_TRY(name, expect_identifier());
    service.name = std::move(name);
    collect();
    DRAVIN_CHECK(expect_token(TokenKind::LeftBrace));
    for (;;) {
      collect();
      if (at(TokenKind::RightBrace)) break;
      if (at(TokenKind::EndOfInput)) return expected_found("'}'");
      collect();
      if (!at(TokenKind::Identifier)) return expected_found("identifier");
      const bool is_version = at_word("version");
      if (is_version || at_word("description")) {
        advance();
        collect();
        DRAVIN_CHECK(expect_token(TokenKind::Colon));
        collect();
        if (!at(TokenKind::StringLiteral)) return expected_found("string literal");
        (is_version ? service.version : service.description) = current().text();
        advance();
        collect();
      } else {
        DRAVIN_TRY(method, parse_method());
        service.methods.push_back(std::move(method));
      }
    }
    DRAVIN_CHECK(expect_token(TokenKind::RightBrace));
    trailing_comment(service.comments);
    if (schema.services.count(service.name) != 0) {
      return tl::unexpected(error_here({SchemaErrorKind::DuplicateDefinition{service.name}}));
    }
    std::string key = service.name;
    schema.services.emplace(std::move(key), std::move(service));
    return {};
  }

  tl::expected<Method, SchemaError> parse_method() {
    Method method;
    method.comments = take_pending();
    DRAVIN_TRY(name, expect_identifier());
    method.name = std::move(name);
    collect();
    DRAVIN_CHECK(expect_token(TokenKind::LeftParen));
    collect();
    for (;;) {
      if (at(TokenKind::RightParen)) break;
      if (at(TokenKind::EndOfInput)) return expected_found("')'");
      Param param;
      param.comments = take_pending();
      DRAVIN_TRY(param_name, expect_identifier());
      param.name = std::move(param_name);
      collect();
      if (at(TokenKind::Question)) {
        advance();
        param.optional = true;
      }
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Colon));
      collect();
      DRAVIN_TRY(type, parse_union());
      param.type = std::move(type);
      collect();
      method.params.push_back(std::move(param));
      if (at(TokenKind::Comma)) {
        advance();
        collect();
      } else if (!at(TokenKind::RightParen)) {
        return expected_found("',' or ')'");
      }
    }
    DRAVIN_CHECK(expect_token(TokenKind::RightParen));
    collect();
    if (at(TokenKind::Arrow)) {
      advance();
      collect();
      DRAVIN_TRY(returns, parse_union());
      method.returns = std::move(returns);
      collect();
    }
    if (at_word("error")) {
      advance();
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Colon));
      collect();
      DRAVIN_TRY(alternatives, parse_alternatives());
      method.error = MethodError{std::move(alternatives.list), std::move(alternatives.comments)};
      collect();
    }
    return method;
  }

  Void parse_definition(Schema& schema) {
    TypeDef def;
    def.comments = take_pending();
    DRAVIN_TRY(name, expect_identifier());
    def.name = std::move(name);
    if (at(TokenKind::Colon)) {
      advance();
      collect();
      DRAVIN_TRY(base_name, expect_identifier());
      const auto base = primitive_type_from_name(base_name);
      if (!base) {
        return tl::unexpected(error_here(
            {SchemaErrorKind::InvalidTypeName{"'" + base_name + "' is not a valid primitive type"}}));
      }
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Equals));
      collect();
      DRAVIN_TRY(alternatives, parse_alternatives());
      def.body = TypedEnum{*base, std::move(alternatives.list), std::move(alternatives.comments)};
    } else {
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Equals));
      collect();
      DRAVIN_TRY(body, parse_union());
      if (auto* record = body.expr.get_if<TypeExpr::Struct>()) {
        record->root_object = is_root_object(def.comments, *record);
      }
      def.body = std::move(body);
      trailing_comment(def.comments);
    }
    if (schema.types.count(def.name) != 0) {
      return tl::unexpected(error_here({SchemaErrorKind::DuplicateDefinition{def.name}}));
    }
    std::string key = def.name;
    schema.types.emplace(std::move(key), std::move(def));
    return {};
  }

  // A record stored as an object of its own: marked in its doc comments or
  // carrying the object id field.
  static bool is_root_object(const std::vector<Comment>& comments, const TypeExpr::Struct& record) {
    for (const Comment& c : comments) {
      if (c.text.find("[rootobject]") != std::string::npos) return true;
    }
    for (const Field& f : record.fields) {
      if (f.name == "sid") return true;
    }
    return false;
  }

  // ---- type expressions -------------------------------------------------

  tl::expected<TypeRef, SchemaError> parse_union() {
    std::vector<Comment> comments = take_pending();
    DRAVIN_TRY(first, parse_type_expr());
    if (!at(TokenKind::Pipe)) {
      first.comments = std::move(comments);
      return first;
    }
    TypeExpr::Union alternatives;
    alternatives.alternatives.push_back(std::move(first));
    while (at(TokenKind::Pipe)) {
      advance();
      collect();
      DRAVIN_TRY(next, parse_type_expr());
      alternatives.alternatives.push_back(std::move(next));
    }
    return TypeRef{std::move(comments), TypeExpr{std::move(alternatives)}};
  }

  tl::expected<Alternatives, SchemaError> parse_alternatives() {
    Alternatives result;
    result.comments = take_pending();
    DRAVIN_TRY(first, parse_type_expr());
    result.list.push_back(std::move(first));
    collect();
    while (at(TokenKind::Pipe)) {
      advance();
      collect();
      DRAVIN_TRY(next, parse_type_expr());
      result.list.push_back(std::move(next));
      collect();
    }
    return result;
  }

  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };

  tl::expected<TypeRef, SchemaError> parse_type_expr() {
    const DepthGuard guard(depth_);
    if (depth_ > kMaxDepth) {
      return tl::unexpected(error_here({SchemaErrorKind::ConversionError{
          "type expression nested deeper than " + std::to_string(kMaxDepth) + " levels"}}));
    }
    TypeRef ref;
    ref.comments = take_pending();
    const Token& tok = current();
    switch (tok.kind) {
      case TokenKind::Identifier: {
        if (const auto prim = primitive_type_from_name(tok.text())) {
          ref.expr.value = TypeExpr::Primitive{*prim};
        } else {
          ref.expr.value = TypeExpr::Named{tok.text()};
        }
        advance();
        return ref;
      }
      case TokenKind::StringLiteral:
        ref.expr.value = TypeExpr::Literal{Literal{tok.text()}};
        advance();
        return ref;
      case TokenKind::IntegerLiteral:
        ref.expr.value = TypeExpr::Literal{Literal{std::get<std::int64_t>(tok.payload)}};
        advance();
        return ref;
      case TokenKind::FloatLiteral:
        ref.expr.value = TypeExpr::Literal{Literal{std::get<double>(tok.payload)}};
        advance();
        return ref;
      case TokenKind::True:
      case TokenKind::False:
        ref.expr.value = TypeExpr::Literal{Literal{tok.kind == TokenKind::True}};
        advance();
        return ref;
      case TokenKind::LeftBracket: {
        advance();
        collect();
        DRAVIN_TRY(element, parse_union());
        collect();
        DRAVIN_CHECK(expect_token(TokenKind::RightBracket));
        ref.expr.value = TypeExpr::List{std::move(element)};
        return ref;
      }
      case TokenKind::LeftParen: {
        DRAVIN_TRY(tuple, parse_tuple());
        ref.expr.value = std::move(tuple);
        return ref;
      }
      case TokenKind::LeftBrace: {
        DRAVIN_TRY(braced, parse_braced());
        ref.expr = std::move(braced);
        return ref;
      }
      default:
        return expected_found("type expression");
    }
  }

  tl::expected<TypeExpr::Tuple, SchemaError> parse_tuple() {
    advance();  // '('
    collect();
    TypeExpr::Tuple tuple;
    if (at(TokenKind::RightParen)) {
      advance();
      return tuple;
    }
    for (;;) {
      DRAVIN_TRY(element, parse_tuple_element());
      tuple.elements.push_back(std::move(element));
      collect();
      if (!at(TokenKind::Comma)) break;
      advance();
      collect();
      if (at(TokenKind::RightParen)) break;
    }
    DRAVIN_CHECK(expect_token(TokenKind::RightParen));
    return tuple;
  }

  tl::expected<TupleElement, SchemaError> parse_tuple_element() {
    TupleElement element;
    element.comments = take_pending();
    if (at(TokenKind::Identifier)) {
      const std::size_t mark = cursor_;
      std::string name = current().text();
      advance();
      collect();
      if (at(TokenKind::Colon)) {
        advance();
        collect();
        element.name = std::move(name);
      } else {
        cursor_ = mark;
      }
    }
    DRAVIN_TRY(type, parse_union());
    element.type = std::move(type);
    return element;
  }

  // After "{": an empty record, a map (a primitive key, ":" and a value type
  // closed by "}") or an inline record. The two latter begin alike, so the
  // map is tried first and the record re-read from the first name.
  tl::expected<TypeExpr, SchemaError> parse_braced() {
    advance();  // '{'
    collect();
    if (at(TokenKind::RightBrace)) {
      advance();
      return TypeExpr{TypeExpr::Struct{{}, {}, true}};
    }
    if (!at(TokenKind::Identifier)) return expected_found("identifier");
    const std::size_t mark = cursor_;
    std::vector<Comment> saved_pending = pending_;
    const auto key = primitive_type_from_name(current().text());
    advance();
    collect();
    if (at(TokenKind::Colon) && key) {
      advance();
      collect();
      DRAVIN_TRY(value, parse_union());
      collect();
      if (at(TokenKind::RightBrace)) {
        advance();
        return TypeExpr{TypeExpr::Map{TypeRef{{}, TypeExpr{TypeExpr::Primitive{*key}}}, std::move(value)}};
      }
    } else if (!at(TokenKind::Question) && !at(TokenKind::Colon)) {
      return expected_found("':' or '?'");
    }
    cursor_ = mark;
    pending_ = std::move(saved_pending);
    DRAVIN_TRY(record, parse_record_body());
    return TypeExpr{std::move(record)};
  }

  tl::expected<TypeExpr::Struct, SchemaError> parse_record_body() {
    TypeExpr::Struct record;
    for (;;) {
      if (at(TokenKind::RightBrace) || at(TokenKind::EndOfInput)) {
        DRAVIN_CHECK(expect_token(TokenKind::RightBrace));
        return record;
      }
      collect();
      if (at(TokenKind::RightBrace) || at(TokenKind::EndOfInput)) {
        DRAVIN_CHECK(expect_token(TokenKind::RightBrace));
        return record;
      }
      Field field;
      field.comments = take_pending();
      DRAVIN_TRY(name, expect_identifier());
      field.name = std::move(name);
      if (at(TokenKind::Question)) {
        advance();
        field.optional = true;
      }
      DRAVIN_CHECK(expect_token(TokenKind::Colon));
      collect();
      DRAVIN_TRY(type, parse_union());
      field.type = std::move(type);
      if (at(TokenKind::Equals)) {
        advance();
        collect();
        const Token& tok = current();
        switch (tok.kind) {
          case TokenKind::StringLiteral: field.default_value = Literal{tok.text()}; break;
          case TokenKind::IntegerLiteral: field.default_value = Literal{std::get<std::int64_t>(tok.payload)}; break;
          case TokenKind::FloatLiteral: field.default_value = Literal{std::get<double>(tok.payload)}; break;
          case TokenKind::True: field.default_value = Literal{true}; break;
          case TokenKind::False: field.default_value = Literal{false}; break;
          default: return expected_found("literal value (string, number, or boolean)");
        }
        advance();
      }
      if (at(TokenKind::At)) {
        advance();
        DRAVIN_TRY(attribute, expect_identifier());
        if (attribute != "index") {
          return tl::unexpected(error_here({SchemaErrorKind::ExpectedFound{"@index", "@" + attribute}}));
        }
        field.indexed = true;
      }
      trailing_comment(field.comments);
      record.fields.push_back(std::move(field));
    }
  }

  const std::vector<Token>& tokens_;
  Token end_{};
  std::size_t cursor_ = 0;
  std::vector<Comment> pending_;
  std::uint64_t last_line_ = 0;
  int depth_ = 0;
};

}  // namespace

tl::expected<Schema, SchemaError> parse_schema_tokens(const std::vector<Token>& tokens) {
  return Parser(tokens).parse();
}

tl::expected<Schema, SchemaError> parse_schema_text(std::string_view text) {
  static constexpr std::string_view kMarker = "# ===SCHEMA===";
  std::optional<std::string_view> header;
  std::string_view body = text;
  if (const std::size_t at = text.find(kMarker); at != std::string_view::npos) {
    header = detail::trim_white_space(text.substr(0, at), false);
    const std::size_t line_feed = text.find('\n', at + kMarker.size());
    body = line_feed == std::string_view::npos ? std::string_view{} : text.substr(line_feed + 1);
  }
  DRAVIN_TRY(tokens, tokenize_schema(body));
  DRAVIN_TRY(schema, parse_schema_tokens(tokens));
  if (header && !header->empty()) schema.header = std::string(*header);
  return schema;
}

}  // namespace dravin
