// The one strict record reader of the code base: a table of fields drives the
// reading of a map-like document node (a TOML table, a JSON object) into a
// record, with the error texts clients know from serde-style readers:
//   "missing field `name`", "duplicate field `name`",
//   "invalid type: <found>, expected <expected>",
//   "invalid length <n>, expected <expected>",
//   "unknown variant `<v>`, expected one of `a`, `b`".
//
// Members are visited in document order. For each member whose name is in the
// table: a second occurrence fails with "duplicate field"; otherwise the
// field's reader runs and its error ends the read. Names not in the table are
// skipped. After the last member the required fields are checked in table
// order; the first one missing fails. Optional fields that are absent keep the
// value the record already holds (its default).
//
// Errors carry the index of the member they concern (none for "missing
// field"), so that a caller with a positioned document can add the position.
//
// Pure functions; thread-safe.
#pragma once

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common::strict {

[[nodiscard]] inline std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}
[[nodiscard]] inline std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}
[[nodiscard]] inline std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
[[nodiscard]] inline std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
[[nodiscard]] inline std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
[[nodiscard]] inline std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = fmt::format("unknown variant `{}`, expected ", variant);
  if (expected.empty()) return out + "nothing";
  if (expected.size() == 1) return out + fmt::format("`{}`", expected[0]);
  if (expected.size() == 2) return out + fmt::format("`{}` or `{}`", expected[0], expected[1]);
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

struct FieldError {
  std::string message;
  std::optional<std::size_t> member;  // index of the offending member; none for a missing field
};

template <class Record, class Node>
struct Field {
  std::string_view name;
  bool required;
  // Reads one member's value into the record; the error text on failure.
  tl::expected<void, std::string> (*read)(Record&, const Node&);
};

// `members` is any range of pairs whose `first` converts to std::string_view
// and whose `second` is a `Node`.
template <class Record, class Node, class Members>
[[nodiscard]] tl::expected<void, FieldError> read_fields(std::span<const Field<Record, Node>> table,
                                                         const Members& members, Record& out) {
  std::vector<bool> seen(table.size(), false);
  std::size_t index = 0;
  for (const auto& member : members) {
    std::string_view name = member.first;
    for (std::size_t f = 0; f < table.size(); ++f) {
      if (table[f].name != name) continue;
      if (seen[f]) return tl::make_unexpected(FieldError{duplicate_field(name), index});
      seen[f] = true;
      if (auto r = table[f].read(out, member.second); !r) {
        return tl::make_unexpected(FieldError{std::move(r.error()), index});
      }
      break;
    }
    ++index;
  }
  for (std::size_t f = 0; f < table.size(); ++f) {
    if (table[f].required && !seen[f]) return tl::make_unexpected(FieldError{missing_field(table[f].name), {}});
  }
  return {};
}

}  // namespace vorn_common::strict
