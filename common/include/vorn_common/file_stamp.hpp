// A file as the kernel stamps it, for keeping what was read of a file until
// the file changes.
//
// `file_stamp` is the file's device, inode, size and modification and
// change times, as the kernel has them now (none when the file cannot be
// stat'ed): a file replaced (by a rename, say) or changed gets another
// stamp. Stamp before reading: a file changed after the stamp was taken
// differs from it, so it is read again next time.
//
// `settled` says whether a read of the file stamped so may stand for it
// until its stamp changes. The kernel stamps a change with a coarse clock (a
// tick of a few milliseconds), and a new file may get the inode number of
// one removed a moment before: a file changed within the last tenth of a
// second may change again under the same stamp, and is to be read again.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn_common {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

[[nodiscard]] bool settled(const FileStamp& stamp);

}  // namespace vorn_common
