/*
 * Tries the configured path first and then leaves the search to find_in_path; a configured path
 * that stat cannot reach is passed over without an error.
 */
#include "kavrik/storage/find_virtiofsd.hpp"

#include "kavrik/storage/programs.hpp"

#include <sys/stat.h>

namespace kavrik {

tl::expected<std::filesystem::path, std::string> find_virtiofsd(const std::optional<std::string>& configured,
                                                                const HostPaths& host) {
  if (configured) {
    struct stat st {};
    if (::stat(configured->c_str(), &st) == 0) return std::filesystem::path(*configured);
  }
  // The fallbacks are tried inside this call.
  if (auto found = find_in_path("virtiofsd", host.virtiofsd_fallbacks, host)) return *found;
  return tl::unexpected(std::string("virtiofsd not found. Install virtiofsd."));
}

}  // namespace kavrik
