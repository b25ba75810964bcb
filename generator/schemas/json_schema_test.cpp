/*
 * Pins the exact JSON text produced by the schema converters. Most cases run a snippet of Dravin
 * source through the real parser, convert the resulting expression and compare the compact dump
 * with a literal string, so the parser has to work for them to pass. Expected strings list object
 * keys alphabetically because nlohmann::json sorts them, while arrays keep their insertion order.
 * The remaining cases call the union, primitive and component functions directly.
 */
#include <generator/schemas/json_schema.hpp>

#include <dravin/parser.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// The type expression of the definition "T = <text>".
dravin::TypeExpr expr_of(const std::string& text) {
  // The snippet becomes the right-hand side of one definition, so "u8" is parsed as "T = u8"
  // followed by a newline.
  auto schema = dravin::parse_schema_text("T = " + text + "\n");
  // The conditional keeps error() from being called on a successful parse, where there is no error
  // to read.
  EXPECT_TRUE(schema.has_value()) << text << ": " << (schema ? "" : dravin::schema_error_display(schema.error()));
  // EXPECT_TRUE records the failure but does not stop, so this return is what prevents the access
  // below on a failed parse.
  if (!schema) return {};
  // Returned by value: the parsed schema is local and is gone once the function returns.
  return schema->types.at("T").type_ref()->expr;
}

// Gives the compact dump of the converted snippet. A failed conversion is recorded and yields
// empty text, so the caller's comparison reports the row too and the loop goes on.
std::string schema_text(const std::string& text) {
  auto schema = generator::type_to_json_schema(expr_of(text));
  EXPECT_TRUE(schema.has_value()) << text;
  return schema ? schema->dump() : "";
}

// Written as dump() prints it. JSON escapes each backslash, so the two seen in this raw string
// stand for a single one in the pattern itself.
const std::string kInlineTime =
    R"({"description":"UTC timestamp in format YYYY-MM-DD HH:MM:SS","pattern":"^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$","type":"string"})";
// The same escaped form, but without surrounding quotes, because it is spliced into longer
// expected strings that supply them.
const std::string kLocationPattern = R"(^\\(-?\\d+\\.?\\d*,-?\\d+\\.?\\d*,\\d+\\)$)";

// expected is a std::string because several rows are joined at run time from the constants above.
struct PrimitiveRow {
  const char* name;
  std::string expected;
};

// Each row is checked by two routes, the primitive table directly and the parser followed by the
// recursive converter, so a difference between them shows up as one failing comparison.
TEST(PrimitiveJsonSchema, EveryPrimitiveHasItsFixedSchema) {
  // Some rows use the R"j( delimiter because their text contains a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  const PrimitiveRow rows[] = {
      {"bool", R"({"type":"boolean"})"},
      {"u8", R"({"maximum":255,"minimum":0,"type":"integer"})"},
      {"u16", R"({"maximum":65535,"minimum":0,"type":"integer"})"},
      {"u32", R"({"maximum":4294967295,"minimum":0,"type":"integer"})"},
      {"u64", R"({"minimum":0,"type":"integer"})"},
      {"i8", R"({"maximum":127,"minimum":-128,"type":"integer"})"},
      {"i16", R"({"maximum":32767,"minimum":-32768,"type":"integer"})"},
      {"i32", R"({"maximum":2147483647,"minimum":-2147483648,"type":"integer"})"},
      {"i64", R"({"type":"integer"})"},
      {"f32", R"({"type":"number"})"},
      {"f64", R"({"type":"number"})"},
      {"str", R"({"type":"string"})"},
      {"sid", R"({"maxLength":6,"minLength":4,"pattern":"^[0-9a-z]+$","type":"string"})"},
      {"any", R"({})"},
      {"otime", kInlineTime},
      {"olocation", R"j({"description":"Geographic location as (latitude,longitude,radius_meters)","pattern":")j" +
                        kLocationPattern + R"(","type":"string"})"},
      {"ocur",
       R"({"description":"Currency amount as [asset, micro_units] tuple","maxItems":2,"minItems":2,"prefixItems":[{"maxLength":5,"minLength":1,"pattern":"^[a-z0-9]+$","type":"string"},{"minimum":0,"type":"integer"}],"type":"array"})"},
      {"oaddress",
       R"({"properties":{"city":{"type":"string"},"country":{"maxLength":2,"minLength":2,"pattern":"^[a-z]{2}$","type":"string"},"location":{"pattern":")" +
           kLocationPattern +
           R"(","type":"string"},"number":{"type":"string"},"postal_code":{"type":"string"},"region":{"type":"string"},"street":{"type":"string"},"unit":{"type":"string"}},"required":["country"],"type":"object"})"},
  };
  for (const auto& row : rows) {
    // The name must be known to the parser library as well. ASSERT is used because the optional is
    // dereferenced next, so an unknown name ends the whole test.
    const auto type = dravin::primitive_type_from_name(row.name);
    ASSERT_TRUE(type.has_value()) << row.name;
    EXPECT_EQ(generator::primitive_json_schema(*type).dump(), row.expected) << row.name;
    // The converter of type expressions must agree with the primitive table.
    EXPECT_EQ(schema_text(row.name), row.expected) << row.name;
  }
}

// Looks at the stored strings rather than the dump, where escaping would hide a pattern that had
// been escaped twice.
TEST(PrimitiveJsonSchema, PatternsHoldSingleBackslashes) {
  const auto time = generator::primitive_json_schema(dravin::PrimitiveType::Otime);
  EXPECT_EQ(time["pattern"].get<std::string>(), "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$");
  // Six digit groups of 5 characters, 5 separators and 2 anchors make 30 + 5 + 2 = 37. With its
  // six backslashes doubled the pattern would be 43 long.
  EXPECT_EQ(time["pattern"].get<std::string>().size(), 37u);
  const auto location = generator::primitive_json_schema(dravin::PrimitiveType::Olocation);
  // This pattern has nine backslashes, so doubling them would give 42 instead of 33.
  EXPECT_EQ(location["pattern"].get<std::string>().size(), 33u);
  // Integer bounds must stay integers, not become floats.
  EXPECT_TRUE(generator::primitive_json_schema(dravin::PrimitiveType::U32)["maximum"].is_number_integer());
}

// type_text is a std::string because one row builds its literal from 400 repeated digits. what
// serves only to name the row in a failure message.
struct ExprRow {
  const char* what;
  std::string type_text;
  std::string expected;
};

// Covers each kind of expression along with its edge cases: optional and repeated fields, empty
// records and tuples, undefined names, and unions on both sides of the choice between "enum" and
// "oneOf".
TEST(TypeToJsonSchema, KindsConvertAsTabled) {
  // In the first row "required" is ["a","c"], in declared order and without the optional "b". In
  // the out-of-range row, 400 nines exceed the largest double, about 1.8e308, so the parsed value
  // is not finite and the expected constant is null.
  const ExprRow rows[] = {
      {"record: declared order, required without optional fields", "{ a: u8 b?: str c: [otime] }",
       R"({"properties":{"a":{"maximum":255,"minimum":0,"type":"integer"},"b":{"type":"string"},"c":{"items":)" +
           kInlineTime + R"(,"type":"array"}},"required":["a","c"],"type":"object"})"},
      {"record of optional fields has no required", "{ a?: u8 b?: str }",
       R"({"properties":{"a":{"maximum":255,"minimum":0,"type":"integer"},"b":{"type":"string"}},"type":"object"})"},
      {"empty record", "{}", R"({"properties":{},"type":"object"})"},
      {"record with a repeated field name lists it once as required", "{ a: u8 a: str }",
       R"({"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"})"},
      {"map: key type leaves no trace", "{ otime: u8 }",
       R"({"additionalProperties":{"maximum":255,"minimum":0,"type":"integer"},"type":"object"})"},
      {"tuple of three", "(a: u8, str, bool)",
       R"({"maxItems":3,"minItems":3,"prefixItems":[{"maximum":255,"minimum":0,"type":"integer"},{"type":"string"},{"type":"boolean"}],"type":"array"})"},
      {"empty tuple has no prefixItems", "()", R"({"maxItems":0,"minItems":0,"type":"array"})"},
      {"list of named", "[Slice]", R"({"items":{"$ref":"#/components/schemas/Slice"},"type":"array"})"},
      {"named reference to an undefined type", "Nowhere", R"({"$ref":"#/components/schemas/Nowhere"})"},
      {"text union keeps source order", R"("online" | "offline" | "degraded")",
       R"({"enum":["online","offline","degraded"],"type":"string"})"},
      {"integer union", "1 | 2 | 3", R"({"enum":[1,2,3],"type":"integer"})"},
      {"mixed literal union", R"(1 | "a")", R"({"oneOf":[{"const":1},{"const":"a"}]})"},
      {"union of named types", "A | B",
       R"({"oneOf":[{"$ref":"#/components/schemas/A"},{"$ref":"#/components/schemas/B"}]})"},
      {"union with a float is no enum", "1 | 2.5", R"({"oneOf":[{"const":1},{"const":2.5}]})"},
      {"union of primitives", "u8 | str",
       R"({"oneOf":[{"maximum":255,"minimum":0,"type":"integer"},{"type":"string"}]})"},
      {"boolean literal", "true", R"({"const":true})"},
      {"float literal", "2.5", R"({"const":2.5})"},
      {"text literal", R"("x")", R"({"const":"x"})"},
      {"negative integer literal", "-7", R"({"const":-7})"},
      {"float literal beyond range becomes null", std::string(400, '9') + ".0", R"({"const":null})"},
      {"nested", "[{ id: sid tags: {str: [i64]} }]",
       R"({"items":{"properties":{"id":{"maxLength":6,"minLength":4,"pattern":"^[0-9a-z]+$","type":"string"},"tags":{"additionalProperties":{"items":{"type":"integer"},"type":"array"},"type":"object"}},"required":["id","tags"],"type":"object"},"type":"array"})"},
  };
  for (const auto& row : rows) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(schema_text(row.type_text), row.expected) << row.what;
  }
}

// With no alternatives, both the all-text and the all-integer check hold. The enum branch is
// therefore taken instead of "oneOf", and the text check decides the "type".
TEST(EnumJsonSchema, EmptyAlternativesAreAnEmptyTextEnum) {
  // The parser never builds one, but the function must not misbehave on it.
  auto schema = generator::enum_json_schema({});
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->dump(), R"({"enum":[],"type":"string"})");
}

// Compares whole dumps, so an added, dropped or reworded key fails the test. Each ASSERT guards
// the dereference that follows it.
TEST(SpecialTypeComponentSchemas, ComponentFormsCarryDescriptionsAndExamples) {
  // The pair schema must keep the bounds and patterns of the inline form and gain a description on
  // each position. The examples must stay arrays of two, not turn into an object keyed by asset.
  const auto ocur = generator::special_type_component_schemas("ocur");
  ASSERT_TRUE(ocur.has_value());
  EXPECT_EQ(
      ocur->dump(),
      R"j({"description":"Currency amount as [asset, micro_units] tuple","examples":[["usd",1250000],["eur",10000000]],"maxItems":2,"minItems":2,"prefixItems":[{"description":"Asset code (lowercase, e.g., usd, eur, btc)","maxLength":5,"minLength":1,"pattern":"^[a-z0-9]+$","type":"string"},{"description":"Amount in micro-units (1 unit = 1,000,000 micro-units)","minimum":0,"type":"integer"}],"type":"array"})j");

  // The description differs from the inline one, so kInlineTime cannot be reused here.
  const auto otime = generator::special_type_component_schemas("otime");
  ASSERT_TRUE(otime.has_value());
  EXPECT_EQ(
      otime->dump(),
      R"j({"description":"UTC timestamp in format YYYY-MM-DD HH:MM:SS (internally u32 epoch seconds)","examples":["2025-01-01 00:00:00","2038-01-19 03:14:07"],"pattern":"^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$","type":"string"})j");

  // Same description and pattern as the inline form; only "examples" is added.
  const auto olocation = generator::special_type_component_schemas("olocation");
  ASSERT_TRUE(olocation.has_value());
  EXPECT_EQ(
      olocation->dump(),
      R"j({"description":"Geographic location as (latitude,longitude,radius_meters)","examples":["(47.376887,8.541694,1000)","(51.507351,-0.127758,500)"],"pattern":")j" +
          kLocationPattern + R"(","type":"string"})");

  // "location" is expected as a reference here, where the inline form of the primitive table
  // repeats the pattern.
  const auto oaddress = generator::special_type_component_schemas("oaddress");
  ASSERT_TRUE(oaddress.has_value());
  EXPECT_EQ(
      oaddress->dump(),
      R"j({"description":"Planet-scale civic address","properties":{"city":{"description":"Municipality or settlement name","type":"string"},"country":{"description":"ISO 3166-1 alpha-2 country code (lowercase)","maxLength":2,"minLength":2,"pattern":"^[a-z]{2}$","type":"string"},"location":{"$ref":"#/components/schemas/olocation"},"number":{"description":"Building or plot identifier","type":"string"},"postal_code":{"description":"Postal/ZIP code","type":"string"},"region":{"description":"First-level administrative division (state, canton, province)","type":"string"},"street":{"description":"Street or road name","type":"string"},"unit":{"description":"Sub-location (apartment, suite, floor)","type":"string"}},"required":["country"],"type":"object"})j");
}

// The lookup must not fold case, trim blanks or accept part of a name. Ordinary primitives such as
// "u32" and "sid" have no component either, although they do have an inline schema.
TEST(SpecialTypeComponentSchemas, OnlyTheExactNamesHaveComponents) {
  for (const char* name : {"OCUR", "time", "str", "", "otime ", "u32", "sid"}) {
    EXPECT_FALSE(generator::special_type_component_schemas(name).has_value()) << name;
  }
}

}  // namespace
