// Where the virtiofsd program is: a configured path that exists (no execute
// test), else "virtiofsd" on the search path (executable regular files
// only), else the first of `HostPaths::virtiofsd_fallbacks` that exists.
// Error: "virtiofsd not found. Install virtiofsd.".
//
// Reads the host only; thread-safe.
#pragma once

#include "kavrik/utils/host_paths.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace kavrik {

[[nodiscard]] tl::expected<std::filesystem::path, std::string> find_virtiofsd(
    const std::optional<std::string>& configured, const HostPaths& host = {});

}  // namespace kavrik
