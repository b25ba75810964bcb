// The one source of this component that reads toml++ trees.
#include "pelto/toml_convert.hpp"

#include "pelto/toml_guard.hpp"

#include <vorn_common/client_text.hpp>

#include <fmt/format.h>

namespace pelto {

PeltoValue canonical_convert_value(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return PeltoValue(std::string(node.as_string()->get()));
    case toml::node_type::integer: return PeltoValue(node.as_integer()->get());
    case toml::node_type::floating_point: return PeltoValue(node.as_floating_point()->get());
    case toml::node_type::boolean: return PeltoValue(node.as_boolean()->get());
    case toml::node_type::date: {
      const auto& d = node.as_date()->get();
      PeltoDateTime dt;
      dt.date = PeltoDate{d.year, d.month, d.day};
      return PeltoValue(dt);
    }
    case toml::node_type::time: {
      const auto& t = node.as_time()->get();
      PeltoDateTime dt;
      dt.time = PeltoTime{t.hour, t.minute, t.second, t.nanosecond};
      return PeltoValue(dt);
    }
    case toml::node_type::date_time: {
      const auto& v = node.as_date_time()->get();
      PeltoDateTime dt;
      dt.date = PeltoDate{v.date.year, v.date.month, v.date.day};
      dt.time = PeltoTime{v.time.hour, v.time.minute, v.time.second, v.time.nanosecond};
      if (v.offset) dt.offset = v.offset->minutes == 0 ? PeltoOffset{true, 0} : PeltoOffset{false, v.offset->minutes};
      return PeltoValue(dt);
    }
    case toml::node_type::array: {
      const auto& a = *node.as_array();
      PeltoArray out;
      out.reserve(a.size());
      for (const auto& e : a) out.push_back(canonical_convert_value(e));
      return PeltoValue(std::move(out));
    }
    case toml::node_type::table: {
      // toml++ keeps its entries ordered by key bytes already.
      PeltoTable out;
      out.reserve(node.as_table()->size());
      for (const auto& [k, v] : *node.as_table()) out.push_back(std::string(k.str()), canonical_convert_value(v));
      return PeltoValue(std::move(out));
    }
    case toml::node_type::none: break;
  }
  return PeltoValue(PeltoTable{});
}

std::string toml_parse_error_text(const toml::parse_error& error) {
  const auto& begin = error.source().begin;
  return fmt::format("{} at line {} column {}", error.description(), begin.line, begin.column);
}

tl::expected<toml::table, std::string> parse_toml_text(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // No TOML document holds a raw NUL, and toml++ meets one inside a table
  // header with a broken assumption instead of an error: refuse it first.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < nul; ++i) {
      if (text[i] == '\n') ++line, line_start = i + 1;
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < nul; ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    }
    return tl::make_unexpected(
        fmt::format("NUL characters are not allowed in TOML documents at line {} column {}", line, column));
  }
  // toml++ builds, and frees, a table for every part of a dotted key or
  // header by recursion: its depth is bounded before it reads anything.
  if (auto shape = vorn_common::client_text::scan(vorn_common::client_text::Syntax::Toml, text, {}); !shape) {
    return tl::make_unexpected(std::move(shape.error()));
  }
  if (!has_unsafe_toml_characters(text)) {
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return tl::make_unexpected(toml_parse_error_text(parsed.error()));
    return std::move(parsed).table();
  }
  // See toml_guard.hpp: the replaced text first, the original only once that
  // has shown where every unsafe character sits. The replaced copy and its
  // tree are gone before the second parse, which holds as much again.
  {
    const std::string replaced = replace_unsafe_toml_characters(text);
    toml::parse_result probe = toml::parse(replaced);
    if (!probe) {
      std::string message = toml_parse_error_text(probe.error());
      const auto& at = probe.error().source().begin;
      // The description may quote the character it stopped at (or the one
      // after, for an escape): show the original instead of U+FFFD.
      for (std::size_t column = at.column; column <= at.column + 1; ++column) {
        const std::string_view original = character_at(text, at.line, column);
        const std::string_view shown = character_at(replaced, at.line, column);
        if (shown != kReplacement || original == shown) continue;
        if (auto pos = message.find(kReplacement); pos != std::string::npos) {
          message.replace(pos, kReplacement.size(), original);
        }
        break;
      }
      return tl::make_unexpected(std::move(message));
    }
  }
  const std::string safe = drop_unsafe_line_continuations(text);
  toml::parse_result parsed = toml::parse(safe);
  if (!parsed) return tl::make_unexpected(toml_parse_error_text(parsed.error()));
  return std::move(parsed).table();
}

}  // namespace pelto
