/*
 * Turns schema text or a token list into a Schema by recursive descent. parse_schema_text cuts off
 * an optional header, tokenizes the rest and passes it to parse_schema_tokens, which makes sure
 * the list has an end of input and runs a Parser over it. The parse steps share one cursor, one
 * list of comments waiting for an owner and one error. Comments are collected ahead of an element
 * and taken by the next element that asks, so the order of collecting and taking decides where a
 * comment ends up. A failing step records its error and returns false, which each caller passes up
 * until parse() returns it.
 */
#include <dravin/parser.hpp>

#include <vorn_common/utf8.hpp>

#include <utility>

// GCC 12 reports reads of uninitialised strings when an error variant is
// moved into tl::unexpected on some inlining paths; the reads are not there
// (GCC bug 105562 and relatives), and clang and the sanitizers agree.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Inside the parser a step reports failure as false, its error kept in the
// parser: a small return value keeps the success path cheap.
#define DRAVIN_CHECK(expr)     \
  do {                         \
    if (!(expr)) return false; \
  } while (false)

namespace dravin {

namespace {

// Nesting of type expressions beyond this depth is refused rather than
// followed into a stack overflow; the system's own schemas nest two deep.
constexpr int kMaxDepth = 128;

// Every parse step writes into the element it is given, in place: the model's
// nodes are large variants, and rpc.discover parses on every call.
// Numeric payloads of caller-built tokens may be missing; they read as 0.
std::int64_t integer_of(const Token& t) noexcept {
  // get_if gives null for any other payload type, so a mismatched payload also reads as 0 and does
  // not throw.
  const auto* v = std::get_if<std::int64_t>(&t.payload);
  return v ? *v : 0;
}
double float_of(const Token& t) noexcept {
  const auto* v = std::get_if<double>(&t.payload);
  return v ? *v : 0.0;
}

// Keeps plain pointers into the caller's token vector, which must stay alive and unchanged until
// parse() has returned. One object serves one parse, since the cursor is not reset.
class Parser {
 public:
  // tokens must end with an end-of-input token.
  explicit Parser(const std::vector<Token>& tokens) : cur_(tokens.data()), last_(&tokens.back()) {}

  // Definitions and services follow one another without separators. The word service is an
  // ordinary identifier given meaning only by its place, so a definition cannot be named service:
  // "service = u8" is read as a service lacking its name. Comments collected here with nothing
  // after them go to the schema itself.
  tl::expected<Schema, SchemaError> parse() {
    Schema schema;
    for (;;) {
      if (at(TokenKind::EndOfInput)) break;
      collect();
      if (at(TokenKind::EndOfInput)) {
        take_pending(schema.comments);
        break;
      }
      const bool ok = at_word("service") ? parse_service(schema) : parse_definition(schema);
      if (!ok) return tl::unexpected(std::move(error_));
    }
    return schema;
  }

 private:
  // ---- cursor -----------------------------------------------------------

  [[nodiscard]] const Token& current() const noexcept { return *cur_; }
  [[nodiscard]] bool at(TokenKind k) const noexcept { return cur_->kind == k; }
  [[nodiscard]] bool at_word(std::string_view word) const { return at(TokenKind::Identifier) && cur_->text() == word; }

  // The cursor never passes the final end of input; nothing advances over
  // it, since every caller has checked the current token's kind first.
  void advance() noexcept {
    if (cur_ != last_) {
      // Remembers the line of the last real token for trailing_comment. A token's line is where it
      // starts, which is also where it ends, because string literals cannot contain a line feed.
      if (cur_->kind != TokenKind::Comment) last_line_ = cur_->line;
      ++cur_;
    }
  }

  // Must run wherever the grammar lets a comment stand; at a place without this call a comment is
  // an unexpected token like any other. Repeated calls append, so comments from several places can
  // pile up for one owner.
  void collect() {
    while (at(TokenKind::Comment)) {
      pending_.emplace_back().text = cur_->text();
      advance();
    }
  }

  // Replaces what the target held, so it has to run before trailing_comment adds to the same list.
  // A moved-from vector has no guaranteed content, hence the clear.
  void take_pending(std::vector<Comment>& into) {
    into = std::move(pending_);
    pending_.clear();
  }

  // A comment on the line of the last token consumed belongs to the
  // element that ended there.
  void trailing_comment(std::vector<Comment>& comments) {
    // Has to be called before collect(), which would otherwise take the same comment as a leading
    // one for the next element.
    if (at(TokenKind::Comment) && cur_->line == last_line_) {
      Comment& c = comments.emplace_back();
      c.text = cur_->text();
      c.trailing = true;
      advance();
    }
  }

  // The error is placed at the current token, so a step that has already advanced reports the
  // position after the offending name. In "Color: u9 = 1" the unknown base u9 is reported at 1:11,
  // where the '=' stands. The result is false so that callers can return the call directly.
  bool fail(SchemaErrorKind kind) {
    error_.kind = std::move(kind);
    error_.line = cur_->line;
    error_.column = cur_->column;
    return false;
  }
  bool expected_found(std::string expected) {
    return fail({SchemaErrorKind::ExpectedFound{std::move(expected), std::string(token_kind_description(cur_->kind))}});
  }

  [[nodiscard]] bool expect_identifier(std::string& into) {
    if (!at(TokenKind::Identifier)) return expected_found("identifier");
    into = cur_->text();
    advance();
    return true;
  }

  [[nodiscard]] bool expect_token(TokenKind k) {
    if (!at(k)) return expected_found(std::string(token_kind_description(k)));
    advance();
    return true;
  }

  // ---- top-level items --------------------------------------------------

  [[nodiscard]] bool parse_service(Schema& schema) {
    Service service;
    take_pending(service.comments);
    advance();  // the word service
    collect();
    DRAVIN_CHECK(expect_identifier(service.name));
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
        (is_version ? service.version : service.description) = cur_->text();
        advance();
        collect();
      } else {
        if (service.methods.empty()) service.methods.reserve(8);
        // The reference from emplace_back holds during the call because parse_method does not
        // touch the list it lives in.
        DRAVIN_CHECK(parse_method(service.methods.emplace_back()));
      }
    }
    DRAVIN_CHECK(expect_token(TokenKind::RightBrace));
    trailing_comment(service.comments);
    // Runs after the trailing comment is consumed, so the error points beyond it: for a second
    // "service S {} # c" that is column 17, the end of the text.
    if (schema.services.count(service.name) != 0) return fail({SchemaErrorKind::DuplicateDefinition{service.name}});
    // The map key is a copy made before the move, because the service keeps its own name too.
    std::string key = service.name;
    schema.services.emplace(std::move(key), std::move(service));
    return true;
  }

  // Leaves the cursor at whatever follows the method, with comments after it already collected; a
  // comment on the method's own line therefore leads the next member.
  [[nodiscard]] bool parse_method(Method& method) {
    take_pending(method.comments);
    DRAVIN_CHECK(expect_identifier(method.name));
    collect();
    DRAVIN_CHECK(expect_token(TokenKind::LeftParen));
    collect();
    for (;;) {
      // Checked at the top of each round, so that "()" and a comma before the closing parenthesis,
      // as in "m(a: u8,)", both end the list here.
      if (at(TokenKind::RightParen)) break;
      if (at(TokenKind::EndOfInput)) return expected_found("')'");
      if (method.params.empty()) method.params.reserve(4);
      Param& param = method.params.emplace_back();
      take_pending(param.comments);
      DRAVIN_CHECK(expect_identifier(param.name));
      collect();
      if (at(TokenKind::Question)) {
        advance();
        param.optional = true;
      }
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Colon));
      collect();
      // Comments collected between the parameter's name and its type are still waiting at this
      // point, and parse_union gives them to the type.
      DRAVIN_CHECK(parse_union(param.type));
      collect();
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
      DRAVIN_CHECK(parse_union(method.returns.emplace()));
      collect();
    }
    // After a finished signature the word error opens the error clause, so a method named error
    // cannot directly follow another method. At the start of a service or after a property it is
    // still read as a method name.
    if (at_word("error")) {
      advance();
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Colon));
      collect();
      MethodError& error = method.error.emplace();
      DRAVIN_CHECK(parse_alternatives(error.alternatives, error.comments));
      collect();
    }
    return true;
  }

  // A colon right after the name selects a typed enum, anything else an ordinary type. No comment
  // is collected before that check, so a comment may stand in front of '=' but not in front of
  // ':'.
  [[nodiscard]] bool parse_definition(Schema& schema) {
    TypeDef def;
    take_pending(def.comments);
    DRAVIN_CHECK(expect_identifier(def.name));
    if (at(TokenKind::Colon)) {
      advance();
      collect();
      std::string base_name;
      DRAVIN_CHECK(expect_identifier(base_name));
      const auto base = primitive_type_from_name(base_name);
      if (!base) {
        return fail({SchemaErrorKind::InvalidTypeName{"'" + base_name + "' is not a valid primitive type"}});
      }
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Equals));
      collect();
      TypedEnum& typed = def.body.emplace<TypedEnum>();
      typed.base = *base;
      DRAVIN_CHECK(parse_alternatives(typed.alternatives, typed.comments));
    } else {
      collect();
      DRAVIN_CHECK(expect_token(TokenKind::Equals));
      collect();
      // Relies on a fresh TypeDef holding a TypeRef as its body; with another default std::get
      // would throw.
      TypeRef& body = std::get<TypeRef>(def.body);
      DRAVIN_CHECK(parse_union(body));
      // Only a record that is the whole body is judged, not one inside a union or list. The result
      // overwrites the flag parse_braced sets on an empty record, so "A = {}" ends up unmarked
      // while the inner braces of "A = [{}]" stay marked. It runs before the trailing comment is
      // read, so a marker there has no effect.
      if (auto* record = body.expr.get_if<TypeExpr::Struct>()) {
        record->root_object = is_root_object(def.comments, *record);
      }
      trailing_comment(def.comments);
    }
    // Types and services have separate maps, so a type and a service may share a name.
    if (schema.types.count(def.name) != 0) return fail({SchemaErrorKind::DuplicateDefinition{def.name}});
    std::string key = def.name;
    schema.types.emplace(std::move(key), std::move(def));
    return true;
  }

  // A record stored as an object of its own: marked in its doc comments or
  // carrying the object id field.
  static bool is_root_object(const std::vector<Comment>& comments, const TypeExpr::Struct& record) {
    // The marker may stand anywhere in a comment but must match in case. For a field the name sid
    // alone decides, whatever its type.
    for (const Comment& c : comments) {
      if (c.text.find("[rootobject]") != std::string::npos) return true;
    }
    for (const Field& f : record.fields) {
      if (f.name == "sid") return true;
    }
    return false;
  }

  // ---- type expressions -------------------------------------------------

  [[nodiscard]] bool parse_union(TypeRef& out) {
    std::vector<Comment> comments;
    take_pending(comments);
    DRAVIN_CHECK(parse_type_expr(out));
    if (at(TokenKind::Pipe)) {
      TypeExpr::Union alternatives;
      // The first alternative was parsed straight into out, so it is moved into the list before
      // out is overwritten with the union.
      alternatives.alternatives.push_back(std::move(out));
      while (at(TokenKind::Pipe)) {
        advance();
        collect();
        DRAVIN_CHECK(parse_type_expr(alternatives.alternatives.emplace_back()));
      }
      out.expr.value = std::move(alternatives);
    }
    out.comments = std::move(comments);
    return true;
  }

  // For typed enums and method errors, which keep a list even for a single entry. Unlike
  // parse_union it collects comments before each '|', so alternatives may be split by comments,
  // and one after the last alternative is left waiting for the next element.
  [[nodiscard]] bool parse_alternatives(std::vector<TypeRef>& list, std::vector<Comment>& comments) {
    take_pending(comments);
    DRAVIN_CHECK(parse_type_expr(list.emplace_back()));
    collect();
    while (at(TokenKind::Pipe)) {
      advance();
      collect();
      DRAVIN_CHECK(parse_type_expr(list.emplace_back()));
      collect();
    }
    return true;
  }

  // Restores the depth on each way out, including the early returns inside DRAVIN_CHECK. Copying
  // is disabled because a copy would decrement the depth twice.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };

  [[nodiscard]] bool parse_type_expr(TypeRef& out) {
    const DepthGuard guard(depth_);
    // Nested types of each form come back through this function, so this one check bounds the
    // recursion. Depth 128 is accepted and 129 refused: with '[' repeated from column 5, the error
    // is at column 133.
    if (depth_ > kMaxDepth) {
      return fail({SchemaErrorKind::ConversionError{"type expression nested deeper than " + std::to_string(kMaxDepth) +
                                                    " levels"}});
    }
    take_pending(out.comments);
    auto& value = out.expr.value;
    // Refers to the element in the token vector, so it still names the same token after advance().
    const Token& tok = current();
    switch (tok.kind) {
      case TokenKind::Identifier:
        // Primitive names win over definitions of the same name. Other names are stored as they
        // are, with no check here that they are defined.
        if (const auto prim = primitive_type_from_name(tok.text())) {
          value.emplace<TypeExpr::Primitive>().type = *prim;
        } else {
          value.emplace<TypeExpr::Named>().name = tok.text();
        }
        advance();
        return true;
      case TokenKind::StringLiteral:
        value.emplace<TypeExpr::Literal>().value.emplace<std::string>(tok.text());
        advance();
        return true;
      case TokenKind::IntegerLiteral:
        value.emplace<TypeExpr::Literal>().value = integer_of(tok);
        advance();
        return true;
      case TokenKind::FloatLiteral:
        value.emplace<TypeExpr::Literal>().value = float_of(tok);
        advance();
        return true;
      case TokenKind::True:
      case TokenKind::False:
        value.emplace<TypeExpr::Literal>().value = tok.kind == TokenKind::True;
        advance();
        return true;
      case TokenKind::LeftBracket: {
        advance();
        collect();
        auto& list = value.emplace<TypeExpr::List>();
        DRAVIN_CHECK(parse_union(*list.element));
        collect();
        return expect_token(TokenKind::RightBracket);
      }
      case TokenKind::LeftParen: return parse_tuple(value.emplace<TypeExpr::Tuple>());
      case TokenKind::LeftBrace: return parse_braced(out.expr);
      default: return expected_found("type expression");
    }
  }

  // A comma may be followed by ')', so "(u8,)" has one element; a comma with no element before it
  // fails as a missing type expression.
  [[nodiscard]] bool parse_tuple(TypeExpr::Tuple& tuple) {
    advance();  // '('
    collect();
    if (at(TokenKind::RightParen)) {
      advance();
      return true;
    }
    for (;;) {
      DRAVIN_CHECK(parse_tuple_element(tuple.elements.emplace_back()));
      collect();
      if (!at(TokenKind::Comma)) break;
      advance();
      collect();
      if (at(TokenKind::RightParen)) break;
    }
    return expect_token(TokenKind::RightParen);
  }

  [[nodiscard]] bool parse_tuple_element(TupleElement& element) {
    take_pending(element.comments);
    if (at(TokenKind::Identifier)) {
      // Whether an identifier is an element name or a type shows only at the next token. In "(a:
      // u8, str)" the colon makes a a name, while str is followed by ')' and the cursor goes back
      // to read it as a type.
      const Token* mark = cur_;
      advance();
      collect();
      if (at(TokenKind::Colon)) {
        advance();
        collect();
        element.name = mark->text();
      } else {
        cur_ = mark;
      }
    }
    return parse_union(element.type);
  }

  // After "{": an empty record, a map (a primitive key, ":" and a value type
  // closed by "}") or an inline record. The two latter begin alike, so the
  // map is tried first and the record re-read from the first name.
  [[nodiscard]] bool parse_braced(TypeExpr& out) {
    advance();  // '{'
    collect();
    if (at(TokenKind::RightBrace)) {
      advance();
      out.value.emplace<TypeExpr::Struct>().root_object = true;
      return true;
    }
    if (!at(TokenKind::Identifier)) return expected_found("identifier");
    const Token* mark = cur_;
    // The attempt both collects and hands out comments, so the waiting list is saved along with
    // the cursor; otherwise the second reading would lose or repeat them.
    std::vector<Comment> saved_pending = pending_;
    const auto key = primitive_type_from_name(cur_->text());
    advance();
    collect();
    if (at(TokenKind::Colon) && key) {
      advance();
      collect();
      TypeRef value;
      DRAVIN_CHECK(parse_union(value));
      collect();
      if (at(TokenKind::RightBrace)) {
        advance();
        auto& map = out.value.emplace<TypeExpr::Map>();
        map.key->expr.value.emplace<TypeExpr::Primitive>().type = *key;
        *map.value = std::move(value);
        return true;
      }
    } else if (!at(TokenKind::Question) && !at(TokenKind::Colon)) {
      return expected_found("':' or '?'");
    }
    // last_line_ needs no restoring, as the first field name consumed sets it again.
    cur_ = mark;
    pending_ = std::move(saved_pending);
    return parse_record_body(out.value.emplace<TypeExpr::Struct>());
  }

  // Fields have no separator; one ends where the next name begins, and a comma is an error. The
  // parts have a fixed order: name, '?', ':', type, default, @index. Comments are not collected
  // before '?' or ':'.
  [[nodiscard]] bool parse_record_body(TypeExpr::Struct& record) {
    for (;;) {
      // One call serves both cases: it consumes '}', and at the end of input it fails with
      // "expected '}'".
      if (at(TokenKind::RightBrace) || at(TokenKind::EndOfInput)) return expect_token(TokenKind::RightBrace);
      collect();
      if (at(TokenKind::RightBrace) || at(TokenKind::EndOfInput)) return expect_token(TokenKind::RightBrace);
      // Records and parameter lists are short; starting with room for a
      // few elements saves most of the regrowing, whose moves visit every
      // variant inside the elements.
      if (record.fields.empty()) record.fields.reserve(8);
      Field& field = record.fields.emplace_back();
      take_pending(field.comments);
      DRAVIN_CHECK(expect_identifier(field.name));
      if (at(TokenKind::Question)) {
        advance();
        field.optional = true;
      }
      DRAVIN_CHECK(expect_token(TokenKind::Colon));
      collect();
      DRAVIN_CHECK(parse_union(field.type));
      // The default is stored by the kind of its token and is not compared with the field's type.
      if (at(TokenKind::Equals)) {
        advance();
        collect();
        const Token& tok = current();
        switch (tok.kind) {
          case TokenKind::StringLiteral:
            field.default_value.emplace(std::in_place_type<std::string>, tok.text());
            break;
          case TokenKind::IntegerLiteral: field.default_value = Literal{integer_of(tok)}; break;
          case TokenKind::FloatLiteral: field.default_value = Literal{float_of(tok)}; break;
          case TokenKind::True: field.default_value = Literal{true}; break;
          case TokenKind::False: field.default_value = Literal{false}; break;
          default: return expected_found("literal value (string, number, or boolean)");
        }
        advance();
      }
      if (at(TokenKind::At)) {
        advance();
        std::string attribute;
        DRAVIN_CHECK(expect_identifier(attribute));
        if (attribute != "index") return fail({SchemaErrorKind::ExpectedFound{"@index", "@" + attribute}});
        field.indexed = true;
      }
      trailing_comment(field.comments);
    }
  }

  const Token* cur_;
  const Token* last_;
  SchemaError error_;
  // Comments read but not yet given to an element.
  std::vector<Comment> pending_;
  std::uint64_t last_line_ = 0;
  int depth_ = 0;
};

}  // namespace

// Accepts lists built by hand as well as tokenizer output. The copy is made only when the end of
// input is missing.
tl::expected<Schema, SchemaError> parse_schema_tokens(const std::vector<Token>& tokens) {
  if (tokens.empty() || tokens.back().kind != TokenKind::EndOfInput) {
    // Read a list cut short as if its end of input followed its last token.
    std::vector<Token> completed = tokens;
    // The kind is not set here, so this depends on a default Token being an end of input; the
    // parser's loops stop at that kind. Errors at the end then carry the last token's position.
    Token& end = completed.emplace_back();
    if (!tokens.empty()) {
      end.line = tokens.back().line;
      end.column = tokens.back().column;
    }
    return Parser(completed).parse();
  }
  return Parser(tokens).parse();
}

// Text before the first start marker becomes the header, with white space trimmed only at its end,
// and the rest of the marker's line is dropped. The marker is searched as plain text before
// tokenizing, so it also counts in the middle of a line. Error positions count from the line after
// it. Since the whole body is tokenized first, a lexical error late in the text is reported before
// a grammar error near its start.
tl::expected<Schema, SchemaError> parse_schema_text(std::string_view text) {
  static constexpr std::string_view kMarker = "# ===SCHEMA===";
  std::optional<std::string_view> header;
  std::string_view body = text;
  if (const std::size_t at = text.find(kMarker); at != std::string_view::npos) {
    header = vorn_common::utf8::trim_white_space_end(text.substr(0, at));
    const std::size_t line_feed = text.find('\n', at + kMarker.size());
    // A marker with no line feed after it leaves an empty body, which parses to a schema with
    // nothing but the header.
    body = line_feed == std::string_view::npos ? std::string_view{} : text.substr(line_feed + 1);
  }
  const auto tokens = tokenize_schema(body);
  if (!tokens) return tl::unexpected(tokens.error());
  auto schema = parse_schema_tokens(*tokens);
  // The header is a view into the caller's text, so it is copied; a blank one is left absent.
  if (schema && header && !header->empty()) schema->header = std::string(*header);
  return schema;
}

}  // namespace dravin
