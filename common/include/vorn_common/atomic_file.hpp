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
// `write_file_atomic_with` is the same write with a choice of temporary name
// and error texts that say which file failed:
// - `TempName::Hidden`: the name above;
// - `TempName::Short`: ".tmp" and 6 characters drawn from [A-Za-z0-9]; a name
//   that exists is drawn again, up to 65,536 attempts (the generator is
//   reseeded from the system's random source before the fourth), after which
//   the write fails with EEXIST and "too many temporary files exist at path
//   \"<dir>\"". A relative target directory is made absolute first.
// Its error texts: a failed creation or write is the system's text followed
// by " at path \"<temporary path>\"", a write that accepts no bytes "failed
// to write whole buffer at path ...", a failed fsync or rename the system's
// text alone. On every failure after the creation the temporary file is
// removed.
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

enum class TempName { Hidden, Short };

struct AtomicWriteOptions {
  mode_t mode = 0600;
  TempName naming = TempName::Hidden;
};

struct AtomicWriteError {
  std::error_code code;
  std::string message;  // the full text (the system's text when nothing is added)
};

[[nodiscard]] tl::expected<void, AtomicWriteError> write_file_atomic_with(const std::filesystem::path& path,
                                                                          std::string_view data,
                                                                          const AtomicWriteOptions& options);

// Reads a whole file. Fails with the system error (EISDIR for a directory).
[[nodiscard]] tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates a directory and its missing parents with the given mode (reduced by
// the umask). An existing directory is not an error.
[[nodiscard]] tl::expected<void, std::error_code> make_directories(const std::filesystem::path& path,
                                                                     mode_t mode = 0700);

}  // namespace vorn_common
