// Store settings: the `DbConfig` kept in the file "config" of the store's
// ".meta" directory.
//
// Written form: exactly the two lines "num_contributors = <n>\n" and
// "min_length = <m>\n". Read form: any TOML document whose top level holds
// both keys, `num_contributors` an integer 0..65535 and `min_length` a
// non-negative integer; other keys are ignored. A document that is not TOML,
// lacks a key or holds a value of another type or range is malformed; the
// error carries the reader's message (serde-style texts such as
// "missing field `min_length`" or "invalid value: integer `70000`, expected u16",
// parse errors with their line and column).
//
// Pure functions; thread-safe.
#pragma once

#include <wexo/db/error.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace wexo {

struct DbConfig {
  std::uint16_t num_contributors = 0;  // the id stride; a stored 0 counts as 1
  std::uint64_t min_length = 4;        // minimum width of new ids; only grows

  friend bool operator==(const DbConfig&, const DbConfig&) = default;
};

struct TomlReadError {
  std::string message;
};
struct TomlWriteError {
  std::string message;
};

[[nodiscard]] tl::expected<std::string, TomlWriteError> db_config_to_toml(const DbConfig& config);
[[nodiscard]] tl::expected<DbConfig, TomlReadError> db_config_from_toml(std::string_view text);

// Conversions into the store's error: all three become InvalidName.
[[nodiscard]] DbError db_error_from_toml_de(const TomlReadError& error);
[[nodiscard]] DbError db_error_from_toml_ser(const TomlWriteError& error);
[[nodiscard]] DbError config_lock_poisoned();

}  // namespace wexo
