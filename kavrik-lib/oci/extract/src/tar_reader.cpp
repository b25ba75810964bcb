/*
 * Turns the tar bytes a LayerStream delivers into entries and data blocks, with libarchive doing
 * the parsing through function pointers bound at run time. Constructing a TarReader loads the
 * library and opens the archive; libarchive then pulls input through read_callback when it needs
 * more. The caller takes one header with next() and repeats read_block() for that entry's
 * contents. Failures are kept in the shared Impl: a constructor failure waits there until next()
 * can report it, and once failed is set neither method calls libarchive again.
 */
#include "tar_reader.hpp"

#include <vorn_common/shared_library.hpp>

#include <archive.h>
#include <archive_entry.h>

#include <utility>

namespace kavrik::oci::detail {
namespace {

// libarchive is opened on first use (see vorn_common/shared_library.hpp):
// a process that unpacks no layer never loads it and the libraries it brings.
struct Archive {
  // decltype only takes the function's type from libarchive's header, so nothing here refers to
  // the library at link time. A pointer added to this table needs its own bind call in
  // loaded_archive(), or it stays null.
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_support_format_empty) read_support_format_empty = nullptr;
  decltype(&::archive_read_open) read_open = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_set_error) set_error = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_uid) entry_uid = nullptr;
  decltype(&::archive_entry_gid) entry_gid = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_mtime) entry_mtime = nullptr;
  decltype(&::archive_entry_mtime_nsec) entry_mtime_nsec = nullptr;
  decltype(&::archive_entry_atime_is_set) entry_atime_is_set = nullptr;
  decltype(&::archive_entry_atime) entry_atime = nullptr;
  decltype(&::archive_entry_atime_nsec) entry_atime_nsec = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_hardlink_utf8) entry_hardlink_utf8 = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8 = nullptr;
  decltype(&::archive_entry_rdev) entry_rdev = nullptr;
};

// The library's functions; the reason when it cannot be opened.
const tl::expected<Archive, std::string>& loaded_archive() {
  // The static is initialised once, even when several threads arrive together, and it keeps a
  // failure as well: a process that could not open the library gets the same text again without
  // another attempt.
  static const tl::expected<Archive, std::string> loaded = []() -> tl::expected<Archive, std::string> {
    auto library = vorn_common::SharedLibrary::open("libarchive.so.13");
    if (!library) return tl::make_unexpected(std::move(library.error()));
    Archive a;
    const bool bound =
        library->bind(a.read_new, "archive_read_new") && library->bind(a.read_free, "archive_read_free") &&
        library->bind(a.read_support_format_tar, "archive_read_support_format_tar") &&
        library->bind(a.read_support_format_empty, "archive_read_support_format_empty") &&
        library->bind(a.read_open, "archive_read_open") &&
        library->bind(a.read_next_header, "archive_read_next_header") &&
        library->bind(a.read_data_block, "archive_read_data_block") &&
        library->bind(a.error_string, "archive_error_string") && library->bind(a.set_error, "archive_set_error") &&
        library->bind(a.entry_pathname, "archive_entry_pathname") &&
        library->bind(a.entry_pathname_utf8, "archive_entry_pathname_utf8") &&
        library->bind(a.entry_perm, "archive_entry_perm") && library->bind(a.entry_uid, "archive_entry_uid") &&
        library->bind(a.entry_gid, "archive_entry_gid") && library->bind(a.entry_size, "archive_entry_size") &&
        library->bind(a.entry_mtime, "archive_entry_mtime") &&
        library->bind(a.entry_mtime_nsec, "archive_entry_mtime_nsec") &&
        library->bind(a.entry_atime_is_set, "archive_entry_atime_is_set") &&
        library->bind(a.entry_atime, "archive_entry_atime") &&
        library->bind(a.entry_atime_nsec, "archive_entry_atime_nsec") &&
        library->bind(a.entry_hardlink, "archive_entry_hardlink") &&
        library->bind(a.entry_hardlink_utf8, "archive_entry_hardlink_utf8") &&
        library->bind(a.entry_filetype, "archive_entry_filetype") &&
        library->bind(a.entry_symlink, "archive_entry_symlink") &&
        library->bind(a.entry_symlink_utf8, "archive_entry_symlink_utf8") &&
        library->bind(a.entry_rdev, "archive_entry_rdev");
    if (!bound) return tl::make_unexpected(std::string("libarchive.so.13 lacks a function this program needs"));
    return a;
  }();
  return loaded;
}

// Only called once a reader has opened the library.
const Archive& lib() { return *loaded_archive(); }

// Hands libarchive one chunk by pointer, without copying, so the bytes must stay in place until
// the next call. A size of 0 means end of input to libarchive, and -1 an error.
la_ssize_t read_callback(struct archive* a, void* client, const void** buffer) {
  auto* stream = static_cast<LayerStream*>(client);
  auto chunk = stream->next();
  if (!chunk) {
    // The stream's text is stored in the archive so that reader_error() can return it later. It
    // goes through "%s" because set_error takes a printf format, and a percent sign in the text
    // would otherwise be read as a conversion.
    lib().set_error(a, EIO, "%s", chunk.error().c_str());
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
  const char* text = lib().error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

}  // namespace

struct TarReader::Impl {
  struct archive* a = nullptr;
  bool opened = false;
  bool failed = false;
  // Set only by the constructor, which cannot return an error; emptied by the first next() that
  // reports it.
  std::string open_error;
};

TarReader::TarReader(LayerStream& stream) : impl_(std::make_unique<Impl>()) {
  if (const auto& loaded = loaded_archive(); !loaded) {
    impl_->failed = true;
    impl_->open_error = "cannot read tar streams: " + loaded.error();
    return;
  }
  impl_->a = lib().read_new();
  if (impl_->a == nullptr) {
    impl_->failed = true;
    impl_->open_error = "out of memory";
    return;
  }
  // Without the empty format, a stream of no bytes would be an unrecognised archive instead of one
  // with no entries. No filter is enabled, so the stream has to deliver uncompressed tar.
  lib().read_support_format_tar(impl_->a);
  lib().read_support_format_empty(impl_->a);
  if (lib().read_open(impl_->a, &stream, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    impl_->failed = true;
    impl_->open_error = reader_error(impl_->a);
  }
}

TarReader::~TarReader() {
  // The pointer is null when the library did not load or read_new failed; in the first case lib()
  // must not be called, as it dereferences the result unchecked.
  if (impl_->a != nullptr) lib().read_free(impl_->a);
}

tl::expected<std::optional<TarEntry>, std::string> TarReader::next() {
  if (impl_->failed) {
    // The exchange empties the text, so a failed open gives its error once and then nullopt, the
    // same answer as at the end of the archive.
    if (!impl_->open_error.empty()) return tl::unexpected(std::exchange(impl_->open_error, {}));
    return std::nullopt;
  }
  struct archive_entry* e = nullptr;
  const int r = lib().read_next_header(impl_->a, &e);
  if (r == ARCHIVE_EOF) return std::nullopt;
  // Codes get lower with severity: a warning (-20) still yields an entry, while ARCHIVE_FAILED
  // (-25) and ARCHIVE_FATAL (-30) end the reading.
  if (r < ARCHIVE_WARN) {
    impl_->failed = true;
    return tl::unexpected(reader_error(impl_->a));
  }
  TarEntry out;
  out.path = name_of(lib().entry_pathname(e), lib().entry_pathname_utf8(e));
  out.mode = lib().entry_perm(e) & 07777;
  out.uid = lib().entry_uid(e);
  out.gid = lib().entry_gid(e);
  out.size = lib().entry_size(e);
  out.mtime = {lib().entry_mtime(e), lib().entry_mtime_nsec(e)};
  if (lib().entry_atime_is_set(e) != 0) out.atime = timespec{lib().entry_atime(e), lib().entry_atime_nsec(e)};
  // Tested before the file type, because no case of the switch below stands for a hard link:
  // libarchive marks one by its link target, and its type may read as a regular file.
  if (lib().entry_hardlink(e) != nullptr || lib().entry_hardlink_utf8(e) != nullptr) {
    out.kind = EntryKind::HardLink;
    out.link = name_of(lib().entry_hardlink(e), lib().entry_hardlink_utf8(e));
    return out;
  }
  switch (lib().entry_filetype(e)) {
    case AE_IFREG: out.kind = EntryKind::File; break;
    case AE_IFDIR: out.kind = EntryKind::Directory; break;
    case AE_IFLNK:
      out.kind = EntryKind::Symlink;
      out.link = name_of(lib().entry_symlink(e), lib().entry_symlink_utf8(e));
      break;
    case AE_IFCHR: out.kind = EntryKind::CharDevice; break;
    case AE_IFBLK: out.kind = EntryKind::BlockDevice; break;
    case AE_IFIFO: out.kind = EntryKind::Fifo; break;
    default: out.kind = EntryKind::Other; break;
  }
  if (out.kind == EntryKind::CharDevice || out.kind == EntryKind::BlockDevice) out.rdev = lib().entry_rdev(e);
  return out;
}

tl::expected<std::optional<DataBlock>, std::string> TarReader::read_block() {
  if (impl_->failed) return std::nullopt;
  const void* buffer = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  const int r = lib().read_data_block(impl_->a, &buffer, &size, &offset);
  if (r == ARCHIVE_EOF) return std::nullopt;
  if (r < ARCHIVE_WARN) {
    impl_->failed = true;
    return tl::unexpected(reader_error(impl_->a));
  }
  // The span points into libarchive's own buffer and holds only until the next call on this
  // reader, so the bytes must be used before then.
  return DataBlock{offset, std::span<const char>(static_cast<const char*>(buffer), size)};
}

}  // namespace kavrik::oci::detail
