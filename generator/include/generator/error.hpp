// The error of the schema-to-document generators.
//
// No conversion of a parsed schema fails today; the error exists so that a
// conversion that cannot complete (for instance because the JSON library
// threw) ends the build as a value instead of an exception, and a caller such
// as rpc.discover can skip the one schema it belongs to.
//
// Plain value; thread-safe.
#pragma once

#include <string>

namespace generator {

struct GeneratorError {
  std::string message;

  friend bool operator==(const GeneratorError&, const GeneratorError&) = default;
};

// "schema generation failed: <message>".
[[nodiscard]] std::string generator_error_display(const GeneratorError& error);

}  // namespace generator
