// A directory tree that layer entries are written into, with nothing ever
// reached outside it.
//
// Every directory is looked up with openat2(2) and RESOLVE_BENEATH (plus
// RESOLVE_NO_MAGICLINKS) from the descriptor of the tree's root: symbolic
// links that stay inside the tree are followed, and a lookup that would leave
// it (an absolute link, a ".." too many, a /proc magic link) fails with
// EXDEV instead of being followed. The last component of a path is never
// followed: it is created, replaced or removed with the *at calls relative
// to its resolved parent (O_NOFOLLOW / AT_SYMLINK_NOFOLLOW), so a link
// planted at an entry's place is replaced, not written through. Removal of a
// directory tree walks it by descriptors and never follows a link.
//
// Resolved directories are cached by path; anything that removes an entry
// drops the cache, since a removed or replaced directory changes what later
// paths resolve to.
//
// Errors are the system's (`std::error_code`). Move-only; one thread.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>
#include <vorn_common/unique_fd.hpp>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kavrik::oci::detail {

using Fd = vorn_common::UniqueFd;

// A path inside the tree as its components: no empty, "." or ".." parts.
using RelPath = std::vector<std::string>;

[[nodiscard]] std::string join(std::span<const std::string> parts);

class ConfinedTree {
 public:
  [[nodiscard]] static tl::expected<ConfinedTree, std::error_code> open(const std::filesystem::path& root);

  [[nodiscard]] int root() const { return root_.get(); }

  // A descriptor (O_PATH) of the directory `dir`, valid until the next call
  // of `directory` (also across `forget`). With `create`, missing directories on the way
  // are made (mode 0755 before the umask); an existing non-directory is an
  // error (ENOTDIR), never replaced. `existed`, when given, is set to the
  // number of leading components that were there already (`dir.size()`
  // when this call made none).
  [[nodiscard]] tl::expected<int, std::error_code> directory(std::span<const std::string> dir, bool create,
                                                             std::size_t* existed = nullptr);
  // `rel` opened beneath the root with `flags` (O_CLOEXEC added); the last
  // component is followed only when `flags` lacks O_NOFOLLOW.
  [[nodiscard]] tl::expected<Fd, std::error_code> open_beneath(std::span<const std::string> rel, int flags) const;
  // Drops the cached directories; their descriptors stay open until the next
  // call of `directory`.
  void forget();

 private:
  explicit ConfinedTree(Fd root) : root_(std::move(root)) {}

  Fd root_;
  std::unordered_map<std::string, Fd> cache_;
  std::vector<Fd> retired_;
};

// Removes `name` in `dirfd`: a non-directory as itself, a directory with
// everything below it. Links are removed, never followed.
[[nodiscard]] tl::expected<void, std::error_code> remove_tree(int dirfd, const char* name);
// Removes every child of the open directory `dirfd` but those that `keep`
// holds for (none when it is empty); `on_failure` is told of each child that
// could not be removed (and the next one follows). Fails only when the
// directory cannot be listed.
[[nodiscard]] tl::expected<void, std::error_code> remove_children(
    int dirfd, const std::function<void(const std::string& name, std::error_code)>& on_failure,
    const std::function<bool(std::string_view name)>& keep = {});

}  // namespace kavrik::oci::detail
