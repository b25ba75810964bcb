// Finding host programs: on the search path (PATH, "~" entries expanded from
// HOME) with fixed fallbacks, and the home directory of the user who invoked
// the daemon (SUDO_USER, then DOAS_USER, then the current user), whose
// ".kavrik/bin" is the last place guest programs are taken from.
//
// Every lookup reads the host through `HostPaths` (search path, HOME,
// working directory), whose defaults are the process's own. Nothing here
// fails: what cannot be read makes a candidate fail. Thread-safe; reads the
// process environment.
#pragma once

#include "kavrik/utils/host_paths.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kavrik {

// The path when it names a regular file (links followed) that the real user
// may execute.
[[nodiscard]] std::optional<std::filesystem::path> is_executable_file(const std::filesystem::path& path);

// A leading "~" component replaced by HOME (when set, UTF-8 and not empty);
// every other path, "~user/..." included, unchanged.
[[nodiscard]] std::filesystem::path expand_home_path(std::string_view path, const HostPaths& host = {});

// A name of two or more components is taken as a path (relative ones from
// the working directory) and must be executable; a plain name is searched in
// the search path. Failing that, the first fallback that exists (no
// execute test).
[[nodiscard]] std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                                const std::vector<std::filesystem::path>& fallbacks,
                                                                const HostPaths& host = {});

// The home directory of the invoking user, or absent.
[[nodiscard]] std::optional<std::filesystem::path> invoking_user_home(const HostPaths& host = {});

}  // namespace kavrik
