// The bridge from a toml++ value tree to `PeltoValue`. This is the one header
// of the component that names toml++ types; include it only from adapter
// sources, never from a public header.
//
// Pure functions; thread-safe.
#pragma once

#include "pelto/canonical.hpp"

#include <tl/expected.hpp>
#include <toml++/toml.h>

#include <string>
#include <string_view>

namespace pelto {

// A deep copy of `node`: strings copied, numbers, booleans and date-times
// taken over, arrays element by element, tables entry by entry ordered by key
// bytes. A zero offset becomes UTC ("Z"), which toml++ does not tell apart.
// Never fails.
[[nodiscard]] PeltoValue canonical_convert_value(const toml::node& node);

// The error text of a failed toml++ parse: its description followed by
// " at line <l> column <c>" (toml++ counts both from 1).
[[nodiscard]] std::string toml_parse_error_text(const toml::parse_error& error);

// Parses TOML text from outside: the client-text door's scan first
// (vorn_common/client_text.hpp: at most 128 levels deep, 128 parts to a
// dotted key or table header, 2^22 values and keys; toml++ builds and frees
// its tree by recursion), then `guard_toml_input` (toml++ must not see what
// it cannot read safely), then toml::parse. The error is the door's refusal,
// or the guard's or toml++'s description followed by " at line <l> column <c>",
// lines counted from the start of `text`.
[[nodiscard]] tl::expected<toml::table, std::string> parse_toml_text(std::string_view text);

}  // namespace pelto
