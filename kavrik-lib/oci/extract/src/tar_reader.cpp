#include "tar_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <utility>

namespace kavrik::oci::detail {
namespace {

la_ssize_t read_callback(struct archive* a, void* client, const void** buffer) {
  auto* stream = static_cast<LayerStream*>(client);
  auto chunk = stream->next();
  if (!chunk) {
    archive_set_error(a, EIO, "%s", chunk.error().c_str());
    return -1;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

// A name as stored; the UTF-8 form when the locale cannot hold it.
std::string name_of(const char* plain, const char* utf8) {
  if (plain != nullptr) return plain;
  if (utf8 != nullptr) return utf8;
  return {};
}

std::string reader_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace

struct TarReader::Impl {
  struct archive* a = nullptr;
  bool opened = false;
  bool failed = false;
  std::string open_error;
};

TarReader::TarReader(LayerStream& stream) : impl_(std::make_unique<Impl>()) {
  impl_->a = archive_read_new();
  if (impl_->a == nullptr) {
    impl_->failed = true;
    impl_->open_error = "out of memory";
    return;
  }
  archive_read_support_format_tar(impl_->a);
  archive_read_support_format_empty(impl_->a);
  if (archive_read_open(impl_->a, &stream, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    impl_->failed = true;
    impl_->open_error = reader_error(impl_->a);
  }
}

TarReader::~TarReader() {
  if (impl_->a != nullptr) archive_read_free(impl_->a);
}

tl::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  if (impl_->failed) {
    if (!impl_->open_error.empty()) return tl::unexpected(std::exchange(impl_->open_error, {}));
    return std::nullopt;
  }
  struct archive_entry* e = nullptr;
  const int r = archive_read_next_header(impl_->a, &e);
  if (r == ARCHIVE_EOF) return std::nullopt;
  if (r < ARCHIVE_WARN) {
    impl_->failed = true;
    return tl::unexpected(reader_error(impl_->a));
  }
  TarEntry out;
  out.path = name_of(archive_entry_pathname(e), archive_entry_pathname_utf8(e));
  out.mode = archive_entry_perm(e) & 07777;
  out.uid = archive_entry_uid(e);
  out.gid = archive_entry_gid(e);
  out.size = archive_entry_size(e);
  out.mtime = {archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  if (archive_entry_atime_is_set(e) != 0) out.atime = timespec{archive_entry_atime(e), archive_entry_atime_nsec(e)};
  if (archive_entry_hardlink(e) != nullptr || archive_entry_hardlink_utf8(e) != nullptr) {
    out.kind = EntryKind::HardLink;
    out.link = name_of(archive_entry_hardlink(e), archive_entry_hardlink_utf8(e));
    return out;
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: out.kind = EntryKind::File; break;
    case AE_IFDIR: out.kind = EntryKind::Directory; break;
    case AE_IFLNK:
      out.kind = EntryKind::Symlink;
      out.link = name_of(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
      break;
    case AE_IFCHR: out.kind = EntryKind::CharDevice; break;
    case AE_IFBLK: out.kind = EntryKind::BlockDevice; break;
    case AE_IFIFO: out.kind = EntryKind::Fifo; break;
    default: out.kind = EntryKind::Other; break;
  }
  if (out.kind == EntryKind::CharDevice || out.kind == EntryKind::BlockDevice) out.rdev = archive_entry_rdev(e);
  return out;
}

tl::expected<std::optional<DataBlock>, std::string> TarReader::read_block() {
  if (impl_->failed) return std::nullopt;
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int r = archive_read_data_block(impl_->a, &buffer, &size, &offset);
  if (r == ARCHIVE_EOF) return std::nullopt;
  if (r < ARCHIVE_WARN) {
    impl_->failed = true;
    return tl::unexpected(reader_error(impl_->a));
  }
  return DataBlock{offset, std::span<const char>(static_cast<const char*>(buffer), size)};
}

}  // namespace kavrik::oci::detail
