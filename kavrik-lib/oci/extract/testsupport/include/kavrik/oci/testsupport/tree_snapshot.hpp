// What a directory tree holds, as comparable text: one line per entry below
// `root` (the root itself as "."), keyed by relative path, giving its type,
// permission bits (set-user-id, set-group-id and sticky included), owner,
// group, and for files the size and a SHA-256 of the contents, for links the
// link text, for device nodes the device number. Links are never followed.
// Subtrees named in `skip` (relative paths) are left out.
//
// Throws std::runtime_error when the tree cannot be read. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace kavrik::oci::layertest {

[[nodiscard]] std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root,
                                                               const std::set<std::string>& skip = {});

}  // namespace kavrik::oci::layertest
