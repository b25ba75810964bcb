/*
 * Builds the readable text of schema errors. A visitor picks one lambda by the kind held in the
 * variant, and that lambda formats the kind's details; the positioned form then puts line and
 * column in front of the result.
 */
#include <dravin/error.hpp>

#include <fmt/format.h>
#include <vorn_common/utf8.hpp>

namespace dravin {

namespace {
std::string utf8_text(char32_t c) {
  // The code point is encoded before formatting because fmt does not print a char32_t through a
  // char format string.
  std::string out;
  vorn_common::utf8::append(out, c);
  return out;
}

// Inherits from the given lambdas and merges their call operators into one overload set; without
// the using-declaration a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string schema_error_kind_display(const SchemaErrorKind& kind) {
  using K = SchemaErrorKind;
  // There is no catch-all lambda, so a new kind in the variant fails to compile until it gets its
  // text here. All branches must return the same type, hence the std::string around the fixed
  // texts.
  return std::visit(
      Overload{
          [](const K::UnexpectedCharacter& k) {
            return fmt::format("unexpected character '{}'", utf8_text(k.character));
          },
          [](const K::ExpectedFound& k) { return fmt::format("expected {}, found {}", k.expected, k.found); },
          [](const K::UnexpectedEndOfInput&) { return std::string("unexpected end of input"); },
          [](const K::InvalidLiteral& k) { return fmt::format("invalid literal: {}", k.text); },
          [](const K::UndefinedType& k) { return fmt::format("undefined type '{}'", k.name); },
          [](const K::DuplicateDefinition& k) { return fmt::format("duplicate definition of '{}'", k.name); },
          [](const K::EmptyUnion&) { return std::string("union type cannot be empty"); },
          [](const K::InvalidFieldName& k) { return fmt::format("invalid field name '{}'", k.name); },
          [](const K::InvalidTypeName& k) { return fmt::format("invalid type name '{}'", k.text); },
          [](const K::ConversionError& k) { return fmt::format("conversion error: {}", k.text); },
          [](const K::IoError& k) { return fmt::format("IO error: {}", k.text); },
      },
      kind.value);
}

std::string schema_error_display(const SchemaError& error) {
  return fmt::format("{}:{}: {}", error.line, error.column, schema_error_kind_display(error.kind));
}

}  // namespace dravin
