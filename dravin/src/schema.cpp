#include <dravin/schema.hpp>

#include <array>

namespace dravin {

namespace {
constexpr std::array<std::string_view, 18> kPrimitiveNames = {
    "bool", "u8",  "u16", "u32",   "u64",  "i8",        "i16",      "i32", "i64",
    "f32",  "f64", "str", "otime", "ocur", "olocation", "oaddress", "sid", "any",
};
}  // namespace

std::optional<PrimitiveType> primitive_type_from_name(std::string_view name) noexcept {
  // Every identifier of a schema passes through here, so only the names
  // sharing the first letter are compared.
  if (name.size() < 2 || name.size() > 9) return std::nullopt;
  auto among = [&](std::size_t first, std::size_t last) -> std::optional<PrimitiveType> {
    for (std::size_t i = first; i < last; ++i) {
      if (kPrimitiveNames[i] == name) return static_cast<PrimitiveType>(i);
    }
    return std::nullopt;
  };
  switch (name.front()) {
    case 'b': return among(0, 1);
    case 'u': return among(1, 5);
    case 'i': return among(5, 9);
    case 'f': return among(9, 11);
    case 's': return name.size() == 3 && name[1] == 'i' ? among(16, 17) : among(11, 12);
    case 'o': return among(12, 16);
    case 'a': return among(17, 18);
    default: return std::nullopt;
  }
}

std::string_view primitive_type_name(PrimitiveType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  return i < kPrimitiveNames.size() ? kPrimitiveNames[i] : std::string_view{};
}

// The kinds that hold vectors of types incomplete inside TypeExpr compare
// here, where every type is complete.
namespace type_expr {
bool operator==(const Struct& a, const Struct& b) {
  return a.fields == b.fields && a.comments == b.comments && a.root_object == b.root_object;
}
bool operator==(const List& a, const List& b) { return a.element == b.element; }
bool operator==(const Map& a, const Map& b) { return a.key == b.key && a.value == b.value; }
bool operator==(const Tuple& a, const Tuple& b) { return a.elements == b.elements; }
bool operator==(const Union& a, const Union& b) { return a.alternatives == b.alternatives && a.comments == b.comments; }
}  // namespace type_expr

bool operator==(const TypeExpr& a, const TypeExpr& b) { return a.value == b.value; }

}  // namespace dravin
