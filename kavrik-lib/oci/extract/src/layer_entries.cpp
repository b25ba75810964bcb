// The layer writer's kinds of entry: each made at its place beneath the
// root, whatever sat there first removed (never written through), with its
// owner, mode and times as the writer's kind says.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vorn_common/utf8.hpp>

#include <cerrno>
#include <utility>

#include "layer_writer.hpp"

namespace kavrik::oci::detail {

// Splits the path into parent and leaf, makes missing parents through the tree and hands the leaf
// to the method for its kind. `parts` is used up on the way: the leaf is popped here, and
// make_directory puts it back before moving the whole path into its fixup.
Outcome LayerWriter::unpack(TarReader& reader, const TarEntry& e, RelPath& parts) {
  const timespec atime = e.atime.value_or(e.mtime);
  // Access time first, then modification time: the order futimens and utimensat expect. An entry
  // without an access time gets its modification time for both.
  const std::array<timespec, 2> times{atime, e.mtime};
  if (parts.empty()) return unpack_root(e, times);

  const std::string leaf = parts.back();
  parts.pop_back();
  std::size_t existed = parts.size();
  auto parent = tree_.directory(parts, true, &existed);
  if (!parent) return entry_failure(parent.error(), lookup_text(parent.error()));
  // `existed` counts the leading parents that were there already, so existed + 1 components reach
  // the topmost directory this call made. For parents a/b/c with a present, existed is 1 and a/b
  // is recorded.
  if (layer_ && existed < parts.size()) written_.add_made(std::span(parts).first(existed + 1));
  // The descriptor belongs to the tree and lasts until the next call of `directory`, so the
  // methods below must not make that call while they still use `at`.
  const Place at{*parent, leaf};

  switch (e.kind) {
    case EntryKind::File: return write_file(reader, e, at, times);
    case EntryKind::Directory: return make_directory(e, at, parts, times);
    case EntryKind::Symlink: return make_symlink(e, at, times);
    // No times are passed: a hard link shares its target's inode, and with it the owner, mode and
    // times.
    case EntryKind::HardLink: return make_hard_link(e, at);
    case EntryKind::CharDevice:
    case EntryKind::BlockDevice:
    case EntryKind::Fifo: return make_node(e, at, times);
    case EntryKind::Other: break;
  }
  return Outcome::entry_failed("unsupported entry type");
}

Outcome LayerWriter::unpack_root(const TarEntry& e, const std::array<timespec, 2>& times) {
  if (e.kind != EntryKind::Directory) return Outcome::entry_failed("refusing to replace the destination directory");
  if (!chown_fd(tree_.root(), "", e, AT_EMPTY_PATH)) {
    return entry_failure(errno);
  }
  // The empty path stands for the root. Mode and times are queued instead of set, because entries
  // written later would change the root's modification time again.
  fixups_.push_back({{}, vorn_common::utf8::make_valid(e.path), mode_of(e), times});
  return Outcome::done();
}

Outcome LayerWriter::write_file(TarReader& reader, const TarEntry& e, const Place& at,
                                const std::array<timespec, 2>& times) {
  // O_EXCL refuses a name that is taken, by a link too, so neither an old file nor a link's target
  // is written into. After EEXIST the place is cleared and the same exclusive create is tried once
  // more. Mode 0600 keeps the content private until the final mode is set.
  Fd file(::openat(at.dirfd, at.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid() && errno == EEXIST) {
    if (auto cleared = clear_place(at.dirfd, at.leaf); !cleared) return entry_failure(cleared.error());
    file = Fd(::openat(at.dirfd, at.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!file.valid()) return entry_failure(errno);
  std::int64_t pos = 0;
  while (true) {
    auto block = reader.read_block();
    if (!block) return Outcome::reader_failed(block.error());
    if (!*block) break;
    // A gap between blocks is skipped by seeking, which leaves a hole that reads as zeros. With
    // 4096 bytes written and the next block at 8192, pos moves from 4096 to 8192.
    if ((*block)->offset != pos) {
      if (::lseek(file.get(), (*block)->offset, SEEK_SET) < 0) return entry_failure(errno);
      pos = (*block)->offset;
    }
    auto bytes = (*block)->bytes;
    while (!bytes.empty()) {
      const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return entry_failure(errno);
      if (n == 0) return Outcome::entry_failed("failed to write whole buffer");
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      pos += n;
    }
  }
  // A sparse file may end in a hole.
  if (pos < e.size && ::ftruncate(file.get(), e.size) != 0) return entry_failure(errno);
  // Owner first: changing it clears the set-user-id and set-group-id bits.
  if (!chown_fd(file.get(), "", e, AT_EMPTY_PATH)) {
    return entry_failure(errno);
  }
  if (::fchmod(file.get(), mode_of(e)) != 0) return entry_failure(errno);
  // Times come last, since the writes and the truncation above change the modification time.
  if (::futimens(file.get(), times.data()) != 0) return entry_failure(errno);
  return Outcome::done();
}

Outcome LayerWriter::make_directory(const TarEntry& e, const Place& at, RelPath& parts,
                                    const std::array<timespec, 2>& times) {
  bool made = true;
  if (::mkdirat(at.dirfd, at.name(), 0700) != 0) {
    if (errno != EEXIST) return entry_failure(errno);
    struct stat st {};
    if (::fstatat(at.dirfd, at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry_failure(errno);
    // A directory already there is kept with its children. The lookup does not follow links, so a
    // link to a directory counts as something else and is replaced by a real directory.
    made = !S_ISDIR(st.st_mode);
    if (made) {
      if (auto cleared = clear_place(at.dirfd, at.leaf); !cleared) return entry_failure(cleared.error());
      if (::mkdirat(at.dirfd, at.name(), 0700) != 0) return entry_failure(errno);
    }
  }
  if (!chown_fd(at.dirfd, at.name(), e, AT_SYMLINK_NOFOLLOW)) {
    return entry_failure(errno);
  }
  parts.push_back(at.leaf);
  if (layer_ && made) written_.add_made(parts);
  // `parts` is the full path again here. Mode and times wait in the fixup: children still to come
  // would change the modification time, and a mode without write permission could keep an
  // unprivileged run from adding them.
  fixups_.push_back({std::move(parts), vorn_common::utf8::make_valid(e.path), mode_of(e), times});
  return Outcome::done();
}

Outcome LayerWriter::make_symlink(const TarEntry& e, const Place& at, const std::array<timespec, 2>& times) {
  // The link's text is stored as it is, even when it is absolute or points out of the tree; it is
  // the confined lookup of later paths that refuses to follow it outside.
  if (::symlinkat(e.link.c_str(), at.dirfd, at.name()) != 0) {
    if (errno != EEXIST) return entry_failure(errno);
    if (auto cleared = clear_place(at.dirfd, at.leaf); !cleared) return entry_failure(cleared.error());
    if (::symlinkat(e.link.c_str(), at.dirfd, at.name()) != 0) return entry_failure(errno);
  }
  if (!chown_fd(at.dirfd, at.name(), e, AT_SYMLINK_NOFOLLOW)) {
    return entry_failure(errno);
  }
  if (::utimensat(at.dirfd, at.name(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) return entry_failure(errno);
  return Outcome::done();
}

Outcome LayerWriter::make_hard_link(const TarEntry& e, const Place& at) {
  RelPath target = components(e.link);
  // The target is a path from the tree's root, not from the link's own directory, and an empty one
  // or one with ".." is refused before any lookup.
  if (target.empty() || has_dot_dot(target)) return Outcome::entry_failed("hard link target leaves the destination");
  const std::string target_leaf = target.back();
  target.pop_back();
  // Its own descriptor: the cache may drop the parent's while it is used.
  auto target_dir = tree_.open_beneath(target, O_PATH | O_DIRECTORY);
  if (!target_dir) return entry_failure(target_dir.error(), lookup_text(target_dir.error()));
  // Flags 0: a link named as target is linked itself, never followed.
  if (::linkat(target_dir->get(), target_leaf.c_str(), at.dirfd, at.name(), 0) != 0) {
    if (errno != EEXIST) return entry_failure(errno);
    struct stat from {};
    struct stat to {};
    // When both names are already the same inode there is nothing to do. Clearing the place first
    // would be destructive for an entry that links a name to itself: the file would be gone before
    // linkat could find it.
    if (::fstatat(target_dir->get(), target_leaf.c_str(), &from, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(at.dirfd, at.name(), &to, AT_SYMLINK_NOFOLLOW) == 0 && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino) {
      return Outcome::done();  // already that file
    }
    if (auto cleared = clear_place(at.dirfd, at.leaf); !cleared) return entry_failure(cleared.error());
    if (::linkat(target_dir->get(), target_leaf.c_str(), at.dirfd, at.name(), 0) != 0) return entry_failure(errno);
  }
  return Outcome::done();
}

Outcome LayerWriter::make_node(const TarEntry& e, const Place& at, const std::array<timespec, 2>& times) {
  const mode_t type =
      e.kind == EntryKind::CharDevice ? S_IFCHR : (e.kind == EntryKind::BlockDevice ? S_IFBLK : S_IFIFO);
  // The umask may take bits from this mode, so the final one is set by fchmodat below, after the
  // owner. For a fifo the system ignores the device number.
  if (::mknodat(at.dirfd, at.name(), type | 0600, e.rdev) != 0) {
    if (errno != EEXIST) return entry_failure(errno);
    if (auto cleared = clear_place(at.dirfd, at.leaf); !cleared) return entry_failure(cleared.error());
    if (::mknodat(at.dirfd, at.name(), type | 0600, e.rdev) != 0) return entry_failure(errno);
  }
  if (!chown_fd(at.dirfd, at.name(), e, AT_SYMLINK_NOFOLLOW)) {
    return entry_failure(errno);
  }
  // The node was just made here by this thread, so following the name is safe.
  if (::fchmodat(at.dirfd, at.name(), layer_ ? e.mode : 0600, 0) != 0) return entry_failure(errno);
  if (::utimensat(at.dirfd, at.name(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) return entry_failure(errno);
  return Outcome::done();
}

}  // namespace kavrik::oci::detail
