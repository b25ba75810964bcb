/*
 * Checks the schema parser end to end, from text to model and from text to error message. A family
 * of render functions writes a parsed Schema as one string, so a table case needs only its input
 * and the expected rendering; a second table pairs bad input with the full positioned message. The
 * remaining tests cover what the tables cannot express: very deep nesting, token lists built by
 * hand, error kinds as values, primitive names and copying. Changing a render format means
 * changing the expected strings in the first table too.
 */
#include <dravin/parser.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravin {
namespace {

// A compact, complete rendering of a parsed schema, so that each case below
// states the whole shape it expects in one line. Leading comments render as
// #"text", trailing ones as #t"text", in front of the element they belong to.
std::string render(const std::vector<Comment>& comments) {
  // Each comment ends with a blank so that the element can follow directly. An empty list adds
  // nothing, which keeps cases without comments short.
  std::string out;
  for (const auto& c : comments) out += fmt::format("#{}\"{}\" ", c.trailing ? "t" : "", c.text);
  return out;
}

// Keeps literal types apart in the text: strings are quoted and doubles get an f, so the integer 1
// gives 1 and the double 1.0 gives 1f. Whatever remains must be a bool, or std::get throws.
std::string render(const Literal& lit) {
  if (const auto* s = std::get_if<std::string>(&lit)) return fmt::format("\"{}\"", *s);
  if (const auto* i = std::get_if<std::int64_t>(&lit)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&lit)) return fmt::format("{}f", *d);
  return std::get<bool>(lit) ? "true" : "false";
}

// Declared ahead because join and the TypeExpr overload call it, while its definition calls the
// TypeExpr overload in turn.
std::string render(const TypeRef& ref);

std::string join(const std::vector<TypeRef>& refs) {
  std::string out;
  for (std::size_t i = 0; i < refs.size(); ++i) out += (i ? " | " : "") + render(refs[i]);
  return out;
}

// Prefixes and brackets keep forms apart that look alike in schema text. A named reference gets
// '&', so "A = U32" renders as &U32 and cannot pass for the primitive u32, and a map is written
// map{...} to tell it from a record with one field.
std::string render(const TypeExpr& e) {
  if (const auto* p = e.get_if<TypeExpr::Primitive>()) return std::string(primitive_type_name(p->type));
  if (const auto* n = e.get_if<TypeExpr::Named>()) return "&" + n->name;
  if (const auto* l = e.get_if<TypeExpr::Literal>()) return render(l->value);
  if (const auto* l = e.get_if<TypeExpr::List>()) return "[" + render(*l->element) + "]";
  if (const auto* m = e.get_if<TypeExpr::Map>()) return "map{" + render(*m->key) + ": " + render(*m->value) + "}";
  if (const auto* u = e.get_if<TypeExpr::Union>()) return render(u->comments) + "union(" + join(u->alternatives) + ")";
  if (const auto* t = e.get_if<TypeExpr::Tuple>()) {
    std::string out = "(";
    for (std::size_t i = 0; i < t->elements.size(); ++i) {
      const auto& el = t->elements[i];
      out += (i ? ", " : "") + render(el.comments) + (el.name ? *el.name + ": " : "") + render(el.type);
    }
    return out + ")";
  }
  // Reached when no other form matched. A kind of type expression without a branch above would
  // make std::get throw, which fails the test and does not print something misleading.
  const auto& s = std::get<TypeExpr::Struct>(e.value);
  // The opening word shows the root_object flag, root{ or struct{, so each record case checks that
  // flag as well.
  std::string out = render(s.comments) + (s.root_object ? "root{" : "struct{");
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const auto& f = s.fields[i];
    out += (i ? "; " : "") + render(f.comments) + f.name + (f.optional ? "?" : "") + ": " + render(f.type);
    if (f.default_value) out += " = " + render(*f.default_value);
    if (f.indexed) out += " @index";
  }
  return out + "}";
}

std::string render(const TypeRef& ref) { return render(ref.comments) + render(ref.expr); }

// Lists the header, then types, services and leftover comments, one per line. Types and services
// appear in the iteration order of their maps, not in the order of the text, which is why a case
// can write S as a type after b and still expect a fixed result.
std::string render(const Schema& schema) {
  std::vector<std::string> parts;
  if (schema.header) parts.push_back(fmt::format("header \"{}\"", *schema.header));
  for (const auto& [name, def] : schema.types) {
    // The name is stored twice, as key and inside the definition; this catches a parser that moved
    // one of them away.
    EXPECT_EQ(name, def.name);
    std::string out = "type " + render(def.comments) + name + " = ";
    // A definition is either a typed enum or a plain type, so type_ref() may be dereferenced once
    // typed_enum() has given null.
    if (const auto* e = def.typed_enum()) {
      out += fmt::format("enum {} {}({})", primitive_type_name(e->base), render(e->comments), join(e->alternatives));
    } else {
      out += render(*def.type_ref());
    }
    parts.push_back(out);
  }
  for (const auto& [name, svc] : schema.services) {
    EXPECT_EQ(name, svc.name);
    std::string out = "service " + render(svc.comments) + name;
    if (svc.version) out += " v=\"" + *svc.version + "\"";
    if (svc.description) out += " d=\"" + *svc.description + "\"";
    out += " {";
    for (std::size_t i = 0; i < svc.methods.size(); ++i) {
      const auto& m = svc.methods[i];
      out += (i ? "; " : "") + render(m.comments) + m.name + "(";
      for (std::size_t j = 0; j < m.params.size(); ++j) {
        const auto& p = m.params[j];
        out += (j ? ", " : "") + render(p.comments) + p.name + (p.optional ? "?" : "") + ": " + render(p.type);
      }
      out += ")";
      if (m.returns) out += " -> " + render(*m.returns);
      if (m.error) out += " error " + render(m.error->comments) + "(" + join(m.error->alternatives) + ")";
    }
    parts.push_back(out + "}");
  }
  // These are comments that found no element. Each rendered comment ends with a blank, so the
  // expected strings for such cases end with one too.
  if (!schema.comments.empty()) parts.push_back("comments " + render(schema.comments));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
  return out;
}

// The shape is the exact text render gives for the schema, line breaks included.
struct ShapeCase {
  std::string name;
  std::string text;
  std::string shape;
};

class ParseShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ParseShape, Parses) {
  const auto& c = GetParam();
  auto got = parse_schema_text(c.text);
  // Stops here on failure and prints the parser's message, since rendering *got needs a schema.
  ASSERT_TRUE(got) << schema_error_display(got.error());
  EXPECT_EQ(render(*got), c.shape);
}

// Some cases fix choices that are easy to break. "{sid: str}" is a map because sid is a primitive
// name, yet "{sid: str n: u8}" is a record and a root object. A comment on the line of a field, a
// plain definition or a closing service brace trails that element, but after a typed enum, method
// or version it leads whatever comes next. A comment after a final typed enum is already collected
// when the parser meets the end of input, and it is not added to the schema's comments.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseShape,
    ::testing::Values(
        ShapeCase{"empty", "", ""}, ShapeCase{"comments_only", "# a\n\n#b\n", "comments #\"a\" #\"b\" "},
        ShapeCase{"undefined_name_stays_named", "A = B", "type A = &B"},
        ShapeCase{"primitive_vs_named", "A = u32 B = U32", "type A = u32\ntype B = &U32"},
        ShapeCase{"all_primitives",
                  "A = (bool, u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, str, otime, ocur, olocation, "
                  "oaddress, sid, any)",
                  "type A = (bool, u8, u16, u32, u64, i8, i16, i32, i64, f32, f64, str, otime, ocur, olocation, "
                  "oaddress, sid, any)"},
        ShapeCase{"typed_enum", "Color: u8 = 1 | 2 | 3", "type Color = enum u8 (1 | 2 | 3)"},
        ShapeCase{"typed_enum_single", "E: str = \"a\"", "type E = enum str (\"a\")"},
        ShapeCase{"single_literal_is_not_a_union", "A = \"x\"", "type A = \"x\""},
        ShapeCase{"literal_union", "A = \"x\" | \"y\"", "type A = union(\"x\" | \"y\")"},
        ShapeCase{"literal_kinds", "A = 1 | -2.5 | true | false", "type A = union(1 | -2.5f | true | false)"},
        ShapeCase{"map", "A = {str: u32}", "type A = map{str: u32}"},
        ShapeCase{"record_one_field", "A = {name: str}", "type A = struct{name: str}"},
        ShapeCase{"record_first_field_named_like_a_primitive", "A = {str: u32 count: u8}",
                  "type A = struct{str: u32; count: u8}"},
        ShapeCase{"record_optional_primitive_name", "A = {str?: u32}", "type A = struct{str?: u32}"},
        ShapeCase{"empty_record_body", "A = {}", "type A = struct{}"},
        ShapeCase{"nested_empty_braces_keep_the_flag", "A = [{}]", "type A = [root{}]"},
        ShapeCase{"field_marks", "A = {id?: str = \"x\" @index}", "type A = struct{id?: str = \"x\" @index}"},
        ShapeCase{"field_defaults", "A = {a: i64 = -3 b: f64 = 0.5 c: bool = false}",
                  "type A = struct{a: i64 = -3; b: f64 = 0.5f; c: bool = false}"},
        ShapeCase{"field_union_type", "A = {a: u8 | str}", "type A = struct{a: union(u8 | str)}"},
        ShapeCase{"duplicate_field_names_kept", "A = {a: u8 a: u8}", "type A = struct{a: u8; a: u8}"},
        ShapeCase{"root_object_by_sid", "A = {sid: str n: u8}", "type A = root{sid: str; n: u8}"},
        ShapeCase{"lone_primitive_named_field_is_a_map", "A = {sid: str}", "type A = map{sid: str}"},
        ShapeCase{"root_object_by_marker", "# the A [rootobject] thing\nA = {id: str}",
                  "type #\"the A [rootobject] thing\" A = root{id: str}"},
        ShapeCase{"marker_is_case_sensitive", "# [RootObject]\nA = {id: str}",
                  "type #\"[RootObject]\" A = struct{id: str}"},
        ShapeCase{"tuple_named_and_trailing_comma", "A = (a: u8, str,)", "type A = (a: u8, str)"},
        ShapeCase{"empty_tuple", "A = ()", "type A = ()"},
        ShapeCase{"list_of_union", "A = [u8 | str]", "type A = [union(u8 | str)]"},
        ShapeCase{"method_full", "service S { m(a: u8,) -> str error: E1 | E2 }",
                  "service S {m(a: u8) -> str error (&E1 | &E2)}"},
        ShapeCase{"method_bare", "service S { m() }", "service S {m()}"},
        ShapeCase{"method_optional_param", "service S { m(a?: u8, b: [str]) -> A | B }",
                  "service S {m(a?: u8, b: [str]) -> union(&A | &B)}"},
        ShapeCase{"methods_share_a_name", "service S { m() m(a: u8) }", "service S {m(); m(a: u8)}"},
        ShapeCase{"error_first_is_a_method", "service S { error() }", "service S {error()}"},
        ShapeCase{"error_after_version_is_a_method", "service S { version: \"1\" error() }",
                  "service S v=\"1\" {error()}"},
        ShapeCase{"version_twice_keeps_second", "service S { version: \"1\" version: \"2\" description: \"d\" }",
                  "service S v=\"2\" d=\"d\" {}"},
        ShapeCase{"service_and_type_share_a_name", "S = u8 service S {}", "type S = u8\nservice S {}"},
        ShapeCase{"types_in_bytewise_order", "b = u8 _c = u8 B = u8", "type B = u8\ntype _c = u8\ntype b = u8"},
        // Comment attachment.
        ShapeCase{"definition_comments", "# a\nA = # b\n u8 # c\n# d",
                  "type #\"a\" #t\"c\" A = #\"b\" u8\ncomments #\"d\" "},
        ShapeCase{"comment_before_equals_goes_to_body", "A # x\n= u8", "type A = #\"x\" u8"},
        ShapeCase{"comment_after_typed_enum_leads_next", "E: u8 = 1 | 2 # t\nB = u8",
                  "type #\"t\" B = u8\ntype E = enum u8 (1 | 2)"},
        ShapeCase{"comment_inside_typed_enum", "E: u8 = # a\n 1 | # b\n 2", "type E = enum u8 #\"a\" (1 | #\"b\" 2)"},
        ShapeCase{"comment_after_typed_enum_at_end_is_dropped", "E: u8 = 1\n# gone", "type E = enum u8 (1)"},
        ShapeCase{"service_trailing_comment", "# s\nservice S {\n} # t", "service #\"s\" #t\"t\" S {}"},
        ShapeCase{"comment_after_method_leads_next", "service S {\n m() # c\n n()\n}", "service S {m(); #\"c\" n()}"},
        ShapeCase{"comment_after_version_leads_method", "service S {\n version: \"1\" # v\n m()\n}",
                  "service S v=\"1\" {#\"v\" m()}"},
        ShapeCase{"comment_before_service_close_leads_next_item", "service S {\n m()\n # x\n}\nA = u8",
                  "type #\"x\" A = u8\nservice S {m()}"},
        ShapeCase{"param_comments", "service S { m(\n# p\na: u8, # q\nb: str) }",
                  "service S {m(#\"p\" a: u8, #\"q\" b: str)}"},
        ShapeCase{"field_comments", "A = {\n # f\n a: u8 # t\n b: u8\n}",
                  "type A = struct{#\"f\" #t\"t\" a: u8; b: u8}"},
        ShapeCase{"field_trailing_after_index", "A = {\n a: u8 = 1 @index # t\n}",
                  "type A = struct{#t\"t\" a: u8 = 1 @index}"},
        ShapeCase{"comment_in_union", "A = u8 | # x\n str", "type A = union(u8 | #\"x\" str)"},
        ShapeCase{"tuple_element_comments", "A = (\n# a\nx: u8, # b\nstr)", "type A = (#\"a\" x: u8, #\"b\" str)"},
        // Start marker.
        ShapeCase{"header", "  title \n\n# ===SCHEMA=== rest of line\nA = u8", "header \"  title\"\ntype A = u8"},
        ShapeCase{"empty_header_is_absent", " \n# ===SCHEMA===\nA = u8", "type A = u8"},
        ShapeCase{"marker_on_last_line", "head\n# ===SCHEMA===", "header \"head\""},
        ShapeCase{"marker_anywhere", "A = u8 # ===SCHEMA===\nB = u8", "header \"A = u8\"\ntype B = u8"}),
    [](const auto& case_info) { return case_info.param.name; });

// The message includes the position, so a case also fixes which token the parser stands on when it
// gives up.
struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
};

class ParseError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseError, Fails) {
  const auto& c = GetParam();
  auto got = parse_schema_text(c.text);
  // On an unexpected success the rendering shows what was parsed instead.
  ASSERT_FALSE(got) << render(*got);
  EXPECT_EQ(schema_error_display(got.error()), c.message);
}

// Syntax errors point at the token that did not fit, while checks made after a name was consumed
// point at the token behind it: "@unique" is reported at 1:19, the closing brace, and the second
// "A = u16" at 2:8, the end of the text. Case "index_before_default" fails as a missing field
// name, because @index ends the field and '=' then stands where the next one should begin.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseError,
    ::testing::Values(
        ErrorCase{"definition_needs_a_name", "= u8", "1:1: expected identifier, found '='"},
        ErrorCase{"definition_needs_equals", "A u8", "1:3: expected '=', found identifier"},
        ErrorCase{"typed_enum_needs_equals", "A: u8 1", "1:7: expected '=', found integer literal"},
        ErrorCase{"typed_enum_needs_base_name", "A: = 1", "1:4: expected identifier, found '='"},
        ErrorCase{"typed_enum_base_not_primitive", "Color: u9 = 1 | 2",
                  "1:11: invalid type name ''u9' is not a valid primitive type'"},
        ErrorCase{"typed_enum_base_is_case_sensitive", "Color: U8\n= 1",
                  "2:1: invalid type name ''U8' is not a valid primitive type'"},
        ErrorCase{"service_needs_a_name", "service {", "1:9: expected identifier, found '{'"},
        ErrorCase{"service_needs_brace", "service S (", "1:11: expected '{', found '('"},
        ErrorCase{"service_cut_off", "service S {", "1:12: expected '}', found end of input"},
        ErrorCase{"service_member_not_a_name", "service S { 1 }", "1:13: expected identifier, found integer literal"},
        ErrorCase{"method_needs_paren", "service S { m -> u8 }", "1:15: expected '(', found '->'"},
        ErrorCase{"param_needs_colon", "service S { m(a u8) }", "1:17: expected ':', found identifier"},
        ErrorCase{"param_needs_a_name", "service S { m(: u8) }", "1:15: expected identifier, found ':'"},
        ErrorCase{"params_cut_off", "service S { m(a: u8,", "1:21: expected ')', found end of input"},
        ErrorCase{"params_need_separator", "service S { m(a: u8 b: u8) }",
                  "1:21: expected ',' or ')', found identifier"},
        ErrorCase{"version_needs_colon", "service S { version \"1\" }", "1:21: expected ':', found string literal"},
        ErrorCase{"version_needs_string", "service S { version: 1 }",
                  "1:22: expected string literal, found integer literal"},
        ErrorCase{"description_needs_string", "service S { description: d }",
                  "1:26: expected string literal, found identifier"},
        ErrorCase{"error_needs_colon", "service S { m() error E }", "1:23: expected ':', found identifier"},
        ErrorCase{"method_named_error_after_method", "service S { m() error() }", "1:22: expected ':', found '('"},
        ErrorCase{"tuple_not_closed", "A = (u8 u16)", "1:9: expected ')', found identifier"},
        ErrorCase{"list_not_closed", "A = [u8 u16]", "1:9: expected ']', found identifier"},
        ErrorCase{"no_type_expression", "A = ->", "1:5: expected type expression, found '->'"},
        ErrorCase{"no_type_at_end", "A =", "1:4: expected type expression, found end of input"},
        ErrorCase{"brace_then_name_without_colon", "A = {a u8}", "1:8: expected ':' or '?', found identifier"},
        ErrorCase{"brace_then_not_a_name", "A = {1}", "1:6: expected identifier, found integer literal"},
        ErrorCase{"second_field_needs_colon", "A = {a: u8 b u8}", "1:14: expected ':', found identifier"},
        ErrorCase{"comment_between_field_name_and_colon", "A = {a: u8 b # c\n: u8}",
                  "1:14: expected ':', found comment"},
        ErrorCase{"comma_between_fields", "A = {a: u8, b: u8}", "1:11: expected identifier, found ','"},
        ErrorCase{"record_cut_off", "A = {a: u8", "1:11: expected '}', found end of input"},
        ErrorCase{"default_not_a_literal", "A = {a: u8 = b}",
                  "1:14: expected literal value (string, number, or boolean), found identifier"},
        ErrorCase{"index_before_default", "A = {id: str @index = \"x\"}", "1:21: expected identifier, found '='"},
        ErrorCase{"unknown_attribute", "A = {a: u8 @unique}", "1:19: expected @index, found @unique"},
        ErrorCase{"attribute_not_a_name", "A = {a: u8 @1}", "1:13: expected identifier, found integer literal"},
        ErrorCase{"duplicate_type", "A = u8\nA = u16", "2:8: duplicate definition of 'A'"},
        ErrorCase{"duplicate_service", "service S {}\nservice S {} # c", "2:17: duplicate definition of 'S'"},
        ErrorCase{"lexical_error_comes_first", "= %", "1:3: unexpected character '%'"},
        ErrorCase{"positions_count_from_after_marker", "head\nmore\n# ===SCHEMA===\nA = %",
                  "1:5: unexpected character '%'"},
        ErrorCase{"nesting_is_bounded", "A = " + std::string(200, '[') + "u8" + std::string(200, ']'),
                  "1:133: conversion error: type expression nested deeper than 128 levels"}),
    [](const auto& case_info) { return case_info.param.name; });

// Far more levels than the stack could be expected to hold, so the test shows that the parser
// stops by its own limit. The input is never closed, but the depth error comes long before the end
// of input is reached.
TEST(Parser, DeepNestingFailsInsteadOfOverflowingTheStack) {
  // One opener for each way of nesting: list, tuple, record field, named tuple element and map
  // value. The last two matter because the parser looks ahead before it goes deeper, and must
  // still pass the depth check.
  for (const char* open : {"[", "(", "{a: ", "(a: ", "{str: "}) {
    std::string text = "A = ";
    for (int i = 0; i < 100000; ++i) text += open;
    auto got = parse_schema_text(text);
    ASSERT_FALSE(got) << open;
    // Reads the variant directly, so an error of another kind throws and fails the test. The
    // position is left out because it differs between openers.
    EXPECT_EQ(std::get<SchemaErrorKind::ConversionError>(got.error().kind.value).text,
              "type expression nested deeper than 128 levels")
        << open;
  }
}

TEST(Parser, TokensWithoutEndOfInputAreReadAsIfItFollowed) {
  auto tokens = tokenize_schema("A = u8");
  ASSERT_TRUE(tokens);
  // Removes the end of input that the tokenizer added, leaving the three tokens A, = and u8.
  tokens->pop_back();
  auto got = parse_schema_tokens(*tokens);
  ASSERT_TRUE(got) << schema_error_display(got.error());
  EXPECT_EQ(render(*got), "type A = u8");
  // An empty list has no last token to copy a position from, yet must still parse, to a schema
  // without a header. value() throws if it does not.
  EXPECT_FALSE(parse_schema_tokens({}).value().header);

  // Hand-built tokens without payloads read as empty texts and zeros.
  const std::vector<Token> bare = {
      {TokenKind::Identifier, {}, 1, 1}, {TokenKind::Equals, {}, 1, 3}, {TokenKind::IntegerLiteral, {}, 1, 5}};
  auto parsed = parse_schema_tokens(bare);
  ASSERT_TRUE(parsed) << schema_error_display(parsed.error());
  // Two blanks stand between type and '=' because the name between them is empty; the 0 is the
  // integer without a payload.
  EXPECT_EQ(render(*parsed), "type  = 0");
}

// Compares errors as values and not as text, so callers may rely on the kind, its fields and the
// position. The first input also shows two definitions on one line.
TEST(Parser, ErrorsCarryTheirKinds) {
  auto dup = parse_schema_text("A = u8 A = u8");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, (SchemaErrorKind{SchemaErrorKind::DuplicateDefinition{"A"}}));
  // The number is the kind's place in the list tested below, where DuplicateDefinition has index
  // 5.
  EXPECT_EQ(dup.error().kind.number(), 5U);

  auto expected = parse_schema_text("A u8");
  ASSERT_FALSE(expected);
  EXPECT_EQ(expected.error(), (SchemaError{{SchemaErrorKind::ExpectedFound{"'='", "identifier"}}, 1, 3}));
}

// The order of the cases matters: each index must equal the kind's number, from 0 for
// UnexpectedCharacter to 10 for IoError. A kind inserted in the middle would renumber those after
// it and fail here.
TEST(Parser, EveryKindHasItsText) {
  using Kind = SchemaErrorKind;
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind{Kind::UnexpectedCharacter{U'\u00e9'}}, "unexpected character '\u00e9'"},
      {Kind{Kind::ExpectedFound{"'='", "end of input"}}, "expected '=', found end of input"},
      {Kind{Kind::UnexpectedEndOfInput{}}, "unexpected end of input"},
      {Kind{Kind::InvalidLiteral{"unterminated string"}}, "invalid literal: unterminated string"},
      {Kind{Kind::UndefinedType{"T"}}, "undefined type 'T'"},
      {Kind{Kind::DuplicateDefinition{"T"}}, "duplicate definition of 'T'"},
      {Kind{Kind::EmptyUnion{}}, "union type cannot be empty"},
      {Kind{Kind::InvalidFieldName{"f"}}, "invalid field name 'f'"},
      {Kind{Kind::InvalidTypeName{"x"}}, "invalid type name 'x'"},
      {Kind{Kind::ConversionError{"x"}}, "conversion error: x"},
      {Kind{Kind::IoError{"x"}}, "IO error: x"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.number(), i);
    EXPECT_EQ(schema_error_kind_display(cases[i].first), cases[i].second);
  }
  // The full display puts line and column in front of the kind's text, separated by colons.
  EXPECT_EQ(schema_error_display(SchemaError{{Kind::UnexpectedCharacter{U'%'}}, 3, 17}),
            "3:17: unexpected character '%'");
}

TEST(Parser, PrimitiveNamesRoundTrip) {
  // Covers the 18 primitive types by number, 0 to 17. The bound is written out, so a primitive
  // added beyond 17 is not covered until it is raised.
  for (int i = 0; i <= 17; ++i) {
    const auto type = static_cast<PrimitiveType>(i);
    EXPECT_EQ(primitive_type_from_name(primitive_type_name(type)), type);
  }
  // Lookup is exact: other capitals, a longer word or an empty name give no type. The parser
  // depends on this to treat U32 as a reference to a definition.
  EXPECT_FALSE(primitive_type_from_name("U32"));
  EXPECT_FALSE(primitive_type_from_name("string"));
  EXPECT_FALSE(primitive_type_from_name(""));
}

TEST(Parser, ParsedSchemasCopyDeeply) {
  // The schema nests a list, a map and a tuple inside a record, so the copy has to go through
  // several levels of type nodes.
  auto got = parse_schema_text("A = {a: [u8] b: {str: (x: u8, str)}}");
  ASSERT_TRUE(got);
  Schema copy = *got;
  EXPECT_EQ(copy, *got);
  // Edits a field inside the copy's record; if the two schemas shared that record, the original
  // would change with it and the comparison below would find them equal.
  std::get<TypeRef>(copy.types.at("A").body).expr.get_if<TypeExpr::Struct>()->fields[0].name = "z";
  EXPECT_NE(copy, *got);
  // Confirms that the original still has its first field named a, together with the nested types
  // under it.
  EXPECT_EQ(render(*got), "type A = struct{a: [u8]; b: map{str: (x: u8, str)}}");
}

}  // namespace
}  // namespace dravin
