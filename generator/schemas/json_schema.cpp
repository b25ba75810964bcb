/*
 * Turns Dravin type expressions into JSON Schema values. type_to_json_schema is the recursive
 * entry: it runs convert, which picks a branch by the kind of expression and calls back for nested
 * parts, while unions go through enum_json_schema and primitives through a fixed table. The first
 * error ends the conversion and is handed up through tl::expected. Four built-in types have two
 * forms, a short one written in place and a documented one from special_type_component_schemas
 * that references can point at.
 */
#include <generator/schemas/json_schema.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace generator {

using nlohmann::json;

std::string generator_error_display(const GeneratorError& error) {
  return "schema generation failed: " + error.message;
}

namespace {

// Checks only the shape of a timestamp, digit counts and separators. Impossible values such as
// month 99 still match.
constexpr const char* kTimePattern = R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)";
// Two decimals with an optional minus, then an unsigned whole number, with no spaces:
// "(51.5,-0.12,500)" matches, "(51.5, -0.12, 500)" does not. A digit must come before the point,
// so ".5" fails.
constexpr const char* kLocationPattern = R"(^\(-?\d+\.?\d*,-?\d+\.?\d*,\d+\)$)";
// Limits the characters only. The schema using it adds minLength and maxLength, because "+" sets
// no upper bound.
constexpr const char* kIdPattern = "^[0-9a-z]+$";
constexpr const char* kAssetPattern = "^[a-z0-9]+$";
constexpr const char* kCountryPattern = "^[a-z]{2}$";

// Must agree with the place where build_openrpc_document puts the components, or the references
// made here resolve to nothing.
constexpr const char* kRefPrefix = "#/components/schemas/";

// Both bounds are inclusive. They are signed 64-bit values, so the largest u64 cannot be passed
// and that type is built without this helper.
json integer_range(std::int64_t minimum, std::int64_t maximum) {
  return json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
}

json ocur_inline() {
  json asset = {{"type", "string"}, {"minLength", 1}, {"maxLength", 5}, {"pattern", kAssetPattern}};
  json amount = {{"type", "integer"}, {"minimum", 0}};
  // "prefixItems" describes positions but neither demands them nor forbids extra ones, so both
  // length bounds are needed to make this exactly a pair. The order, asset then amount, is relied
  // on by special_type_component_schemas, which indexes into it.
  return json{{"type", "array"},
              {"prefixItems", json::array({std::move(asset), std::move(amount)})},
              {"minItems", 2},
              {"maxItems", 2},
              {"description", "Currency amount as [asset, micro_units] tuple"}};
}

json country_schema() {
  return json{{"type", "string"}, {"minLength", 2}, {"maxLength", 2}, {"pattern", kCountryPattern}};
}

json oaddress_inline() {
  json string = {{"type", "string"}};
  json properties = {{"country", country_schema()},
                     {"region", string},
                     {"city", string},
                     {"postal_code", string},
                     {"street", string},
                     {"number", string},
                     {"unit", string},
                     {"location", {{"type", "string"}, {"pattern", kLocationPattern}}}};
  // json::array keeps "required" a list although it holds a single name. The other seven
  // properties may be left out.
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", json::array({"country"})}};
}

// Keeps the JSON type of the literal: text stays text, an integer stays an integer.
json literal_json(const dravin::Literal& literal) {
  return std::visit(
      [](const auto& value) -> json {
        using V = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<V, double>) {
          // JSON has no infinity or NaN. A float literal too large for a double arrives as
          // infinity and becomes null here.
          if (!std::isfinite(value)) return nullptr;
        }
        return value;
      },
      literal);
}

// Returns null when the type is not a literal. The pointer refers into ref and is valid only as
// long as ref lives.
const dravin::Literal* literal_of(const dravin::TypeRef& ref) {
  const auto* literal = ref.expr.get_if<dravin::TypeExpr::Literal>();
  return literal ? &literal->value : nullptr;
}

// True for an empty list as well, since nothing contradicts it; enum_json_schema depends on that
// for its empty case.
template <class T>
bool all_literals_of(const std::vector<dravin::TypeRef>& alternatives) {
  for (const auto& alternative : alternatives) {
    const auto* literal = literal_of(alternative);
    if (!literal || !std::holds_alternative<T>(*literal)) return false;
  }
  return true;
}

// For { a: u8 b?: str } both names land in "properties" and only "a" in "required". Required names
// keep their declared order because they sit in an array, while nlohmann::json sorts object keys.
tl::expected<json, GeneratorError> record_schema(const dravin::TypeExpr::Struct& record) {
  json properties = json::object();
  json required = json::array();
  for (const auto& field : record.fields) {
    auto schema = type_to_json_schema(field.type.expr);
    if (!schema) return tl::unexpected(std::move(schema.error()));
    // A repeated name overwrites the earlier schema, so { a: u8 a: str } ends with "a" as a
    // string.
    properties[field.name] = std::move(*schema);
    // Two fields may share a name; JSON Schema wants every required name once.
    if (!field.optional && std::find(required.begin(), required.end(), field.name) == required.end()) {
      required.push_back(field.name);
    }
  }
  json out = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when no field is mandatory, so an all-optional record has no "required" key.
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

tl::expected<json, GeneratorError> schemas_of(const std::vector<dravin::TypeRef>& refs) {
  json out = json::array();
  for (const auto& ref : refs) {
    auto schema = type_to_json_schema(ref.expr);
    if (!schema) return tl::unexpected(std::move(schema.error()));
    out.push_back(std::move(*schema));
  }
  return out;
}

// Nested types go back through type_to_json_schema rather than straight to convert, so an
// exception at any depth is already an error value when it gets here.
tl::expected<json, GeneratorError> convert(const dravin::TypeExpr& expr) {
  using E = dravin::TypeExpr;
  return std::visit(
      [](const auto& kind) -> tl::expected<json, GeneratorError> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, E::Primitive>) {
          return primitive_json_schema(kind.type);
        } else if constexpr (std::is_same_v<K, E::Named>) {
          // The name is not looked up. That lets a type refer to itself without endless recursion,
          // and an undefined name still yields a reference instead of an error.
          return json{{"$ref", kRefPrefix + kind.name}};
        } else if constexpr (std::is_same_v<K, E::Struct>) {
          return record_schema(kind);
        } else if constexpr (std::is_same_v<K, E::List>) {
          // map wraps the element schema only on success; an error passes through unchanged.
          return type_to_json_schema(kind.element->expr).map([](json items) {
            return json{{"type", "array"}, {"items", std::move(items)}};
          });
        } else if constexpr (std::is_same_v<K, E::Map>) {
          // Only the value type is converted. Keys of a JSON object are strings, so the key type
          // is dropped.
          return type_to_json_schema(kind.value->expr).map([](json value) {
            return json{{"type", "object"}, {"additionalProperties", std::move(value)}};
          });
        } else if constexpr (std::is_same_v<K, E::Tuple>) {
          json items = json::array();
          // Tuple elements are identified by position, so their names do not appear in the result.
          for (const auto& element : kind.elements) {
            auto schema = type_to_json_schema(element.type.expr);
            if (!schema) return tl::unexpected(std::move(schema.error()));
            items.push_back(std::move(*schema));
          }
          const auto n = static_cast<std::uint64_t>(kind.elements.size());
          json out = {{"type", "array"}, {"minItems", n}, {"maxItems", n}};
          // JSON Schema forbids an empty "prefixItems"; the length bounds alone
          // already say "no items".
          if (n > 0) out["prefixItems"] = std::move(items);
          return out;
        } else if constexpr (std::is_same_v<K, E::Union>) {
          return enum_json_schema(kind.alternatives);
        } else {
          // A new kind of expression without its own branch stops compilation here instead of
          // being treated as a literal.
          static_assert(std::is_same_v<K, E::Literal>);
          return json{{"const", literal_json(kind.value)}};
        }
      },
      expr.value);
}

}  // namespace

tl::expected<json, GeneratorError> type_to_json_schema(const dravin::TypeExpr& expr) {
  try {
    return convert(expr);
  } catch (const std::exception& e) {
    return tl::unexpected(GeneratorError{e.what()});
  }
}

// Chooses between a compact "enum" and a general "oneOf". 1 | 2 | 3 gives an integer enum, while 1
// | "a" gives two "const" schemas under "oneOf".
tl::expected<json, GeneratorError> enum_json_schema(const std::vector<dravin::TypeRef>& alternatives) {
  try {
    // The alternatives must all be text or all be integers, because one "type" covers the whole
    // enum. A single float, as in 1 | 2.5, sends the union to "oneOf".
    if (all_literals_of<std::string>(alternatives) || all_literals_of<std::int64_t>(alternatives)) {
      // An empty list passes both checks, so it is labelled "string".
      const bool text = all_literals_of<std::string>(alternatives);
      json values = json::array();
      // The dereference relies on the check above having found a literal in every alternative.
      for (const auto& alternative : alternatives) values.push_back(literal_json(*literal_of(alternative)));
      return json{{"type", text ? "string" : "integer"}, {"enum", std::move(values)}};
    }
    return schemas_of(alternatives).map([](json one_of) { return json{{"oneOf", std::move(one_of)}}; });
  } catch (const std::exception& e) {
    return tl::unexpected(GeneratorError{e.what()});
  }
}

json primitive_json_schema(dravin::PrimitiveType type) {
  using P = dravin::PrimitiveType;
  switch (type) {
    case P::Bool: return {{"type", "boolean"}};
    case P::U8: return integer_range(0, 255);
    case P::U16: return integer_range(0, 65535);
    case P::U32: return integer_range(0, 4294967295);
    // Has no "maximum": the upper limit of u64 is beyond what integer_range can take.
    case P::U64: return {{"type", "integer"}, {"minimum", 0}};
    case P::I8: return integer_range(-128, 127);
    case P::I16: return integer_range(-32768, 32767);
    case P::I32: return integer_range(-2147483648LL, 2147483647);
    case P::I64: return {{"type", "integer"}};
    case P::F32:
    case P::F64: return {{"type", "number"}};
    case P::Str: return {{"type", "string"}};
    case P::Sid: return {{"type", "string"}, {"minLength", 4}, {"maxLength", 6}, {"pattern", kIdPattern}};
    case P::Any: return json::object();
    case P::Otime:
      return {{"type", "string"},
              {"pattern", kTimePattern},
              {"description", "UTC timestamp in format YYYY-MM-DD HH:MM:SS"}};
    case P::Olocation:
      return {{"type", "string"},
              {"pattern", kLocationPattern},
              {"description", "Geographic location as (latitude,longitude,radius_meters)"}};
    case P::Ocur: return ocur_inline();
    case P::Oaddress: return oaddress_inline();
  }
  // Reached only by a value outside the enumerators above; the empty schema accepts anything.
  return json::object();
}

// Matches the exact lower-case name and returns nullopt for anything else.
std::optional<json> special_type_component_schemas(std::string_view name) {
  if (name == "ocur") {
    // Starts from the inline form so that bounds and patterns cannot drift apart between the two.
    json schema = ocur_inline();
    schema["prefixItems"][0]["description"] = "Asset code (lowercase, e.g., usd, eur, btc)";
    schema["prefixItems"][1]["description"] = "Amount in micro-units (1 unit = 1,000,000 micro-units)";
    // The inner json::array calls are needed: plain braces around pairs that begin with text would
    // be read as an object with keys "usd" and "eur". At 1,000,000 micro-units per unit the
    // examples mean 1.25 usd and 10 eur.
    schema["examples"] = json::array({json::array({"usd", 1250000}), json::array({"eur", 10000000})});
    return schema;
  }
  if (name == "otime") {
    return json{{"type", "string"},
                {"pattern", kTimePattern},
                {"description", "UTC timestamp in format YYYY-MM-DD HH:MM:SS (internally u32 epoch seconds)"},
                {"examples", json::array({"2025-01-01 00:00:00", "2038-01-19 03:14:07"})}};
  }
  if (name == "olocation") {
    json schema = primitive_json_schema(dravin::PrimitiveType::Olocation);
    schema["examples"] = json::array({"(47.376887,8.541694,1000)", "(51.507351,-0.127758,500)"});
    return schema;
  }
  if (name == "oaddress") {
    auto text = [](const char* description) { return json{{"type", "string"}, {"description", description}}; };
    json country = country_schema();
    country["description"] = "ISO 3166-1 alpha-2 country code (lowercase)";
    // Unlike the inline form, "location" is a reference here, so whoever emits this component must
    // also emit olocation.
    json properties = {{"country", std::move(country)},
                       {"region", text("First-level administrative division (state, canton, province)")},
                       {"city", text("Municipality or settlement name")},
                       {"postal_code", text("Postal/ZIP code")},
                       {"street", text("Street or road name")},
                       {"number", text("Building or plot identifier")},
                       {"unit", text("Sub-location (apartment, suite, floor)")},
                       {"location", {{"$ref", std::string(kRefPrefix) + "olocation"}}}};
    return json{{"type", "object"},
                {"description", "Planet-scale civic address"},
                {"properties", std::move(properties)},
                {"required", json::array({"country"})}};
  }
  return std::nullopt;
}

}  // namespace generator
