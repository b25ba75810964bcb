// Reading the process environment the way every setting of the daemon and
// of the VM-manager library does.
//
// A variable "counts as set" only when it exists and its value is valid
// UTF-8; a value that is not UTF-8 is treated exactly like an absent one.
// Readers take an `EnvLookup` so that tests can hand in a table instead of
// the real environment.
//
// Thread-safety: `process_env` reads the process environment with getenv;
// the daemon changes its environment only during start-up, before any thread
// of its own runs (the `.env` loading), so later readers never race a writer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_common {

// Raw bytes of a variable, nullopt when it does not exist.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The real process environment.
[[nodiscard]] EnvLookup process_env();
// A fixed table (tests).
[[nodiscard]] EnvLookup table_env(std::map<std::string, std::string> vars);

// The value when the variable counts as set (exists and is valid UTF-8).
[[nodiscard]] std::optional<std::string> env_text(const EnvLookup& env, const std::string& name);

}  // namespace vorn_common
