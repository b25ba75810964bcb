// The only file of the store that touches the TOML library.
#include "wexo/db/config.hpp"

#include <vorn_common/field_table.hpp>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace wexo {
namespace {

using NodeRef = std::reference_wrapper<const toml::node>;

// How a serde-style reader names a value it did not expect.
std::string describe(const toml::node& node) {
  // Builds the "got" half of a read error. Tables and arrays are named by kind alone, while
  // scalars show their value, so 70000 gives "integer `70000`".
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string {:?}", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: {
      const double v = node.as_floating_point()->get();
      std::string text = fmt::format("{}", v);
      // fmt prints 4.0 as "4", which would read like an integer; adding ".0" keeps the message at
      // "floating point `4.0`". Text such as "1e+30" already shows its type, and inf and nan must
      // stay bare.
      if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "string";  // date and time values read as strings
  }
}

// Separates two failures: a node that is no TOML integer is an invalid type, and an integer
// outside 0..Max is an invalid value. With Max 65535, 70000 is the second kind and "1" in quotes
// the first.
template <std::uint64_t Max>
tl::expected<std::uint64_t, std::string> read_unsigned(const toml::node& node, std::string_view expected) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return tl::make_unexpected(vorn_common::strict::invalid_type(describe(node), expected));
  const std::int64_t v = integer->get();
  // The sign is tested before the cast, because -1 cast to unsigned becomes 2^64-1 and would pass
  // when Max is the full 64-bit range.
  if (v < 0 || static_cast<std::uint64_t>(v) > Max) {
    return tl::make_unexpected(vorn_common::strict::invalid_value(describe(node), expected));
  }
  return static_cast<std::uint64_t>(v);
}

using ConfigField = vorn_common::strict::Field<DbConfig, NodeRef>;

// Ties each TOML key to the code that range-checks its value and stores it. A new setting needs an
// entry here and a matching line in db_config_to_toml, or it is lost when the config is rewritten.
const std::array<ConfigField, 2> kConfigFields{{
    {"num_contributors", true,
     [](DbConfig& c, const NodeRef& n) -> tl::expected<void, std::string> {
       auto v = read_unsigned<std::numeric_limits<std::uint16_t>::max()>(n.get(), "u16");
       if (!v) return tl::make_unexpected(std::move(v.error()));
       // The narrowing loses nothing, since read_unsigned has already refused values above 65535.
       c.num_contributors = static_cast<std::uint16_t>(*v);
       return {};
     }},
    {"min_length", true,
     [](DbConfig& c, const NodeRef& n) -> tl::expected<void, std::string> {
       auto v = read_unsigned<std::numeric_limits<std::uint64_t>::max()>(n.get(), "u64");
       if (!v) return tl::make_unexpected(std::move(v.error()));
       c.min_length = *v;
       return {};
     }},
}};

std::string at_position(std::string message, const toml::source_region& where) {
  return fmt::format("{} at line {} column {}", message, where.begin.line, where.begin.column);
}

}  // namespace

// The order and spacing written here matter beyond looks: open_type_store compares this text with
// the stored file and rewrites the file when they differ.
tl::expected<std::string, TomlWriteError> db_config_to_toml(const DbConfig& config) {
  // TOML integers are signed 64-bit.
  if (config.min_length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::make_unexpected(TomlWriteError{"u64 value was too large"});
  }
  return fmt::format("num_contributors = {}\nmin_length = {}\n", config.num_contributors, config.min_length);
}

// Works in three steps: parse, put the members in document order, then fill a DbConfig through
// kConfigFields. Failures of the parser, of a field and standard exceptions all come back as a
// TomlReadError; a partly filled config is never returned.
tl::expected<DbConfig, TomlReadError> db_config_from_toml(std::string_view text) {
  try {
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) {
      const auto& err = parsed.error();
      return tl::make_unexpected(TomlReadError{at_position(std::string(err.description()), err.source())});
    }
    const toml::table& table = parsed.table();
    // The library keeps keys sorted; visit them in document order so the
    // first offending key in the text is the one reported.
    std::vector<std::pair<std::string_view, NodeRef>> members;
    members.reserve(table.size());
    // The views and references point into `parsed`, which therefore has to outlive `members`.
    for (const auto& [key, node] : table) members.emplace_back(key.str(), NodeRef(node));
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      const auto& sa = a.second.get().source().begin;
      const auto& sb = b.second.get().source().begin;
      return std::pair(sa.line, sa.column) < std::pair(sb.line, sb.column);
    });
    DbConfig config;
    auto read = vorn_common::strict::read_fields<DbConfig, NodeRef>(std::span<const ConfigField>(kConfigFields),
                                                                    members, config);
    if (!read) {
      std::string message = std::move(read.error().message);
      // `member` is an index into the sorted vector, so `members` must not be reordered after the
      // read. An error that names no member goes out without a position.
      if (read.error().member)
        message = at_position(std::move(message), members[*read.error().member].second.get().source());
      return tl::make_unexpected(TomlReadError{std::move(message)});
    }
    return config;
  } catch (const std::exception& e) {
    return tl::make_unexpected(TomlReadError{e.what()});
  }
}

// Settings errors share the InvalidName kind, so their display text starts with "invalid name: ".
DbError db_error_from_toml_de(const TomlReadError& error) { return DbError::invalid_name(error.message); }
DbError db_error_from_toml_ser(const TomlWriteError& error) { return DbError::invalid_name(error.message); }
DbError config_lock_poisoned() { return DbError::invalid_name("config lock poisoned"); }

}  // namespace wexo
