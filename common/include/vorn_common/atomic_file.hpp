// Whole-file reads and atomic whole-file replacement.
//
// `write_file_atomic` writes the data to a new temporary file in the target's
// directory (name ".<target>.<random>.tmp", opened O_EXCL|O_CLOEXEC with the
// given mode), fsyncs it, renames it over the target and fsyncs the directory.
// A reader therefore sees the old content or the new content, never a mix, and
// a crash at any point leaves at most a stray ".tmp" file behind. The
// temporary name ends in ".tmp" and starts with ".", so no listing that looks
// for a fixed suffix ever takes it for a real file.
//
// Thread-safety: safe to call concurrently, also on the same target (the last
// rename wins).
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn_common {

[[nodiscard]] tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                                    std::string_view data, mode_t mode = 0600);

// Reads a whole file. Fails with the system error (EISDIR for a directory).
[[nodiscard]] tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates a directory and its missing parents with the given mode (reduced by
// the umask). An existing directory is not an error.
[[nodiscard]] tl::expected<void, std::error_code> make_directories(const std::filesystem::path& path,
                                                                     mode_t mode = 0700);

}  // namespace vorn_common
