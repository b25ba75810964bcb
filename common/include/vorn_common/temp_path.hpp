// A temporary directory or file owned by one object and removed when it goes.
//
//   auto scratch = vorn_common::TempPath::make_dir(vorn_common::temp_directory(), "kavrik-modules-");
//   if (!scratch) return error(scratch.error());
//   write_into(scratch->path() / "piece");
//   // ... gone (with everything in it) when `scratch` goes, unless released.
//
// `make_dir` creates the directory "<parent>/<prefix>XXXXXX" (mode 0700) and
// `make_file` the empty file "<parent>/<prefix>XXXXXX" (mode 0600; its
// descriptor, read-write and close-on-exec, goes to `opened` when given and
// is closed otherwise), where XXXXXX are six random
// letters or digits chosen so that the name is new. Errors: the system error
// of creating it (generic category), e.g. ENOENT for a missing parent.
//
// The destructor removes the path with `remove_tree_one_fs` (never leaving
// its file system, so a mount left inside keeps its contents) and ignores
// errors; `remove` does the same now and reports the error (the object owns
// nothing afterwards, whatever the outcome). `release` keeps
// the path on disk and hands it over. A default-made or moved-from object
// owns nothing (`path()` is empty).
//
// `temp_directory` is the directory for temporaries: $TMPDIR when set and not
// empty (made absolute against the working directory), else "/tmp".
//
// Move-only; not thread-safe (the path itself may be used from any thread).
#pragma once

#include "vorn_common/remove_tree.hpp"
#include "vorn_common/unique_fd.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vorn_common {

class TempPath {
 public:
  [[nodiscard]] static tl::expected<TempPath, std::error_code> make_dir(const std::filesystem::path& parent,
                                                                        std::string_view prefix);
  [[nodiscard]] static tl::expected<TempPath, std::error_code> make_file(const std::filesystem::path& parent,
                                                                         std::string_view prefix,
                                                                         UniqueFd* opened = nullptr);

  TempPath() = default;
  TempPath(TempPath&& o) noexcept;
  TempPath& operator=(TempPath&& o) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path release() noexcept;
  [[nodiscard]] tl::expected<void, RemoveTreeError> remove();

 private:
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

[[nodiscard]] std::filesystem::path temp_directory();

}  // namespace vorn_common
