/*
 * Builds lookups from a variable name to an optional value, over the process environment or a
 * fixed table, and reads checked text through either.
 */
#include "vorn_common/env.hpp"

#include "vorn_common/utf8.hpp"

#include <cstdlib>

namespace vorn_common {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// An unset variable and one that is not valid UTF-8 both give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> env_text(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

}  // namespace vorn_common
