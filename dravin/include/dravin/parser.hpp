// The entry to the schema language: a schema text to its parsed `Schema`.
//
// parse_schema_text: when the text holds the start marker "# ===SCHEMA===",
// the text before it (trailing white space removed) becomes the header and
// tokenizing starts on the line after the marker, so positions count from
// there; then the text is tokenized and parsed. Lexical errors come first.
//
// Errors: the first SchemaError of the tokenizer (see lexer.hpp) or of the
// parser: ExpectedFound ("expected <x>, found <y>"), DuplicateDefinition for
// a type or service name defined twice, InvalidTypeName for a typed
// enumeration whose base is not a primitive, and ConversionError "type
// expression nested deeper than 128 levels" (the parser recurses once per
// level, and that bound keeps any text from exhausting the stack). No partial
// schema is returned.
//
// Pure functions with no shared state; calls may run side by side on any
// threads.
#pragma once

#include <dravin/error.hpp>
#include <dravin/lexer.hpp>
#include <dravin/schema.hpp>

#include <tl/expected.hpp>

#include <string_view>
#include <vector>

namespace dravin {

[[nodiscard]] tl::expected<Schema, SchemaError> parse_schema_text(std::string_view text);

// The parser proper, over a token list ending with end of input; the result
// has no header.
[[nodiscard]] tl::expected<Schema, SchemaError> parse_schema_tokens(const std::vector<Token>& tokens);

}  // namespace dravin
