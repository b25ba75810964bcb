// Deleting a directory tree without leaving its file system.
//
// `remove_tree_one_fs` is `vorn_common::remove_tree_one_fs` (see there: a
// recursive delete that never descends into another mount, which it leaves
// in place and reports with EBUSY; links are removed, never followed; a
// missing `path` is success) with kavrik's error: the first system error
// met, its text "<system text> at path \"<path>\"".
// Blocking; thread-safe (the tree must not be changed concurrently).
#pragma once

#include "kavrik/error.hpp"

#include <tl/expected.hpp>

#include <filesystem>

namespace kavrik {

[[nodiscard]] tl::expected<void, IoError> remove_tree_one_fs(const std::filesystem::path& path);

}  // namespace kavrik
