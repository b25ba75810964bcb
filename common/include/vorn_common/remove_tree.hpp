// Deleting a directory tree without leaving its file system.
//
// `remove_tree_one_fs` removes `path` and everything beneath it, like a
// recursive delete, except that it never descends into a directory that is
// the root of another mount (another device, another mount id, or marked as
// a mount root): a mount left behind in the tree (an overlay, a quota
// backing image, a bind mount) keeps its contents. Such a mount point is
// left in place and the call fails with EBUSY naming it, after everything
// else it could delete is gone. Symbolic links are removed, never followed.
// A missing `path` is success; a `path` that is no directory is unlinked.
//
// Errors: the first system error met (`code`, generic category) and the path
// it concerns.
// Blocking; thread-safe (the tree must not be changed concurrently).
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <system_error>

namespace vorn_common {

struct RemoveTreeError {
  std::error_code code;
  std::filesystem::path path;
};

[[nodiscard]] tl::expected<void, RemoveTreeError> remove_tree_one_fs(const std::filesystem::path& path);

}  // namespace vorn_common
