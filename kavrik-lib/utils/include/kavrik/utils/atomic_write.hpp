// Atomic replacement of a file that other processes read ("state.json",
// "index.json"), through the common atomic-write helper and so through its
// file-system seam (`fs`, the real file system unless a test passes another).
//
// `write_file_atomic` writes the bytes to a new temporary file ".tmp" followed
// by 6 characters of [A-Za-z0-9] in the target's directory (created
// exclusively, mode 0600 before the umask; a taken name is drawn again, up to
// 65,536 times), fsyncs it, renames it over the target and fsyncs the
// directory, so that the rename itself survives a crash. The target ends up
// with mode 0600 whatever it had before. On failure the target keeps its
// previous content and the temporary file is removed. Error texts: "too many
// temporary files exist at path \"<dir>\"", "<system text> at path
// \"<temporary path>\"" for a failed creation or write, "failed to write
// whole buffer at path ..." for a write that accepts nothing, the system's
// text alone for a failed fsync, rename or directory sync (after a failed
// directory sync the target already holds the new bytes).
//
// Callers that need readers to see a consistent file hold the guarded file's
// `acquire_dir_lock` around the write. Blocking; thread-safe.
#pragma once

#include "kavrik/error.hpp"

#include <vorn_common/file_system.hpp>

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace kavrik {

[[nodiscard]] tl::expected<void, IoError> write_file_atomic(
    const std::filesystem::path& target, std::string_view bytes,
    vorn_common::FileSystem& fs = vorn_common::real_file_system());

// The whole content of a JSON file the library keeps, through the same seam.
// Fails with the system's error, or "stream did not contain valid UTF-8"
// (EILSEQ) for bytes that are not UTF-8. Only a regular file is read, at
// once: a symbolic link at the path fails (ELOOP), a directory is EISDIR,
// and anything else (a FIFO, a device, a socket) is "not a regular file:
// <path>" (EINVAL), without waiting for a writer.
[[nodiscard]] tl::expected<std::string, IoError> read_text_file(
    const std::filesystem::path& path, vorn_common::FileSystem& fs = vorn_common::real_file_system());

}  // namespace kavrik
