// OpenRPC 1.3.2 documents from a parsed schema (dravin/schema.hpp).
//
// build_openrpc_document gives
//   {"components":{"schemas":{...}},"info":{...},"methods":[...],"openrpc":"1.3.2"}
// with objects serialized in ascending bytewise key order:
//   methods     one object per method: services in name order, methods in
//               declaration order, named "<service>.<method>" with "summary"
//               the method name, "params", "result", the first doc comment as
//               "description" and, for an error clause, "errors" with codes
//               -32000, -32001, ... and messages "Error variant <i>"
//   components  build_component_schemas
//   info        the first service's name, description ("RPC API") and version
//               ("1.0.0"); with no service "Dravin API", "API generated from
//               Dravin definition", "1.0.0"
//
// rpc.discover merges the "methods" of several domains into one reply and
// must send the "components.schemas" of those domains as well: every "$ref"
// in the methods points into them. Named references are not checked: a
// reference to a type that the schema defines nowhere stays dangling.
//
// Errors: GeneratorError only if a conversion fails, which none does today;
// the build then stops and returns it instead of a document.
//
// Pure functions with no shared state; thread-safe. Two calls with the same
// schema give identical documents.
#pragma once

#include <generator/error.hpp>

#include <dravin/schema.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <set>
#include <string>

namespace generator {

// The whole document of one schema.
[[nodiscard]] tl::expected<nlohmann::json, GeneratorError> build_openrpc_document(const dravin::Schema& schema);

// The document's "methods" array alone.
[[nodiscard]] tl::expected<nlohmann::json, GeneratorError> build_openrpc_methods(const dravin::Schema& schema);

// The document's "components.schemas" object alone: one entry per type
// definition (its schema with "title" the type name and "description" its doc
// comments joined by one space), and the component form of every special type
// the schema uses (oaddress bringing olocation along) unless a definition of
// that name exists. An empty object for a schema without either.
[[nodiscard]] tl::expected<nlohmann::json, GeneratorError> build_component_schemas(const dravin::Schema& schema);

// The document's "info" object alone.
[[nodiscard]] nlohmann::json build_openrpc_info(const dravin::Schema& schema);

// Adds to names the special types ("otime", "ocur", "olocation", "oaddress")
// that the expression uses, as primitives or as named references spelled
// exactly so. Map keys are not walked.
void collect_special_types(const dravin::TypeExpr& expr, std::set<std::string>& names);

}  // namespace generator
