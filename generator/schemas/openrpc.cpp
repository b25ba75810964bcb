/*
 * Assembles an OpenRPC document from a parsed Dravin schema. Service methods become method
 * objects, type definitions become component schemas, and the built-in types found by walking the
 * whole schema are added to those components so that references to them resolve. Type conversion
 * itself is left to type_to_json_schema. build_openrpc_document joins the parts, and the first
 * conversion error ends the build, so a partial document is not returned.
 */
#include <generator/schemas/openrpc.hpp>

#include <generator/schemas/json_schema.hpp>
#include <vorn_common/utf8.hpp>

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace generator {

using nlohmann::json;

namespace {

// Leading and trailing Unicode white space removed.
std::string trim(std::string_view text) { return std::string(vorn_common::utf8::trim_white_space(text)); }

// OpenRPC states whether a parameter must be given, so the optional flag is inverted: a parameter
// marked optional gets "required": false.
tl::expected<json, GeneratorError> param_object(const dravin::Param& param) {
  auto schema = type_to_json_schema(param.type.expr);
  if (!schema) return tl::unexpected(std::move(schema.error()));
  json out = {{"name", param.name}, {"required", !param.optional}, {"schema", std::move(*schema)}};
  // Only the first comment is used, unlike for type definitions, where all comments are joined.
  if (!param.comments.empty()) out["description"] = trim(param.comments.front().text);
  return out;
}

tl::expected<json, GeneratorError> result_object(const dravin::Method& method) {
  // A method without a return type still gets a result object, described as JSON null, so clients
  // find the same shape for each method.
  if (!method.returns) {
    return json{{"name", "result"}, {"schema", {{"type", "null"}}}, {"description", "No return value"}};
  }
  auto schema = type_to_json_schema(method.returns->expr);
  if (!schema) return tl::unexpected(std::move(schema.error()));
  return json{{"name", "result"}, {"schema", std::move(*schema)}, {"description", "Method result"}};
}

// Builds parameters first, then the result, then the errors; the first type that fails to convert
// ends the method with that error.
tl::expected<json, GeneratorError> method_object(const dravin::Service& service, const dravin::Method& method) {
  json params = json::array();
  for (const auto& param : method.params) {
    auto object = param_object(param);
    if (!object) return tl::unexpected(std::move(object.error()));
    params.push_back(std::move(*object));
  }
  auto result = result_object(method);
  if (!result) return tl::unexpected(std::move(result.error()));

  // The service name is part of the method name, so equal method names in two services stay
  // distinct: service A with method get gives "A.get".
  json out = {{"name", service.name + "." + method.name},
              {"summary", method.name},
              {"params", std::move(params)},
              {"result", std::move(*result)}};
  if (!method.comments.empty()) out["description"] = trim(method.comments.front().text);

  // "errors" is left out both when no error type is declared and when it has no alternatives.
  if (method.error && !method.error->alternatives.empty()) {
    json errors = json::array();
    std::int64_t i = 0;
    for (const auto& alternative : method.error->alternatives) {
      auto schema = type_to_json_schema(alternative.expr);
      if (!schema) return tl::unexpected(std::move(schema.error()));
      // Codes count down by position: the first variant gets -32000, the second -32001, the third
      // -32002. Inserting or reordering alternatives therefore changes the codes and messages of
      // those after them. The variant's own schema sits under "error" inside the data object.
      errors.push_back(json{{"code", -32000 - i},
                            {"message", "Error variant " + std::to_string(i)},
                            {"data", {{"type", "object"}, {"properties", {{"error", std::move(*schema)}}}}}});
      ++i;
    }
    out["errors"] = std::move(errors);
  }
  return out;
}

// A definition written "Name: base = a | b | ...". Only text and integer
// alternatives can be enumeration values; the others are left out.
json typed_enum_schema(const std::string& name, const dravin::TypedEnum& typed) {
  json values = json::array();
  for (const auto& alternative : typed.alternatives) {
    const auto* literal = alternative.expr.get_if<dravin::TypeExpr::Literal>();
    if (!literal) continue;
    // At most one of these two tests succeeds. Boolean and float literals match neither, so 1 |
    // 2.5 | "a" leaves [1,"a"].
    if (const auto* text = std::get_if<std::string>(&literal->value)) values.push_back(*text);
    if (const auto* number = std::get_if<std::int64_t>(&literal->value)) values.push_back(*number);
  }
  json out = {{"enum", std::move(values)}, {"description", "Typed enum: " + name}};
  // "type" must be a JSON Schema type for the component to be a valid schema,
  // so the base is given by the JSON type of its values ("u32" -> "integer");
  // a base of any constrains nothing and gets no "type".
  const json base = primitive_json_schema(typed.base);
  if (const auto type = base.find("type"); type != base.end()) out["type"] = *type;
  return out;
}

// Gives a definition its component schema, then adds its comments as description and its name as
// title.
tl::expected<json, GeneratorError> definition_schema(const dravin::TypeDef& def) {
  json schema;
  if (const auto* ref = def.type_ref()) {
    auto converted = type_to_json_schema(ref->expr);
    if (!converted) return tl::unexpected(std::move(converted.error()));
    schema = std::move(*converted);
  } else {
    // A definition that is not a type reference is taken to be a typed enum; the pointer is
    // dereferenced on that assumption.
    schema = typed_enum_schema(def.name, *def.typed_enum());
  }
  // Setting a key on a json value that is neither object nor null throws, hence the check.
  if (schema.is_object()) {
    if (!def.comments.empty()) {
      std::string description;
      // Comments are trimmed one by one and joined with single spaces, so " first " and "second"
      // become "first second".
      for (std::size_t i = 0; i < def.comments.size(); ++i) {
        if (i > 0) description += ' ';
        description += trim(def.comments[i].text);
      }
      // Replaces a description the converter already set. A commented alias of otime loses the
      // built-in timestamp text, and a commented typed enum loses its "Typed enum: ..." line.
      schema["description"] = std::move(description);
    }
    schema["title"] = def.name;
  }
  return schema;
}

void collect_from(const dravin::TypeRef& ref, std::set<std::string>& names) { collect_special_types(ref.expr, names); }

// Visits definitions as well as parameters, return types and error alternatives, because a
// built-in type may appear in a method without any definition naming it. The set removes
// duplicates.
std::set<std::string> special_types_used(const dravin::Schema& schema) {
  std::set<std::string> names;
  for (const auto& [name, def] : schema.types) {
    if (const auto* ref = def.type_ref()) {
      collect_from(*ref, names);
    } else {
      for (const auto& alternative : def.typed_enum()->alternatives) collect_from(alternative, names);
    }
  }
  for (const auto& [name, service] : schema.services) {
    for (const auto& method : service.methods) {
      for (const auto& param : method.params) collect_from(param.type, names);
      if (method.returns) collect_from(*method.returns, names);
      if (method.error) {
        for (const auto& alternative : method.error->alternatives) collect_from(alternative, names);
      }
    }
  }
  // The oaddress component points at the olocation component.
  if (names.count("oaddress") != 0) names.insert("olocation");
  return names;
}

// These names must stay in step with special_type_component_schemas and with the switch in
// collect_special_types. A name missing here would leave a reference to it without a component.
bool is_special_name(std::string_view name) {
  return name == "ocur" || name == "otime" || name == "oaddress" || name == "olocation";
}

}  // namespace

// Adds to names and never clears it, so one set can gather results over many calls. Literals and
// other primitives add nothing.
void collect_special_types(const dravin::TypeExpr& expr, std::set<std::string>& names) {
  using E = dravin::TypeExpr;
  using P = dravin::PrimitiveType;
  std::visit(
      [&names](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, E::Primitive>) {
          switch (kind.type) {
            case P::Otime: names.insert("otime"); break;
            case P::Ocur: names.insert("ocur"); break;
            case P::Olocation: names.insert("olocation"); break;
            case P::Oaddress: names.insert("oaddress"); break;
            default: break;
          }
        } else if constexpr (std::is_same_v<K, E::Named>) {
          // Named types are not followed. Their definitions are visited separately by
          // special_types_used, which also keeps self-referencing types from recursing forever.
          if (is_special_name(kind.name)) names.insert(kind.name);
        } else if constexpr (std::is_same_v<K, E::Struct>) {
          for (const auto& field : kind.fields) collect_special_types(field.type.expr, names);
        } else if constexpr (std::is_same_v<K, E::List>) {
          collect_special_types(kind.element->expr, names);
        } else if constexpr (std::is_same_v<K, E::Map>) {
          // The key type is skipped, matching the converter, which leaves it out of the schema.
          collect_special_types(kind.value->expr, names);
        } else if constexpr (std::is_same_v<K, E::Tuple>) {
          for (const auto& element : kind.elements) collect_special_types(element.type.expr, names);
        } else if constexpr (std::is_same_v<K, E::Union>) {
          for (const auto& alternative : kind.alternatives) collect_special_types(alternative.expr, names);
        }
      },
      expr.value);
}

// Produces one flat list over all services, with the methods of a service kept together in their
// declared order.
tl::expected<json, GeneratorError> build_openrpc_methods(const dravin::Schema& schema) {
  try {
    json methods = json::array();
    for (const auto& [name, service] : schema.services) {
      for (const auto& method : service.methods) {
        auto object = method_object(service, method);
        if (!object) return tl::unexpected(std::move(object.error()));
        methods.push_back(std::move(*object));
      }
    }
    return methods;
  } catch (const std::exception& e) {
    return tl::unexpected(GeneratorError{e.what()});
  }
}

// Runs in two passes, and the order matters: user definitions go in first so that the second pass
// can see which built-in names are already taken.
tl::expected<json, GeneratorError> build_component_schemas(const dravin::Schema& schema) {
  try {
    json components = json::object();
    for (const auto& [name, def] : schema.types) {
      auto converted = definition_schema(def);
      if (!converted) return tl::unexpected(std::move(converted.error()));
      components[name] = std::move(*converted);
    }
    for (const auto& name : special_types_used(schema)) {
      if (components.contains(name)) continue;  // a definition of that name wins
      // A name without a component form gives nullopt and is skipped.
      if (auto special = special_type_component_schemas(name)) components[name] = std::move(*special);
    }
    return components;
  } catch (const std::exception& e) {
    return tl::unexpected(GeneratorError{e.what()});
  }
}

// Always yields a title, description and version, with fixed texts for a schema that has no
// services.
json build_openrpc_info(const dravin::Schema& schema) {
  if (schema.services.empty()) {
    return {{"title", "Dravin API"}, {"description", "API generated from Dravin definition"}, {"version", "1.0.0"}};
  }
  // Only the first service in iteration order describes the document; the title, description and
  // version of the others are not used.
  const auto& service = schema.services.begin()->second;
  return {{"title", service.name},
          {"description", service.description.value_or("RPC API")},
          {"version", service.version.value_or("1.0.0")}};
}

// Methods are built before components, so if both would fail, the method error is the one
// reported.
tl::expected<json, GeneratorError> build_openrpc_document(const dravin::Schema& schema) {
  auto methods = build_openrpc_methods(schema);
  if (!methods) return tl::unexpected(std::move(methods.error()));
  auto components = build_component_schemas(schema);
  if (!components) return tl::unexpected(std::move(components.error()));
  // The two builders turn their own exceptions into errors; this block covers the info section and
  // the final assembly.
  try {
    return json{{"openrpc", "1.3.2"},
                {"info", build_openrpc_info(schema)},
                {"methods", std::move(*methods)},
                {"components", {{"schemas", std::move(*components)}}}};
  } catch (const std::exception& e) {
    return tl::unexpected(GeneratorError{e.what()});
  }
}

}  // namespace generator
