// The recovery of a damaged "index.json": the damaged file set aside and an
// index rebuilt from what the image directories hold.
#include "kavrik/oci/cache.hpp"

#include "kavrik/utils/atomic_write.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "cache_internal.hpp"

#include <vorn_common/json_record.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavrik {
namespace cache_detail {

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

// A layer file's name as the pull and the import give it (`layer_file_name`):
// nothing that could leave the image's directory.
bool is_layer_file_name(const std::string& name) {
  if (!name.starts_with("layer-") || !name.ends_with(".tar.gz") || name.find('/') != std::string::npos) return false;
  const std::size_t digits = name.find_first_not_of("0123456789", 6);
  return digits != 6 && digits != std::string::npos && name[digits] == '-' && vorn_common::utf8::is_valid(name);
}

// The image's whole layer list from its "layers.json" as paths in its
// directory; none unless the list holds at least one layer and every listed
// layer file is there. A pull or an import writes the list before its first
// layer, so the layers a cut pull left never pass for the whole image.
std::optional<std::vector<std::string>> complete_layers(const fs::path& image_dir) {
  auto text = read_text_file(image_dir / kLayerListFile);
  if (!text) return std::nullopt;
  auto names = vorn_common::json::read_document<std::vector<std::string>>(*text, vorn_common::json::read_string_list);
  if (!names || names->empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& name : *names) {
    if (!is_layer_file_name(name)) return std::nullopt;
    const fs::path path = image_dir / name;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
    paths.push_back(path.string());
  }
  return paths;
}

// An index of what the image directories hold: an entry for each directory
// named by a digest that holds every layer of its list, with its unpacked
// tree when "rootfs" is there (only a whole tree is ever moved there).
// References and configurations are not on disk; the next pull or import of
// an image brings them.
CacheIndex rebuild_index(const fs::path& images_dir) {
  CacheIndex index;
  for (const auto& dir : image_dirs(images_dir)) {
    const std::string key = dir.filename().string();
    const std::string digest = dirname_to_digest(key);
    if (!vorn_common::utf8::is_valid(dir.native()) || digest_to_dirname(digest) != key) continue;
    auto layers = complete_layers(dir);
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

std::string aside_name(int n) {
  std::string stamp = format_rfc3339(UtcTime::now());
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return std::string(kIndexFile) + ".damaged-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string());
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Keeps the damaged "index.json" as "index.json.damaged-<UTC time>" (never
// over another file) and puts `rebuilt` in its place, so that "index.json"
// exists at every instant: the damaged file gets its second name first (a
// hard link), then the rebuilt index replaces it in one rename. A directory
// cannot be linked: the rebuilt index is written under the new name and
// then exchanged with it. On failure "index.json" is as it was and no new
// name is left. The new name.
tl::expected<fs::path, Error> replace_damaged(const ImageCache& cache, const CacheIndex& rebuilt) {
  const fs::path& dir = cache.images_dir;
  const fs::path index = index_path(dir);
  struct stat st {};
  if (::lstat(index.c_str(), &st) != 0) return tl::make_unexpected(Error(IoError::last_os_error()));
  for (int n = 1;; ++n) {
    const fs::path aside = dir / aside_name(n);
    if (!S_ISDIR(st.st_mode)) {
      if (::linkat(AT_FDCWD, index.c_str(), AT_FDCWD, aside.c_str(), 0) != 0) {
        if (errno == EEXIST && n < 100) continue;
        return tl::make_unexpected(Error(IoError::last_os_error()));
      }
      if (auto saved = save_index(cache, rebuilt); !saved) {
        if (same_file(index, aside)) (void)::unlink(aside.c_str());
        return tl::make_unexpected(std::move(saved.error()));
      }
      return aside;
    }
    // Only this process (holding "index.lock") makes such names.
    struct stat taken {};
    if (::lstat(aside.c_str(), &taken) == 0 || errno != ENOENT) {
      if (n < 100) continue;
      return tl::make_unexpected(Error(IoError(std::make_error_code(std::errc::file_exists))));
    }
    auto text = cache_index_to_json(rebuilt);
    if (!text) return tl::make_unexpected(Error(std::move(text.error())));
    if (auto written = write_file_atomic(aside, *text, *cache.file_system); !written) {
      return tl::make_unexpected(Error(std::move(written.error())));
    }
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, index.c_str(), RENAME_EXCHANGE) != 0) {
      const IoError error = IoError::last_os_error();
      (void)::unlink(aside.c_str());
      return tl::make_unexpected(Error(error));
    }
    (void)cache.file_system->sync_directory(dir.c_str());
    return aside;
  }
}

void log_rebuilt(const fs::path& dir, const std::optional<fs::path>& aside, const std::string& error,
                 std::size_t images) {
  namespace log = vorn_common::log;
  const std::string path = vorn_common::utf8::make_valid(index_path(dir).native());
  if (aside) {
    log::event(kLogTarget, log::Level::Error, "Damaged image index set aside; rebuilt from the image directories",
               {{"path", path},
                {"set_aside_as", vorn_common::utf8::make_valid(aside->native())},
                {"error", error},
                {"images", images}});
  } else {
    log::event(kLogTarget, log::Level::Error, "Image index missing; rebuilt from the image directories",
               {{"path", path}, {"images", images}});
  }
}

}  // namespace

tl::expected<CacheIndex, Error> index_under_lock(const ImageCache& cache, Reading reading) {
  const fs::path& dir = cache.images_dir;
  auto exists = index_exists(dir);
  if (!exists) return tl::make_unexpected(std::move(exists.error()));
  if (!*exists) {
    // Images on disk without an index (it was removed, or a pull or import
    // has not recorded its first image yet): the index is what they hold.
    CacheIndex rebuilt = rebuild_index(dir);
    if (rebuilt.images.empty() || reading == Reading::Change) return rebuilt;
    if (auto saved = save_index(cache, rebuilt); !saved) return tl::make_unexpected(std::move(saved.error()));
    log_rebuilt(dir, std::nullopt, {}, rebuilt.images.size());
    return rebuilt;
  }
  bool damaged = false;
  auto index = read_for_open(dir, *cache.file_system, damaged);
  if (index || !damaged || reading != Reading::Open) return index;

  CacheIndex rebuilt = rebuild_index(dir);
  auto aside = replace_damaged(cache, rebuilt);
  if (!aside) return tl::make_unexpected(std::move(aside.error()));
  log_rebuilt(dir, *aside, index.error().display(), rebuilt.images.size());
  return rebuilt;
}

namespace {

// The index read without the lock; none when it must be looked at under the
// lock: missing with image directories beside it, damaged (another process
// may be replacing it that moment), or gone between the look and the read.
std::optional<tl::expected<CacheIndex, Error>> read_unlocked(const ImageCache& cache) {
  const fs::path& dir = cache.images_dir;
  auto exists = index_exists(dir);
  if (!exists) return tl::expected<CacheIndex, Error>(tl::make_unexpected(std::move(exists.error())));
  if (!*exists) {
    if (image_dirs(dir).empty()) return CacheIndex{};
    return std::nullopt;
  }
  bool damaged = false;
  auto index = read_for_open(dir, *cache.file_system, damaged);
  if (index) return index;
  const IoError* io = index.error().io_cause();
  if (!damaged && (io == nullptr || io->code != std::make_error_code(std::errc::no_such_file_or_directory))) {
    return index;
  }
  return std::nullopt;
}

}  // namespace

tl::expected<CacheIndex, Error> read_index(const ImageCache& cache, Reading reading) {
  if (auto index = read_unlocked(cache)) return std::move(*index);
  // Whoever holds the lock may be recovering the index: once it is free the
  // file is read again, still without it, so that many openings waiting for
  // one recovery then read at once.
  {
    auto lock = acquire_dir_lock(index_path(cache.images_dir));
    if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  }
  if (auto index = read_unlocked(cache)) return std::move(*index);
  auto lock = acquire_dir_lock(index_path(cache.images_dir));
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  return index_under_lock(cache, reading);
}

}  // namespace cache_detail

tl::expected<void, IoError> write_layer_list(const std::filesystem::path& image_dir,
                                             const std::vector<std::string>& layer_file_names) {
  std::string text;
  try {
    text = nlohmann::json(layer_file_names).dump();
  } catch (const std::exception& e) {  // a name that is not UTF-8, or no memory
    return tl::make_unexpected(IoError(std::make_error_code(std::errc::invalid_argument), e.what()));
  }
  const std::filesystem::path path = image_dir / cache_detail::kLayerListFile;
  // A manifest's layers never change: an image pulled again has its list.
  if (auto existing = read_text_file(path); existing && *existing == text) return {};
  return write_file_atomic(path, text);
}

}  // namespace kavrik
