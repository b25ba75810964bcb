/*
 * Parses small schema texts, hands them to the generator and compares pieces of the resulting
 * OpenRPC document, mostly as serialized JSON text. Two helpers form the common path: one turns
 * text into a schema, the other turns that schema into a document, and both record a failure and
 * go on with an empty value. A table holds the cases that can be judged at a single JSON pointer.
 * The remaining tests look at absent members, member order, repeated names and the agreement of
 * separately built parts with the whole, and the last one runs the special-type walk directly on
 * type expressions.
 */
#include <generator/schemas/openrpc.hpp>

#include <dravin/parser.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. After a parse error the test is already marked failed
// and goes on with an empty schema.
dravin::Schema parse(const std::string& text) {
  auto schema = dravin::parse_schema_text(text);
  EXPECT_TRUE(schema.has_value()) << (schema ? "" : dravin::schema_error_display(schema.error()));
  return schema ? *schema : dravin::Schema{};
}

// On a generator error the result is a null JSON value. The table test then fails its pointer
// check with a readable message, since a null value contains no member.
json document_of(const std::string& text) {
  auto document = generator::build_openrpc_document(parse(text));
  EXPECT_TRUE(document.has_value());
  return document ? *document : json();
}

// One table case. The expected text must match dump() exactly: compact, without spaces, and with
// object keys in sorted order, because nlohmann::json keeps its objects sorted by key.
struct DocumentRow {
  const char* what;
  std::string schema;
  std::string pointer;  // JSON pointer into the document
  std::string expected;
};

// The small-schema cases of the generator, each checked at the one place of
// the document it is about.
TEST(BuildOpenrpcDocument, SmallSchemasAsTabled) {
  // Some rows worth tracing: Alpha is declared after Zeta but sorts first, so the info block takes
  // its title and falls back to version 1.0.0 instead of Zeta's 2.0. Error codes count down by
  // position, -32000 for A and -32001 for B. The typed enumeration of 1, 2, "x", 2.5 and true
  // keeps the first three and drops the fraction and the boolean. The olocation example needs the
  // raw-string delimiter j because its text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  const DocumentRow rows[] = {
      {"no service: empty methods", "T = u8\n", "/methods", "[]"},
      {"no service: default info", "T = u8\n", "/info",
       R"({"description":"API generated from Dravin definition","title":"Dravin API","version":"1.0.0"})"},
      {"empty schema: empty components", "", "/components", R"({"schemas":{}})"},
      {"first service by name gives info", "service Zeta { version: \"2.0\" z() }\nservice Alpha { a() }\n", "/info",
       R"({"description":"RPC API","title":"Alpha","version":"1.0.0"})"},
      {"services in name order", "service Zeta { version: \"2.0\" z() }\nservice Alpha { a() }\n", "/methods/0/name",
       R"("Alpha.a")"},
      {"info from version and description", "service S { version: \"3.1\" description: \"Things\" m() }\n", "/info",
       R"({"description":"Things","title":"S","version":"3.1"})"},
      {"first of three doc comments", "service S {\n  # one\n  # two\n  # three\n  m()\n}\n", "/methods/0/description",
       R"("one")"},
      {"no doc comment: no description", "service S { m() }\n", "/methods/0",
       R"({"name":"S.m","params":[],"result":{"description":"No return value","name":"result","schema":{"type":"null"}},"summary":"m"})"},
      {"definition doc comments joined", "# A\n# B\nT = u8\n", "/components/schemas/T",
       R"({"description":"A B","maximum":255,"minimum":0,"title":"T","type":"integer"})"},
      {"optional parameter", "service S { m(a?: u8, b: str) }\n", "/methods/0/params",
       R"([{"name":"a","required":false,"schema":{"maximum":255,"minimum":0,"type":"integer"}},{"name":"b","required":true,"schema":{"type":"string"}}])"},
      {"parameter doc comment", "service S { m(\n  # the key\n  k: str) }\n", "/methods/0/params/0/description",
       R"("the key")"},
      {"rootobject marker kept in description",
       "# Vm - virtual machine always bound to exactly one slice [rootobject]\nVm = { sid: str name?: str }\n",
       "/components/schemas/Vm",
       R"({"description":"Vm - virtual machine always bound to exactly one slice [rootobject]","properties":{"name":{"type":"string"},"sid":{"type":"string"}},"required":["sid"],"title":"Vm","type":"object"})"},
      {"error alternatives", "service S { m() -> u8 error: A | B }\n", "/methods/0/errors",
       R"([{"code":-32000,"data":{"properties":{"error":{"$ref":"#/components/schemas/A"}},"type":"object"},"message":"Error variant 0"},{"code":-32001,"data":{"properties":{"error":{"$ref":"#/components/schemas/B"}},"type":"object"},"message":"Error variant 1"}])"},
      {"result with a return type", "service S { m() -> u8 error: A | B }\n", "/methods/0/result",
       R"({"description":"Method result","name":"result","schema":{"maximum":255,"minimum":0,"type":"integer"}})"},
      {"typed enumeration keeps text and integer values", "Level: u32 = 1 | 2 | \"x\" | 2.5 | true\n",
       "/components/schemas/Level",
       R"({"description":"Typed enum: Level","enum":[1,2,"x"],"title":"Level","type":"integer"})"},
      {"typed enumeration with a doc comment", "# Priority\nLevel: u32 = 1 | 2\n",
       "/components/schemas/Level/description", R"("Priority")"},
      {"typed enumeration over text", "Mode: str = \"a\" | \"b\"\n", "/components/schemas/Mode",
       R"({"description":"Typed enum: Mode","enum":["a","b"],"title":"Mode","type":"string"})"},
      {"typed enumeration over any has no type", "Loose: any = 1 | \"b\"\n", "/components/schemas/Loose",
       R"({"description":"Typed enum: Loose","enum":[1,"b"],"title":"Loose"})"},
      {"special type used as a field adds its component", "T = { at: otime }\n", "/components/schemas/otime/examples",
       R"(["2025-01-01 00:00:00","2038-01-19 03:14:07"])"},
      {"a definition named like a special type wins", "otime = { x: u8 }\nT = { at: otime }\n",
       "/components/schemas/otime",
       R"({"properties":{"x":{"maximum":255,"minimum":0,"type":"integer"}},"required":["x"],"title":"otime","type":"object"})"},
      {"oaddress brings olocation along", "service S { m(a: oaddress) }\n", "/components/schemas/olocation/examples/0",
       R"j("(47.376887,8.541694,1000)")j"},
      {"special type in an error alternative", "service S { m() error: ocur }\n", "/components/schemas/ocur/minItems",
       "2"},
      {"special type in a typed enumeration alternative is walked",
       "E: str = \"a\"\nservice S { m() -> [olocation] }\n", "/components/schemas/olocation/type", R"("string")"},
  };
  for (const auto& row : rows) {
    const json document = document_of(row.schema);
    const json::json_pointer pointer(row.pointer);
    // at() throws when the pointer leads nowhere, so this has to be an ASSERT. It ends the whole
    // table at the first missing place, while a wrong value below only fails its own row.
    ASSERT_TRUE(document.contains(pointer)) << row.what << ": no " << row.pointer << " in " << document.dump();
    // Comparing text is stricter than comparing JSON values: 1 and 1.0 are equal as values but
    // serialize differently.
    EXPECT_EQ(document.at(pointer).dump(), row.expected) << row.what;
  }
}

// Checks with contains(), so a member written as null or as an empty array would fail too:
// optional parts have to be left out altogether.
TEST(BuildOpenrpcDocument, AbsentMembersStayAbsent) {
  const json no_errors = document_of("service S { m() }\n");
  EXPECT_FALSE(no_errors["methods"][0].contains("errors"));
  EXPECT_FALSE(no_errors["methods"][0].contains("description"));
  // Without a return type the result schema is the inline null type, so there is nothing to refer
  // to.
  EXPECT_FALSE(no_errors["methods"][0]["result"]["schema"].contains("$ref"));

  // A special type only used as a map key leaves no component.
  const json map_key = document_of("T = { otime: u8 }\n");
  // The one component is T itself.
  EXPECT_EQ(map_key["components"]["schemas"].size(), 1u);

  // oaddress without olocation still brings only those two.
  const json address = document_of("T = { a: oaddress }\n");
  // T, oaddress and the olocation that oaddress refers to make three.
  EXPECT_EQ(address["components"]["schemas"].size(), 3u);
  EXPECT_EQ(address["components"]["schemas"]["oaddress"]["properties"]["location"].dump(),
            R"({"$ref":"#/components/schemas/olocation"})");
}

TEST(BuildOpenrpcDocument, SpecExampleMethodAndMemberOrder) {
  // Slice has no definition in this schema. The reference to it is written all the same, and the
  // components stay empty, as the prefix check below shows.
  const json document = document_of("service ComputeService { get_slice(sid: str) -> Slice }\n");
  EXPECT_EQ(
      document["methods"][0].dump(),
      R"({"name":"ComputeService.get_slice","params":[{"name":"sid","required":true,"schema":{"type":"string"}}],"result":{"description":"Method result","name":"result","schema":{"$ref":"#/components/schemas/Slice"}},"summary":"get_slice"})");
  // Members serialize in bytewise key order whatever order they were added in.
  const std::string text = document.dump();
  // rfind with position 0 can match only at the very start, which makes this a starts-with test.
  EXPECT_EQ(text.rfind(R"({"components":{"schemas":{}},"info":{"description":)", 0), 0u) << text;
  // The closing bracket belongs to the methods array: "methods" sorts before "openrpc", which is
  // the last key, so the brace after the version ends the document.
  EXPECT_NE(text.find(R"(],"openrpc":"1.3.2"})"), std::string::npos) << text;
}

// Methods are a list, not a map by name: two declarations of m give two entries in the order
// declared, the second one being the one with a parameter. The size is asserted first because
// indexing a const array past its end is undefined.
TEST(BuildOpenrpcDocument, RepeatedMethodNamesAreAllListed) {
  const json document = document_of("service S { m() m(a: u8) }\n");
  ASSERT_EQ(document["methods"].size(), 2u);
  EXPECT_EQ(document["methods"][1]["params"].size(), 1u);
}

// The schema mixes a doc comment, special types, a typed enumeration, an error type and two
// services, so that each separately built part has real content to compare. Callers that assemble
// a document of their own from the parts rely on this agreement.
TEST(BuildOpenrpcDocument, PiecesAgreeWithTheDocumentAndCallsAreRepeatable) {
  const auto schema = parse(
      "# doc\nT = { at: otime where: oaddress }\nE: u8 = 1 | 2\n"
      "service S { version: \"1\" m(t: T) -> [T] error: E }\nservice R { r() }\n");
  const auto first = generator::build_openrpc_document(schema);
  const auto second = generator::build_openrpc_document(schema);
  // Dereferencing an expected that holds an error is undefined, so both results are asserted
  // before use; the same goes for the methods and components below.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->dump(), second->dump());

  const auto methods = generator::build_openrpc_methods(schema);
  const auto components = generator::build_component_schemas(schema);
  ASSERT_TRUE(methods && components);
  EXPECT_EQ(*methods, (*first)["methods"]);
  EXPECT_EQ(*components, (*first)["components"]["schemas"]);
  // The info block comes back as a plain value, with no error case to check first.
  EXPECT_EQ(generator::build_openrpc_info(schema), (*first)["info"]);
}

// Each row becomes the definition of T, and the walk starts at that definition's type expression.
TEST(CollectSpecialTypes, WalksEveryKindButMapKeys) {
  struct Row {
    const char* type_text;
    std::set<std::string> expected;
  };
  // Position decides: in { otime: u8 } the special type is the map key and nothing is collected,
  // while in { str: oaddress } it is the value and counts. The quoted "otime" is a text literal,
  // not a type.
  const Row rows[] = {
      {"otime", {"otime"}},
      {"[ocur]", {"ocur"}},
      {"{ k: olocation }", {"olocation"}},
      {"{ str: oaddress }", {"oaddress"}},
      {"{ otime: u8 }", {}},
      {"(otime, ocur)", {"ocur", "otime"}},
      {"otime | Other", {"otime"}},
      {"\"otime\"", {}},
      {"sid | any | str", {}},
  };
  for (const auto& row : rows) {
    const auto schema = parse("T = " + std::string(row.type_text) + "\n");
    // A fresh set for each row, because the walk adds to the set it is given.
    std::set<std::string> names;
    generator::collect_special_types(schema.types.at("T").type_ref()->expr, names);
    EXPECT_EQ(names, row.expected) << row.type_text;
  }
  // A named reference spelled like a special type counts too (the parser
  // never makes one, but hand-built schemas can).
  std::set<std::string> names;
  // Both calls share one set: "ocur" is added and "Ocur" is not, so the match is case-sensitive.
  generator::collect_special_types(dravin::TypeExpr{dravin::TypeExpr::Named{"ocur"}}, names);
  generator::collect_special_types(dravin::TypeExpr{dravin::TypeExpr::Named{"Ocur"}}, names);
  EXPECT_EQ(names, std::set<std::string>{"ocur"});
}

}  // namespace
