// Strict, positioned reading of records from a JSON document: the field-table
// reader (field_table.hpp) over the `Node` tree of the positioned JSON reader
// (json_reader.hpp), with the serde-style rules the stored JSON records of
// the code base share:
// - a record is an object (members in any order, unknown members skipped, a
//   repeated member "duplicate field `x`", the first missing required member
//   in table order "missing field `x`"), or an array of the members' values
//   in table order: fewer than the required ones "invalid length <n>,
//   expected struct <Name> with <N> elements", more than the table holds
//   "invalid length <n>, expected fewer elements in array";
// - any other value "invalid type: <found>, expected struct <Name>";
// - integers are JSON integers in the field's range ("invalid value: integer
//   `-1`, expected u32"; a float "invalid type: floating point `2.0`, ...");
// - an enumeration is its text, or an object with exactly that text as its
//   one member and null as its value; an unknown text "unknown variant `x`,
//   expected ...", neither a string nor an object "expected value".
// - null is an absent value only where the reader says so (`read_optional`).
//
// Errors are positioned: a scalar's error sits after the scalar, a list's or
// map's type error at its first byte, a missing member after the object's
// closing brace; `read_document` turns the first error into a `JsonError`
// "<text> at line <l> column <c>".
//
// A field reader gets an `In` (the node and the read's context) and reports a
// failure through `fail_at`, which records where it happened.
//
// Pure functions; thread-safe.
#pragma once

#include "vorn_common/field_table.hpp"
#include "vorn_common/json_reader.hpp"

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common::json {

struct ReadContext {
  std::optional<std::size_t> where;  // byte index of the first failure
};

struct In {
  const Node* node = nullptr;
  ReadContext* ctx = nullptr;
};

using ReadResult = tl::expected<void, std::string>;

// Fails with `message` at `index` (the first recorded place wins).
[[nodiscard]] ReadResult fail_at(const In& in, std::size_t index, std::string message);
// Fails with a type error for the value of `in` (after a scalar, at the first byte of a list or map).
[[nodiscard]] ReadResult fail_type(const In& in, std::string_view expected);

[[nodiscard]] ReadResult read_string(std::string& out, const In& in);
[[nodiscard]] ReadResult read_bool(bool& out, const In& in);
[[nodiscard]] ReadResult read_string_list(std::vector<std::string>& out, const In& in);
// Integers in [min, max]; `type_name` is "u16", "u32", "u64", "i32", ...
[[nodiscard]] ReadResult read_integer(std::int64_t min, std::uint64_t max, std::string_view type_name, const In& in,
                                      std::int64_t& signed_out, std::uint64_t& unsigned_out);

template <class T>
[[nodiscard]] ReadResult read_int(T& out, const In& in, std::string_view type_name) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  auto r = read_integer(static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()), type_name, in, s, u);
  if (!r) return r;
  out = std::numeric_limits<T>::is_signed ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

// null (and, through the field table, a missing member) leave `out` empty;
// any other value goes to `read` on a fresh value.
template <class T, class Read>
[[nodiscard]] ReadResult read_optional(std::optional<T>& out, const In& in, Read&& read) {
  if (in.node->is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(value, in); !r) return r;
  out = std::move(value);
  return {};
}

// A list whose every element goes to `read`.
template <class T, class Read>
[[nodiscard]] ReadResult read_list(std::vector<T>& out, const In& in, Read&& read) {
  if (!in.node->is_array()) return fail_type(in, "a sequence");
  out.clear();
  out.reserve(in.node->elements.size());
  for (const Node& element : in.node->elements) {
    T value{};
    if (auto r = read(value, In{&element, in.ctx}); !r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

// Index into `texts` of the enumeration value `in` holds.
[[nodiscard]] ReadResult read_enum_index(std::size_t& out, const In& in, std::span<const std::string_view> texts);

template <class E, std::size_t N>
[[nodiscard]] ReadResult read_enum(E& out, const In& in, const std::array<std::string_view, N>& texts) {
  std::size_t index = 0;
  if (auto r = read_enum_index(index, in, texts); !r) return r;
  out = static_cast<E>(index);
  return {};
}

template <class R>
using Field = strict::Field<R, In>;

namespace detail {
// The members of an object node as the field table walks them.
struct MemberView {
  std::string_view first;
  In second;
};
ReadResult finish_fields(const In& in, tl::expected<void, strict::FieldError> r);
}  // namespace detail

// A record: an object, or the array of its members' values in table order.
// `required_elements` is the number of leading table entries an array must
// hold (the position of the last required field plus one).
template <class R, std::size_t N>
[[nodiscard]] ReadResult read_record(R& out, const In& in, const std::array<Field<R>, N>& fields,
                                     std::string_view struct_name, std::size_t required_elements) {
  const Node& node = *in.node;
  if (node.is_object()) {
    std::vector<detail::MemberView> members;
    members.reserve(node.members.size());
    for (const auto& [key, value] : node.members) members.push_back({key, In{&value, in.ctx}});
    return detail::finish_fields(in, strict::read_fields(std::span<const Field<R>>(fields), members, out));
  }
  if (node.is_array()) {
    const std::size_t n = node.elements.size();
    if (n < required_elements) {
      return fail_at(in, node.end,
                     strict::invalid_length(n, fmt::format("struct {} with {} elements", struct_name, N)));
    }
    if (n > N) return fail_at(in, node.end, strict::invalid_length(n, "fewer elements in array"));
    for (std::size_t i = 0; i < n; ++i) {
      if (auto r = fields[i].read(out, In{&node.elements[i], in.ctx}); !r) return r;
    }
    return {};
  }
  return fail_type(in, fmt::format("struct {}", struct_name));
}

// Parses `text` and reads its top-level value with `read`; the first error
// with its position.
template <class R, class Read>
[[nodiscard]] tl::expected<R, JsonError> read_document(std::string_view text, Read&& read) {
  auto doc = parse_document(text);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  ReadContext ctx;
  R out{};
  if (auto r = read(out, In{&*doc, &ctx}); !r) {
    return tl::make_unexpected(error_at(text, ctx.where.value_or(doc->end), std::move(r.error())));
  }
  return out;
}

}  // namespace vorn_common::json
