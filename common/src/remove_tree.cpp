/*
 * Deletes a file or a directory tree without leaving the mount it starts on and without following
 * symbolic links. `remove_tree_one_fs` inspects the top, and Remover then empties directories
 * depth first, working relative to open descriptors. It goes on after a failure and reports the
 * first one, so a failed call may still have removed part of the tree.
 */
#include "vorn_common/remove_tree.hpp"

#include "vorn_common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vorn_common {
namespace {

// The mount the removal must stay on. `mnt_id` is empty when the kernel does not report one.
struct Where {
  dev_t dev = 0;
  std::optional<std::uint64_t> mnt_id;
};

RemoveTreeError error_at(int e, const std::filesystem::path& p) {
  return RemoveTreeError{std::error_code(e, std::generic_category()), p};
}

struct Entry {
  bool is_dir = false;
  bool mount_root = false;
  Where where;
};

std::optional<Entry> inspect(int dirfd, const char* name, int& err) {
  struct statx sx {};
  // Without AT_SYMLINK_NOFOLLOW a link to a directory would be inspected as that directory.
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &sx) != 0) {
    err = errno;
    return std::nullopt;
  }
  Entry e;
  e.is_dir = S_ISDIR(sx.stx_mode);
  e.where.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (sx.stx_mask & STATX_MNT_ID) e.where.mnt_id = sx.stx_mnt_id;
  // The attribute counts only if the mask says the kernel supports it.
  e.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return e;
}

bool same_mount(const Entry& e, const Where& root) {
  // The device alone is not enough: a bind mount of the same file system has the same device
  // number, and only the mount-root flag or the mount id tells it apart.
  if (e.mount_root || e.where.dev != root.dev) return false;
  return !(e.where.mnt_id && root.mnt_id && *e.where.mnt_id != *root.mnt_id);
}

class Remover {
 public:
  explicit Remover(Where root) : root_(root) {}

  // Empties the directory open as `fd`.
  void empty(UniqueFd fd, const std::filesystem::path& path) {
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
      note(errno, path);
      return;
    }
    (void)fd.release();  // the stream owns it now
    // Names are collected first, so that deleting entries cannot disturb the directory stream.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    }
    if (errno != 0) note(errno, path);
    const int dfd = ::dirfd(dir);
    for (const auto& name : names) {
      const auto child = path / name;
      int err = 0;
      auto e = inspect(dfd, name.c_str(), err);
      if (!e) {
        // An entry that has vanished in the meantime is already what the caller wants.
        if (err != ENOENT) note(err, child);
        continue;
      }
      if (e->is_dir) {
        if (!same_mount(*e, root_)) {
          note(EBUSY, child);
          continue;
        }
        // O_NOFOLLOW makes the open fail if the name has become a symbolic link since `inspect`.
        UniqueFd sub(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          note(errno, child);
          continue;
        }
        empty(std::move(sub), child);
        if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0) note(errno, child);
      } else if (::unlinkat(dfd, name.c_str(), 0) != 0) {
        note(errno, child);
      }
    }
    ::closedir(dir);
  }

  // Keeps the first error, which is the cause of later ones: a mount at a/b/m gives EBUSY there,
  // and the ENOTEMPTY that follows for a/b is dropped.
  void note(int e, const std::filesystem::path& p) {
    if (!first_) first_ = error_at(e, p);
  }

  std::optional<RemoveTreeError> first_;

 private:
  Where root_;
};

}  // namespace

tl::expected<void, RemoveTreeError> remove_tree_one_fs(const std::filesystem::path& path) {
  int err = 0;
  auto top = inspect(AT_FDCWD, path.c_str(), err);
  if (!top) {
    // A missing path counts as success, so the call can be repeated.
    if (err == ENOENT) return {};
    return tl::make_unexpected(error_at(err, path));
  }
  if (!top->is_dir) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return tl::make_unexpected(error_at(errno, path));
    return {};
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return tl::make_unexpected(error_at(errno, path));
  Remover remover(top->where);
  remover.empty(std::move(fd), path);
  if (remover.first_) return tl::make_unexpected(*remover.first_);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return tl::make_unexpected(error_at(errno, path));
  return {};
}

}  // namespace vorn_common
