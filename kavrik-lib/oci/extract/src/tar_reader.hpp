// The entries of a tar stream, read with libarchive (read side only: every
// write to the disk is this module's own, see confined_tree.hpp).
//
// Only the tar formats are read (ustar, pax, GNU, with long names and
// extended headers); an empty stream has no entries. The archive ends at its
// first all-zero header block. After the reader has reported an error it
// reports no further entries.
//
// A `TarReader` is used by one thread and reads from the `LayerStream` it was
// given, which must outlive it.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "layer_stream.hpp"

namespace kavrik::oci::detail {

enum class EntryKind { File, Directory, Symlink, HardLink, CharDevice, BlockDevice, Fifo, Other };

struct TarEntry {
  std::string path;  // as the archive names it, bytes unchanged
  EntryKind kind = EntryKind::Other;
  std::string link;  // symbolic link text, or a hard link's target path
  mode_t mode = 0;   // permission bits, set-user-id, set-group-id and sticky included
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  dev_t rdev = 0;
  std::int64_t size = 0;
  timespec mtime{};
  std::optional<timespec> atime;
};

struct DataBlock {
  std::int64_t offset = 0;  // where the bytes belong in the file (sparse files skip ahead)
  std::span<const char> bytes;
};

class TarReader {
 public:
  explicit TarReader(LayerStream& stream);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry; none at the end of the archive; the reader's text on error.
  [[nodiscard]] tl::expected<std::optional<TarEntry>, std::string> next();
  // The next data block of the current entry; none after its last one.
  [[nodiscard]] tl::expected<std::optional<DataBlock>, std::string> read_block();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrik::oci::detail
