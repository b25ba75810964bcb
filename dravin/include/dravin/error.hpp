// The error of the schema tokenizer and parser: what went wrong (a kind with
// its details) and the line and column where it arose. Columns count Unicode
// scalar values, not bytes; both count from 1.
//
// Pure values; the display functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace dravin {

// The details of each kind of SchemaError, named through
// SchemaErrorKind::UnexpectedCharacter etc. (kept at namespace scope so that
// their default member initialisers work before SchemaErrorKind is complete).
namespace schema_error_kind {
struct UnexpectedCharacter {
  char32_t character = 0;
  friend bool operator==(const UnexpectedCharacter&, const UnexpectedCharacter&) = default;
};
struct ExpectedFound {
  std::string expected;
  std::string found;
  friend bool operator==(const ExpectedFound&, const ExpectedFound&) = default;
};
struct UnexpectedEndOfInput {
  friend bool operator==(const UnexpectedEndOfInput&, const UnexpectedEndOfInput&) = default;
};
struct InvalidLiteral {
  std::string text;
  friend bool operator==(const InvalidLiteral&, const InvalidLiteral&) = default;
};
struct UndefinedType {
  std::string name;
  friend bool operator==(const UndefinedType&, const UndefinedType&) = default;
};
struct DuplicateDefinition {
  std::string name;
  friend bool operator==(const DuplicateDefinition&, const DuplicateDefinition&) = default;
};
struct EmptyUnion {
  friend bool operator==(const EmptyUnion&, const EmptyUnion&) = default;
};
struct InvalidFieldName {
  std::string name;
  friend bool operator==(const InvalidFieldName&, const InvalidFieldName&) = default;
};
struct InvalidTypeName {
  std::string text;
  friend bool operator==(const InvalidTypeName&, const InvalidTypeName&) = default;
};
struct ConversionError {
  std::string text;
  friend bool operator==(const ConversionError&, const ConversionError&) = default;
};
struct IoError {
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace schema_error_kind

// The eleven kinds, in their fixed order (`number()` is the kind's number).
// Only the tokenizer's and parser's kinds are raised by this library
// (UnexpectedCharacter, InvalidLiteral, ExpectedFound, DuplicateDefinition,
// InvalidTypeName); the others exist for their texts.
struct SchemaErrorKind {
  using UnexpectedCharacter = schema_error_kind::UnexpectedCharacter;
  using ExpectedFound = schema_error_kind::ExpectedFound;
  using UnexpectedEndOfInput = schema_error_kind::UnexpectedEndOfInput;
  using InvalidLiteral = schema_error_kind::InvalidLiteral;
  using UndefinedType = schema_error_kind::UndefinedType;
  using DuplicateDefinition = schema_error_kind::DuplicateDefinition;
  using EmptyUnion = schema_error_kind::EmptyUnion;
  using InvalidFieldName = schema_error_kind::InvalidFieldName;
  using InvalidTypeName = schema_error_kind::InvalidTypeName;
  using ConversionError = schema_error_kind::ConversionError;
  using IoError = schema_error_kind::IoError;

  std::variant<UnexpectedCharacter, ExpectedFound, UnexpectedEndOfInput, InvalidLiteral, UndefinedType,
               DuplicateDefinition, EmptyUnion, InvalidFieldName, InvalidTypeName, ConversionError, IoError>
      value;

  [[nodiscard]] std::size_t number() const noexcept { return value.index(); }

  friend bool operator==(const SchemaErrorKind&, const SchemaErrorKind&) = default;
};

struct SchemaError {
  SchemaErrorKind kind;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  friend bool operator==(const SchemaError&, const SchemaError&) = default;
};

// The kind's text, e.g. "expected '=', found identifier" or
// "unexpected character '%'" (the character in UTF-8).
[[nodiscard]] std::string schema_error_kind_display(const SchemaErrorKind& kind);

// "<line>:<column>: <kind's text>", e.g. "3:17: unexpected character '%'".
[[nodiscard]] std::string schema_error_display(const SchemaError& error);

}  // namespace dravin
