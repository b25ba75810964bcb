/*
 * Reaches directories below one root descriptor without letting a path lead out of it, and removes
 * trees by descriptor and name. Lookups go through openat2_beneath, where the kernel enforces the
 * limit; ConfinedTree::directory caches the descriptors by joined path and can create missing
 * levels. A cached descriptor goes on naming the directory it was opened on, so forget() has to
 * run once cached directories may have been removed or replaced. remove_tree and remove_children
 * call each other to empty a directory before removing it.
 */
#include "confined_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kavrik::oci::detail {
namespace {

// Enough for the directories one layer usually touches in a row; the cache is
// emptied when it grows past this.
constexpr std::size_t kMaxCachedDirectories = 512;

std::error_code last_error() { return {errno, std::system_category()}; }

tl::expected<Fd, std::error_code> openat2_beneath(int root, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses absolute paths and any ".." or symbolic link that leads out of root; links
  // that stay beneath it are followed.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT; "." names the root itself.
  const char* text = path.empty() ? "." : path.c_str();
  while (true) {
    const long fd = ::syscall(SYS_openat2, root, text, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename elsewhere raced the lookup; it is safe to retry.
    if (errno != EAGAIN && errno != EINTR) return tl::unexpected(last_error());
  }
}

}  // namespace

std::string join(std::span<const std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

tl::expected<ConfinedTree, std::error_code> ConfinedTree::open(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  return ConfinedTree(Fd(fd));
}

void ConfinedTree::forget() {
  // Descriptors already handed out as plain ints stay open here until the next directory() call
  // clears retired_.
  for (auto& [path, fd] : cache_) retired_.push_back(std::move(fd));
  cache_.clear();
}

// The returned descriptor stays owned by this object and may be closed by the next call, so
// callers must not close or keep it. *existed receives how many leading components were already
// there: for a/b/c with only a present it is 1.
tl::expected<int, std::error_code> ConfinedTree::directory(std::span<const std::string> dir, bool create,
                                                           std::size_t* existed) {
  if (existed != nullptr) *existed = dir.size();
  retired_.clear();
  if (dir.empty()) return root_.get();
  // Emptied before the lookup, so the descriptor this call returns is not among those closed.
  if (cache_.size() > kMaxCachedDirectories) cache_.clear();
  std::string key = join(dir);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second.get();
  auto found = openat2_beneath(root_.get(), key, O_PATH | O_DIRECTORY);
  if (found) return cache_.insert_or_assign(std::move(key), std::move(*found)).first->second.get();
  if (found.error() != std::errc::no_such_file_or_directory || !create) return tl::unexpected(found.error());

  // Some directory on the way is missing: walk down, making what is missing.
  int parent = root_.get();
  std::string prefix;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    const std::string& part = dir[i];
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    if (auto it = cache_.find(prefix); it != cache_.end()) {
      parent = it->second.get();
      continue;
    }
    auto step = openat2_beneath(root_.get(), prefix, O_PATH | O_DIRECTORY);
    if (!step && step.error() == std::errc::no_such_file_or_directory) {
      if (::mkdirat(parent, part.c_str(), 0755) == 0) {
        if (existed != nullptr && *existed == dir.size()) *existed = i;
      } else if (errno != EEXIST) {
        return tl::unexpected(last_error());
      }
      // EEXIST also leads here: either someone else has just made the directory, which now opens,
      // or the name is a link to a missing target, which fails again and is returned below.
      step = openat2_beneath(root_.get(), prefix, O_PATH | O_DIRECTORY);
    }
    if (!step) return tl::unexpected(step.error());
    parent = cache_.insert_or_assign(prefix, std::move(*step)).first->second.get();
  }
  return parent;
}

tl::expected<Fd, std::error_code> ConfinedTree::open_beneath(std::span<const std::string> rel, int flags) const {
  return openat2_beneath(root_.get(), join(rel), flags);
}

tl::expected<void, std::error_code> remove_tree(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0) return {};
  // Linux answers EISDIR for a directory; anything else, a symbolic link included, was unlinked
  // itself without being followed.
  if (errno != EISDIR) return tl::unexpected(last_error());
  Fd dir(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return tl::unexpected(last_error());
  std::error_code first;
  auto listed = remove_children(dir.get(), [&](const std::string&, std::error_code ec) {
    if (!first) first = ec;
  });
  if (!listed) return tl::unexpected(listed.error());
  // A child that could not be removed makes this fail as "not empty", so the child's own error is
  // reported instead.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return tl::unexpected(first ? first : last_error());
  return {};
}

tl::expected<void, std::error_code> remove_children(
    int dirfd, const std::function<void(const std::string& name, std::error_code)>& on_failure,
    const std::function<bool(std::string_view name)>& keep) {
  // The names are taken first and the directory closed before anything is
  // removed, so that a deep tree holds one descriptor per level only.
  std::vector<std::string> names;
  {
    // Opening "." anew gives a readable descriptor even where dirfd is O_PATH, and closedir can
    // close it while dirfd stays the caller's.
    const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return tl::unexpected(last_error());
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
      // Saved first, since close may overwrite errno.
      const std::error_code ec = last_error();
      ::close(listing);
      return tl::unexpected(ec);
    }
    while (true) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      const std::string_view n = e->d_name;
      if (n == "." || n == ".." || (keep && keep(n))) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : names) {
    // One failure does not stop the rest; it reaches the caller through on_failure, and the
    // function still returns success.
    if (auto removed = remove_tree(dirfd, n.c_str()); !removed) on_failure(n, removed.error());
  }
  return {};
}

}  // namespace kavrik::oci::detail
