// Writes the rpc.discover reply document of one schema, the way the object
// server assembles it for the context "root": the generated methods, the
// components they refer to, the server's info block and the OpenRPC version.
// The validation test reads what it writes.
//
//   generator_discover_document OUTPUT [SCHEMA_FILE]
//
// Without SCHEMA_FILE the compute service's built-in schema is used. Exits 1
// with a message on standard error when the schema does not parse or a file
// cannot be read or written.
#include <generator/schemas/openrpc.hpp>

#include <dravin/parser.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: " << argv[0] << " OUTPUT [SCHEMA_FILE]\n";
    return 2;
  }
  std::string text(vorn_compute_server::cloud::compute_schema_text());
  if (argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[2] << "\n";
      return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }

  const auto schema = dravin::parse_schema_text(text);
  if (!schema) {
    std::cerr << "schema does not parse: " << dravin::schema_error_display(schema.error()) << "\n";
    return 1;
  }
  const auto methods = generator::build_openrpc_methods(*schema);
  const auto components = generator::build_component_schemas(*schema);
  if (!methods || !components) {
    std::cerr << generator::generator_error_display(methods ? components.error() : methods.error()) << "\n";
    return 1;
  }

  const nlohmann::json document = {{"openrpc", "1.3.2"},
                                   {"info", {{"title", "Vorn WEXO \u2014 root"}, {"version", "0.1.0"}}},
                                   {"methods", *methods},
                                   {"components", {{"schemas", *components}}}};
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << document.dump(2) << "\n";
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
