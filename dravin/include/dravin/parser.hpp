// The entry to the schema language: a schema text to its parsed `Schema`.
//
// A schema text is a sequence of type definitions (`Name = type`), typed
// enumerations (`Name: base = alt | alt`) and service blocks
// (`service Name { version: "..." description: "..." method(p: T) -> R
// error: E }`), with no separators between items, fields or members.
//
// Comments document what follows them: each comment waits until the next
// element begins (definition, service, method, parameter, field, tuple
// element, type expression, union, alternatives) and becomes its leading
// comment. Only three places take a comment standing on the same line as
// their last token as a trailing comment: a type definition (not a typed
// enumeration), a record field and a service's closing brace. Comments left
// at the end of the text become Schema::comments.
//
// The body of a definition that is an inline record is a root object when a
// comment of the definition contains "[rootobject]" or a field is named
// exactly "sid". `{ key: value }` with a primitive key and nothing more is a
// map, so `{sid: str}` alone is a map, not a record.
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

// The parser proper, over a token list; the result has no header. A list
// that does not end with an end-of-input token is read as if one followed
// its last token.
[[nodiscard]] tl::expected<Schema, SchemaError> parse_schema_tokens(const std::vector<Token>& tokens);

}  // namespace dravin
