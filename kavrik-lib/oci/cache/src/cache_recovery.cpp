// The recovery of a damaged "index.json": the damaged file set aside and an
// index rebuilt from what the image directories hold.
#include "kavrik/oci/cache.hpp"

#include "kavrik/utils/atomic_write.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "cache_internal.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavrik::cache_detail {

// Reads "index.json" for opening. On failure `damaged` tells whether the
// file (or what stands in its place) cannot be an index at all, as opposed
// to a failure to read it that says nothing about the file.
tl::expected<CacheIndex, Error> read_for_open(const std::filesystem::path& dir, vorn_common::FileSystem& fs,
                                              bool& damaged) {
  damaged = false;
  struct stat st {};
  if (::stat(index_path(dir).c_str(), &st) != 0) return tl::make_unexpected(Error(IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) {
    damaged = true;
    // Never read: a FIFO would block the opening.
    return tl::make_unexpected(
        Error(S_ISDIR(st.st_mode) ? IoError(std::make_error_code(std::errc::is_a_directory))
                                  : IoError(std::make_error_code(std::errc::invalid_argument), "not a regular file")));
  }
  auto index = read_cache_index(dir, fs);
  if (!index) {
    const JsonError* json = index.error().json_cause();
    const IoError* io = index.error().io_cause();
    // An unpositioned JSON error is no memory, not the text's fault.
    damaged = (json != nullptr && json->positioned) ||
              (io != nullptr && io->code == std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return index;
}

namespace {

// The digest an image directory is named after: `digest_to_dirname` undone.
std::string dirname_to_digest(const std::string& name) {
  const auto dash = name.find('-');
  if (dash == std::string::npos) return "sha256:" + name;
  std::string digest = name;
  digest[dash] = ':';
  return digest;
}

// The layer files of an image directory in layer order, as the pull and the
// import name them ("layer-<index>-<digest>.tar.gz"); none unless they are
// layers 0 to n-1, each once, with n of at least 1.
std::optional<std::vector<std::string>> layer_files(const fs::path& image_dir) {
  const auto files = entries_of(image_dir, [](const std::string& name, const fs::file_status& status) {
    return name.starts_with("layer-") && name.ends_with(".tar.gz") && vorn_common::utf8::is_valid(name) &&
           fs::is_regular_file(status);
  });
  std::map<std::size_t, std::string> found;
  bool doubled = false;
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::size_t digits = name.find_first_not_of("0123456789", 6);
    if (digits == 6 || digits > 15 || name[digits] != '-') continue;
    const std::size_t layer = std::stoul(name.substr(6, digits - 6));
    doubled = doubled || !found.emplace(layer, path.string()).second;
  }
  if (doubled || found.empty() || found.rbegin()->first != found.size() - 1) return std::nullopt;
  std::vector<std::string> paths;
  for (auto& [layer, path] : found) paths.push_back(std::move(path));
  return paths;
}

// An index of what the image directories hold: an entry for each directory
// named by a digest that holds its layer files, with its unpacked tree when
// "rootfs" is there (a tree is moved there only once complete). References
// and configurations are not on disk; the next pull or import of an image
// brings them.
CacheIndex rebuild_index(const fs::path& images_dir) {
  CacheIndex index;
  for (const auto& dir : image_dirs(images_dir)) {
    const std::string key = dir.filename().string();
    const std::string digest = dirname_to_digest(key);
    if (!vorn_common::utf8::is_valid(dir.native()) || digest_to_dirname(digest) != key) continue;
    auto layers = layer_files(dir);
    if (!layers) continue;
    CachedImage entry;
    entry.digest = digest;
    entry.size = layer_bytes(*layers);
    entry.created_at = UtcTime::now();
    entry.last_used_at = UtcTime::now();
    entry.layer_paths = std::move(*layers);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir / "rootfs", ec))) entry.rootfs_path = (dir / "rootfs").string();
    index.images.emplace(key, std::move(entry));
  }
  return index;
}

// Moves "index.json" to "index.json.damaged-<UTC time>", never over another
// file; the new path.
tl::expected<fs::path, IoError> set_aside(const fs::path& dir) {
  std::string stamp = format_rfc3339(UtcTime::now());
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const fs::path from = index_path(dir);
  for (int n = 1;; ++n) {
    const fs::path to =
        dir / (std::string(kIndexFile) + ".damaged-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string()));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST || n == 100) return tl::make_unexpected(IoError::last_os_error());
  }
}

}  // namespace

// Under "index.lock": reads "index.json" again (another process may have
// mended it meanwhile), and when it is still damaged sets it aside and saves
// an index rebuilt from the image directories in its place. Nothing of the
// images is touched. A failed save puts the damaged file back, so that the
// next opening finds it again instead of no index.
tl::expected<CacheIndex, Error> recover_index(const ImageCache& cache) {
  const fs::path& dir = cache.images_dir;
  auto lock = acquire_dir_lock(index_path(dir));
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  auto exists = index_exists(dir);
  if (!exists) return tl::make_unexpected(std::move(exists.error()));
  if (!*exists) return CacheIndex{};
  bool damaged = false;
  auto index = read_for_open(dir, *cache.file_system, damaged);
  if (index || !damaged) return index;

  auto aside = set_aside(dir);
  if (!aside) return tl::make_unexpected(Error(std::move(aside.error())));
  CacheIndex rebuilt = rebuild_index(dir);
  if (auto saved = save_index(cache, rebuilt); !saved) {
    (void)::renameat2(AT_FDCWD, aside->c_str(), AT_FDCWD, index_path(dir).c_str(), RENAME_NOREPLACE);
    return tl::make_unexpected(std::move(saved.error()));
  }
  vorn_common::log::event(kLogTarget, vorn_common::log::Level::Error,
                          "Damaged image index set aside; rebuilt from the image directories",
                          {{"path", vorn_common::utf8::make_valid(index_path(dir).native())},
                           {"set_aside_as", vorn_common::utf8::make_valid(aside->native())},
                           {"error", index.error().display()},
                           {"images", rebuilt.images.size()}});
  return rebuilt;
}

}  // namespace kavrik::cache_detail
