/*
 * Turns a directory tree into a sorted map from relative path to a one-line description, so that
 * two trees can be compared as plain maps. `tree_snapshot` walks the tree and asks `describe` for
 * each entry it keeps; `describe` formats type, mode and owner, and for a regular file adds its
 * size and the hash from `file_sha256`. Symbolic links are described, not followed. Modification
 * times and hard links do not show in the result.
 */
#include "kavrik/oci/testsupport/tree_snapshot.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace kavrik::oci::layertest {
namespace {

std::string file_sha256(const std::filesystem::path& path) {
  // O_NOFOLLOW agrees with the lstat in `describe`: a path whose last component is a link fails to
  // open instead of having its target hashed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("cannot read " + path.string());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string describe(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions. A directory
  // of mode 0755 owned by root gives "dir 0755 0:0".
  const auto head = [&](std::string_view type) {
    return fmt::format("{} {:04o} {}:{}", type, st.st_mode & 07777, st.st_uid, st.st_gid);
  };
  switch (st.st_mode & S_IFMT) {
    case S_IFREG: return head("file") + fmt::format(" {} {}", st.st_size, file_sha256(path));
    case S_IFDIR: return head("dir");
    case S_IFLNK: {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(path, ec);
      return head("link") + " -> " + target.string();
    }
    case S_IFCHR: return head("char") + fmt::format(" {},{}", major(st.st_rdev), minor(st.st_rdev));
    case S_IFBLK: return head("block") + fmt::format(" {},{}", major(st.st_rdev), minor(st.st_rdev));
    case S_IFIFO: return head("fifo");
    default: return head("other");
  }
}

}  // namespace

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root, const std::set<std::string>& skip) {
  std::map<std::string, std::string> out;
  // The iterator yields only what lies below the root, so the root gets its own entry here.
  out["."] = describe(root);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec);
  if (ec) throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
    const std::string rel = it->path().lexically_relative(root).string();
    // Names must match the whole relative path, such as "a/b". Skipping a directory also drops
    // what is below it; without stopping the recursion its children would still be listed, as
    // their own paths are not in the set.
    if (skip.contains(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    out[rel] = describe(it->path());
  }
  return out;
}

}  // namespace kavrik::oci::layertest
