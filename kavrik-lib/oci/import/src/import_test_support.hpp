// What the import tests share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kavrik::oci {

// The names in `images` that an import leaves only while it runs: its
// temporary directory (".tmp...") and its spooled save (".save-...").
[[nodiscard]] inline std::vector<std::string> import_temporaries(const std::filesystem::path& images) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(images)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".tmp") || name.starts_with(".save-")) out.push_back(name);
  }
  return out;
}

}  // namespace kavrik::oci
