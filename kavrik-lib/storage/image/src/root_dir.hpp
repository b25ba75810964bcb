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
// Where a file goes is the image's to say: `place` follows the image's own
// links on the way to it as the guest will (an absolute target from the
// image's root, a relative one from the link's directory), so that with
// "lib -> usr/lib" the modules land in "usr/lib/modules" and no link of the
// image is replaced by a directory. The image is the written tree itself,
// or another one whose layout the written tree mirrors (programs staged for
// an image file).
//
// Errors are the system's, except `place`'s and `resolve_dir`'s, which say
// in words why the image has no place there. A `RootDir` is a move-only
// handle; thread-compatible.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>
#include <vorn_common/unique_fd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrik::detail {

using Fd = vorn_common::UniqueFd;

class RootDir {
 public:
  // `image`: the tree whose links say where things go; empty: `root`.
  [[nodiscard]] static tl::expected<RootDir, std::error_code> open(const std::filesystem::path& root,
                                                                   const std::filesystem::path& image = {});

  // The directory `rel` names in the image, every link on the way followed
  // inside the image; parts the image does not hold are kept as they are (to
  // be made), but a link must lead to something. Fails for a link that leads
  // outside the image (".." above its root), one that leads to nothing, a
  // part that is not a directory, and more than 40 links (a loop).
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> resolve_dir(const std::filesystem::path& rel) const;
  // Where the entry `rel` goes: its directory resolved as above, its own
  // name kept (never followed; the entry is what gets replaced).
  [[nodiscard]] tl::expected<std::filesystem::path, std::string> place(const std::filesystem::path& rel) const;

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
  RootDir(Fd fd, Fd image) : fd_(std::move(fd)), image_(std::move(image)) {}
  // The directory holding `rel`'s last component, resolved inside the root.
  [[nodiscard]] tl::expected<Fd, std::error_code> parent_of(const std::filesystem::path& rel) const;
  [[nodiscard]] tl::expected<Fd, std::error_code> resolve(const std::filesystem::path& rel, int flags) const;

  Fd fd_;
  Fd image_;  // invalid: the image is `fd_`'s tree
};

}  // namespace kavrik::detail
