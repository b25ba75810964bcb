#include <dravin/error.hpp>

#include <fmt/format.h>

namespace dravin {

namespace {
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string schema_error_kind_display(const SchemaErrorKind& kind) {
  using K = SchemaErrorKind;
  return std::visit(
      Overload{
          [](const K::UnexpectedCharacter& k) { return fmt::format("unexpected character '{}'", utf8(k.character)); },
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
