/*
 * Reads typed values out of a call's JSON parameters without throwing on bad input. A value that
 * is absent, null, of the wrong type or out of range gives an empty optional, so callers cannot
 * tell these cases apart.
 */
#include "vorn_compute_server/cloud/service/params.hpp"

#include <limits>

namespace vorn_compute_server::cloud {
namespace {

// The pointer refers into the given parameters and is valid only as long as they live unchanged.
const nlohmann::json* member(const nlohmann::json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(name));
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> param_string(const nlohmann::json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<std::uint32_t> param_u32(const nlohmann::json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (!v) return std::nullopt;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > max) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  // Integers held as signed need their own check: -1 is refused here instead of wrapping to
  // 4294967295. A float such as 1.0 matches neither branch and is refused as well.
  if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
    return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> param_string_array(const nlohmann::json& params, std::string_view name) {
  const auto* v = member(params, name);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One element that is not a string rejects the whole array, whereas an empty array gives an
    // empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get_ref<const std::string&>());
  }
  return out;
}

std::string missing_parameter(std::string_view name) {
  std::string out = "Missing required parameter: ";
  out += name;
  return out;
}

}  // namespace vorn_compute_server::cloud
