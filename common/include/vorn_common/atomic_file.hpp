// Whole-file reads and atomic whole-file replacement, through the file-system
// seam (file_system.hpp) so that tests can make any step fail: every function
// taking a `FileSystem&` makes its opens, reads, writes, fsyncs, closes,
// renames, directory syncs and removals through it.
//
// `write_file_atomic` writes the data to a new temporary file in the target's
// directory (name ".<target>.<12 of [0-9a-z]>.tmp", opened
// O_EXCL|O_CLOEXEC with the given mode), fsyncs it, renames it over the
// target and syncs the directory. A reader therefore sees the old content or
// the new content, never a mix. Any failure up to the rename returns the
// system error, removes the temporary file and leaves the target as it was.
// A failed directory sync is returned too (the target then holds the new
// content, which a crash may still undo), except where the directory cannot
// be synced at all (EINVAL, EOPNOTSUPP, EACCES). A crash at any point leaves
// at most a stray temporary file behind; `remove_atomic_temporaries` clears
// those. The temporary name ends in ".tmp" and starts with ".", so no listing
// that looks for a fixed suffix ever takes it for a real file.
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
// to write whole buffer at path ...", a failed fsync, close, rename or
// directory sync the system's text alone. On every failure after the creation
// up to the rename the temporary file is removed.
//
// Thread-safety: safe to call concurrently, also on the same target (the last
// rename wins). `remove_atomic_temporaries` must not run while a write into
// the same directory may be in progress: it would take that write's
// temporary file for a leftover.
#pragma once

#include <vorn_common/file_system.hpp>

#include <sys/types.h>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn_common {

[[nodiscard]] tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                                    std::string_view data, mode_t mode = 0600,
                                                                    FileSystem& fs = real_file_system());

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
                                                                          const AtomicWriteOptions& options,
                                                                          FileSystem& fs = real_file_system());

// Reads a whole file. Fails with the system error (EISDIR for a directory).
[[nodiscard]] tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                                   FileSystem& fs = real_file_system());

struct FileError {
  std::error_code code;
  std::string message;  // empty: the system's text of `code`
};

// A regular file open for reading, and its size when it was opened. The
// caller closes `fd`, through the file system that opened it.
struct RegularFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// Opens `path` for reading only if a regular file stands there; whatever
// else does is refused at once: a link is not followed (ELOOP), a FIFO or a
// device is opened without waiting for a peer and refused (EINVAL, "not a
// regular file: <path>"), a directory too (EISDIR). Every other failure is
// the system's error. `read_regular_file` reads such a file whole.
[[nodiscard]] tl::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path,
                                                                     FileSystem& fs = real_file_system());
[[nodiscard]] tl::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                                     FileSystem& fs = real_file_system());

// Creates a directory and its missing parents with the given mode (reduced by
// the umask). An existing directory is not an error.
[[nodiscard]] tl::expected<void, std::error_code> make_directories(const std::filesystem::path& path,
                                                                   mode_t mode = 0700);

// True for a name the atomic writer gives its temporary files of `naming`.
[[nodiscard]] bool is_atomic_temporary_name(std::string_view name, TempName naming = TempName::Hidden) noexcept;

// Removes the temporary files of interrupted atomic writes of `naming`
// directly in `dir` (not below it, and no directory) and returns how many
// went. A missing directory holds none.
// Errors: the system error of listing the directory or of a removal; the
// removal of the others is still tried.
[[nodiscard]] tl::expected<std::size_t, std::error_code> remove_atomic_temporaries(const std::filesystem::path& dir,
                                                                                   TempName naming = TempName::Hidden,
                                                                                   FileSystem& fs = real_file_system());

}  // namespace vorn_common
