// The run configuration of an OCI image configuration document. The document
// comes from a registry or a container runtime, so nothing in it is trusted
// to have the documented types: anything unexpected reads as empty.
#include "kavrik/oci/cache.hpp"

#include <nlohmann/json.hpp>

namespace kavrik {
namespace {

std::vector<std::string> string_elements(const nlohmann::json& object, const char* name) {
  std::vector<std::string> out;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::string text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// All labels, or none when any value is not a string.
std::map<std::string, std::string> label_members(const nlohmann::json& object) {
  std::map<std::string, std::string> out;
  auto it = object.find("Labels");
  if (it == object.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return {};
    out.insert_or_assign(name, value.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<ImageConfig> parse_image_config(const nlohmann::json& document) {
  if (!document.is_object()) return std::nullopt;
  auto config = document.find("config");
  if (config == document.end()) return std::nullopt;
  ImageConfig out;
  if (!config->is_object()) return out;
  out.cmd = string_elements(*config, "Cmd");
  out.entrypoint = string_elements(*config, "Entrypoint");
  out.env = string_elements(*config, "Env");
  out.working_dir = text_member(*config, "WorkingDir");
  out.user = text_member(*config, "User");
  out.labels = label_members(*config);
  return out;
}

}  // namespace kavrik
