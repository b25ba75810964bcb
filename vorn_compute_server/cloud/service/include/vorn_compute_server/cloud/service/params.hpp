// Typed readers of the named parameters of a `computeservice` call.
//
// Each returns nothing when `params` is not a JSON object, the member is
// absent or null, or its value is not of the wanted JSON type; the router
// then answers `missing_parameter(name)`:
//  - string: a JSON string (the empty string qualifies);
//  - u32: a JSON integer from 0 to 4294967295 (no fraction, no negative
//    number, no numeric string, nothing larger);
//  - string array: a JSON array whose elements are all strings (empty
//    qualifies).
//
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

[[nodiscard]] std::optional<std::string> param_string(const nlohmann::json& params, std::string_view name);
[[nodiscard]] std::optional<std::uint32_t> param_u32(const nlohmann::json& params, std::string_view name);
[[nodiscard]] std::optional<std::vector<std::string>> param_string_array(const nlohmann::json& params,
                                                                         std::string_view name);

// "Missing required parameter: <name>"
[[nodiscard]] std::string missing_parameter(std::string_view name);

}  // namespace vorn_compute_server::cloud
