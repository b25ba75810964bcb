// JSON Schema values for the type expressions of the schema language
// (dravin/schema.hpp), the vocabulary of the OpenRPC document (openrpc.hpp).
//
// Every value is an nlohmann::json whose objects serialize their members in
// ascending bytewise key order; integers stay integers, so the bounds of u32
// and i32 are exact.
//
//   primitive       the fixed schema of the primitive (see primitive_json_schema)
//   named N         {"$ref": "#/components/schemas/N"}; N is not checked against
//                   the definitions
//   inline record   {"type":"object","properties":{...},"required":[...]};
//                   "required" lists the non-optional field names in
//                   declaration order, each once, and is left out when empty
//   list            {"type":"array","items":T(element)}
//   map             {"type":"object","additionalProperties":T(value)}; the key
//                   type leaves no trace
//   tuple of n      {"type":"array","prefixItems":[...],"minItems":n,"maxItems":n};
//                   no "prefixItems" for n = 0, where JSON Schema forbids it
//   union           enum_json_schema of its alternatives
//   literal         {"const": value}; a float that is not finite becomes null
//
// Errors: none of the kinds fails; the result type carries GeneratorError only
// so that an exception of the JSON library never leaves this component.
//
// Pure functions with no shared state; thread-safe. Recursion follows the
// nesting of the type expression, which the parser already bounds in practice.
#pragma once

#include <generator/error.hpp>

#include <dravin/schema.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace generator {

// The JSON Schema of one type expression (always an object).
[[nodiscard]] tl::expected<nlohmann::json, GeneratorError> type_to_json_schema(const dravin::TypeExpr& expr);

// The inline JSON Schema of a primitive (always an object; {} for any).
// otime, olocation, ocur and oaddress get their full inline forms, with
// patterns and descriptions.
[[nodiscard]] nlohmann::json primitive_json_schema(dravin::PrimitiveType type);

// A union's alternatives: {"type":"string","enum":[...]} when every
// alternative is a text literal, {"type":"integer","enum":[...]} when every
// one is an integer literal (values in source order), otherwise
// {"oneOf":[T(alternative)...]}.
[[nodiscard]] tl::expected<nlohmann::json, GeneratorError> enum_json_schema(
    const std::vector<dravin::TypeRef>& alternatives);

// The component form of a special type, with descriptions and examples, for
// the exact names "ocur", "otime", "oaddress" and "olocation"; nothing for any
// other name. The oaddress component refers to the olocation component for
// its "location" property, so whoever adds it must add olocation too.
[[nodiscard]] std::optional<nlohmann::json> special_type_component_schemas(std::string_view name);

}  // namespace generator
