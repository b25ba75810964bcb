// Writes confined to a guest root file system.
//
// An image's tree is outside content: its "lib" may be a link to "/lib", its
// "usr" a link to "/". Every path below is resolved with openat2 and
// RESOLVE_IN_ROOT against the root's descriptor, so absolute and ".." links
// stay inside the root, and the last component is never followed for a
// write: a file is created under a temporary name in its resolved directory
// and renamed over whatever was there (a link is replaced, not written
// through). No function touches anything outside the root.
//
// Errors are the system's. A `RootDir` is a move-only handle; thread-compatible.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>
#include <vorn_common/unique_fd.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kavrik::detail {

using Fd = vorn_common::UniqueFd;

class RootDir {
 public:
  [[nodiscard]] static tl::expected<RootDir, std::error_code> open(const std::filesystem::path& root);

  // True when `rel` resolves (links followed inside the root) to something.
  [[nodiscard]] bool exists(const std::filesystem::path& rel) const;
  // Creates the directory `rel` and its missing parents (mode 0777 before the umask).
  [[nodiscard]] tl::expected<void, std::error_code> make_directories(const std::filesystem::path& rel) const;
  // Replaces `rel` with a copy of the host file `source` (its permission bits
  // too). The returned descriptor is the new file, open for writing, so the
  // caller may still change its mode.
  [[nodiscard]] tl::expected<Fd, std::error_code> copy_in(const std::filesystem::path& source,
                                                          const std::filesystem::path& rel) const;
  // Removes the entry `rel` itself (a link, not its target).
  [[nodiscard]] tl::expected<void, std::error_code> remove(const std::filesystem::path& rel) const;
  [[nodiscard]] tl::expected<void, std::error_code> symlink(std::string_view target,
                                                            const std::filesystem::path& rel) const;

 private:
  explicit RootDir(Fd fd) : fd_(std::move(fd)) {}
  // The directory holding `rel`'s last component, resolved inside the root.
  [[nodiscard]] tl::expected<Fd, std::error_code> parent_of(const std::filesystem::path& rel) const;
  [[nodiscard]] tl::expected<Fd, std::error_code> resolve(const std::filesystem::path& rel, int flags) const;

  Fd fd_;
};

}  // namespace kavrik::detail
