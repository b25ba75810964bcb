// The parsed form of a schema text: the record types, enumerations and
// services a domain declares, with the comments that document them.
//
// Values only: every type here is a plain, deep-copyable value with no
// invariants beyond those the parser establishes, so a `Schema` may be copied,
// compared and read from several threads at once (no member mutates on read).
// Types and services are keyed by name in ascending bytewise order (std::map
// over std::string compares as unsigned char), which is the order every
// reader of the model iterates them in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dravin {

// The eighteen built-in types; the numbering is the value and is stable.
enum class PrimitiveType : std::uint8_t {
  Bool = 0,
  U8 = 1,
  U16 = 2,
  U32 = 3,
  U64 = 4,
  I8 = 5,
  I16 = 6,
  I32 = 7,
  I64 = 8,
  F32 = 9,
  F64 = 10,
  Str = 11,
  Otime = 12,
  Ocur = 13,
  Olocation = 14,
  Oaddress = 15,
  Sid = 16,
  Any = 17,
};

// Exact, case-sensitive spelling ("u32", "str", "otime", ...); any other
// name gives none.
[[nodiscard]] std::optional<PrimitiveType> primitive_type_from_name(std::string_view name) noexcept;
// The schema-language spelling of a primitive, the inverse of the above.
[[nodiscard]] std::string_view primitive_type_name(PrimitiveType type) noexcept;

// Owning, deep-copying pointer that is never null. Lets the recursive parts
// of a type expression hold their children by value semantics while the
// child type is still incomplete at the point of declaration.
template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : std::make_unique<T>()) {}
  Box(Box&& other) noexcept : ptr_(std::move(other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : std::make_unique<T>();
    return *this;
  }
  // A moved-from Box is empty: it may be assigned to, copied (the copy
  // holds a default T) or destroyed, not dereferenced.
  Box& operator=(Box&& other) noexcept {
    ptr_ = std::move(other.ptr_);
    return *this;
  }
  ~Box() = default;

  [[nodiscard]] T& operator*() noexcept { return *ptr_; }
  [[nodiscard]] const T& operator*() const noexcept { return *ptr_; }
  [[nodiscard]] T* operator->() noexcept { return ptr_.get(); }
  [[nodiscard]] const T* operator->() const noexcept { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

// A comment attached to an element: the comment's text without "#", trimmed.
// trailing is true when it stood on the same line as the last token of the
// element it belongs to, false when it preceded the element.
struct Comment {
  std::string text;
  bool trailing = false;

  friend bool operator==(const Comment&, const Comment&) = default;
};

// A literal value: text, signed 64-bit integer, 64-bit float or boolean.
using Literal = std::variant<std::string, std::int64_t, double, bool>;

struct TypeRef;
struct Field;
struct TupleElement;

// The kinds of a type expression. They live at namespace scope (and are
// named through TypeExpr::Primitive etc.) because nested classes with
// default member initialisers are not default-constructible before the
// enclosing class is complete.
namespace type_expr {
struct Primitive {
  PrimitiveType type = PrimitiveType::Bool;
  friend bool operator==(const Primitive&, const Primitive&) = default;
};
// A reference by name; never resolved against the definitions.
struct Named {
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
// Inline record. comments stay empty; root_object only means something for
// the body of a definition (see the root-object rule in parser.hpp).
struct Struct {
  std::vector<Field> fields;
  std::vector<Comment> comments;
  bool root_object = false;
  friend bool operator==(const Struct&, const Struct&);
};
struct List {
  Box<TypeRef> element;
  friend bool operator==(const List&, const List&);
};
// key is always a primitive with no comments.
struct Map {
  Box<TypeRef> key;
  Box<TypeRef> value;
  friend bool operator==(const Map&, const Map&);
};
struct Tuple {
  std::vector<TupleElement> elements;  // possibly empty
  friend bool operator==(const Tuple&, const Tuple&);
};
// Two or more alternatives; comments stay empty.
struct Union {
  std::vector<TypeRef> alternatives;
  std::vector<Comment> comments;
  friend bool operator==(const Union&, const Union&);
};
struct Literal {
  dravin::Literal value;
  friend bool operator==(const Literal&, const Literal&) = default;
};
}  // namespace type_expr

// One type expression. `value` holds exactly one of the kinds.
struct TypeExpr {
  using Primitive = type_expr::Primitive;
  using Named = type_expr::Named;
  using Struct = type_expr::Struct;
  using List = type_expr::List;
  using Map = type_expr::Map;
  using Tuple = type_expr::Tuple;
  using Union = type_expr::Union;
  using Literal = type_expr::Literal;

  std::variant<Primitive, Named, Struct, List, Map, Tuple, Union, Literal> value;

  template <class K>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<K>(value);
  }
  template <class K>
  [[nodiscard]] const K* get_if() const noexcept {
    return std::get_if<K>(&value);
  }
  template <class K>
  [[nodiscard]] K* get_if() noexcept {
    return std::get_if<K>(&value);
  }

  friend bool operator==(const TypeExpr&, const TypeExpr&);
};

// A type expression with the comments pending where it began.
struct TypeRef {
  std::vector<Comment> comments;
  TypeExpr expr;

  friend bool operator==(const TypeRef&, const TypeRef&) = default;
};

// A field of an inline record. default_value is the literal written after
// "=" (the word `default` is reserved in C++).
struct Field {
  std::string name;
  TypeRef type;
  std::vector<Comment> comments;
  std::optional<Literal> default_value;
  bool optional = false;
  bool indexed = false;

  friend bool operator==(const Field&, const Field&) = default;
};

struct TupleElement {
  TypeRef type;
  std::vector<Comment> comments;
  std::optional<std::string> name;

  friend bool operator==(const TupleElement&, const TupleElement&) = default;
};

// Body of a definition that names a base primitive before its alternatives.
struct TypedEnum {
  PrimitiveType base = PrimitiveType::Bool;
  std::vector<TypeRef> alternatives;  // at least one, source order
  std::vector<Comment> comments;

  friend bool operator==(const TypedEnum&, const TypedEnum&) = default;
};

struct TypeDef {
  std::string name;
  std::vector<Comment> comments;
  std::variant<TypeRef, TypedEnum> body;

  [[nodiscard]] const TypeRef* type_ref() const noexcept { return std::get_if<TypeRef>(&body); }
  [[nodiscard]] const TypedEnum* typed_enum() const noexcept { return std::get_if<TypedEnum>(&body); }

  friend bool operator==(const TypeDef&, const TypeDef&) = default;
};

struct Param {
  std::string name;
  TypeRef type;
  std::vector<Comment> comments;
  bool optional = false;

  friend bool operator==(const Param&, const Param&) = default;
};

// A method's error clause.
struct MethodError {
  std::vector<TypeRef> alternatives;  // at least one
  std::vector<Comment> comments;

  friend bool operator==(const MethodError&, const MethodError&) = default;
};

struct Method {
  std::string name;
  std::vector<Param> params;
  std::vector<Comment> comments;
  std::optional<TypeRef> returns;
  std::optional<MethodError> error;

  friend bool operator==(const Method&, const Method&) = default;
};

struct Service {
  std::string name;
  std::vector<Method> methods;  // source order; names may repeat
  std::vector<Comment> comments;
  std::optional<std::string> version;
  std::optional<std::string> description;

  friend bool operator==(const Service&, const Service&) = default;
};

struct Schema {
  std::optional<std::string> header;  // present only when not empty
  std::map<std::string, TypeDef> types;
  std::map<std::string, Service> services;
  std::vector<Comment> comments;  // left over at the end of the text

  friend bool operator==(const Schema&, const Schema&) = default;
};

}  // namespace dravin
