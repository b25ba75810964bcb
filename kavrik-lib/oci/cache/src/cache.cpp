/*
 * Opens the image index of a directory, looks images up in it and changes it. A change takes the
 * index lock, gets the file's content from `index_under_lock`, edits that local copy, saves it and
 * only then moves it into `cache.index`. A look-up reads `cache.index` alone, so it sees what
 * other processes saved only after a load or a change. The `Reading` value tells the shared
 * reading code which kind of caller it serves.
 */
#include "kavrik/oci/cache.hpp"

#include "kavrik/utils/atomic_write.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "cache_internal.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/utf8.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kavrik {
namespace cache_detail {

// Sums the sizes of the files that can be examined; a missing one adds nothing and is no error.
std::uint64_t layer_bytes(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    // `st_size` is signed, so a negative value is skipped before the cast would turn it into a
    // huge one.
    if (::stat(p.c_str(), &st) != 0 || st.st_size < 0) continue;
    const auto n = static_cast<std::uint64_t>(st.st_size);
    // The room left is compared before adding, since an unsigned sum would wrap. With `total` 5
    // below the maximum and `n` 10, 10 > 5 and the result stays at the maximum.
    total =
        n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
  }
  return total;
}

// Takes the index separately from the cache so that a changed copy can be saved while
// `cache.index` still holds the old state. The text is complete before the file is touched, so an
// index that cannot be written as JSON leaves the file alone. It takes no lock itself.
tl::expected<void, Error> save_index(const ImageCache& cache, const CacheIndex& index) {
  auto text = cache_index_to_json(index);
  if (!text) return tl::make_unexpected(Error(std::move(text.error())));
  if (auto w = write_file_atomic(index_path(cache.images_dir), *text, *cache.file_system); !w) {
    return tl::make_unexpected(Error(std::move(w.error())));
  }
  return {};
}

// True means only that something has that name, a directory included. `stat` follows links, so a
// link to nowhere reads as missing.
tl::expected<bool, Error> index_exists(const fs::path& dir) {
  struct stat st {};
  if (::stat(index_path(dir).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return tl::make_unexpected(Error(IoError::last_os_error()));
}

}  // namespace cache_detail

namespace {

using cache_detail::index_path;
using cache_detail::layer_bytes;
using cache_detail::save_index;

}  // namespace

tl::expected<ImageCache, Error> open_image_cache(const std::filesystem::path& images_dir, vorn_common::FileSystem& fs) {
  // The mode given here does not change a directory that already exists, which is why `chmod`
  // follows.
  if (auto made = vorn_common::make_directories(images_dir, 0700); !made) {
    return tl::make_unexpected(Error(IoError(made.error())));
  }
  // Unpacked root file systems below hold set-user-id files and device
  // nodes with the image's owners: no other user may reach them.
  if (::chmod(images_dir.c_str(), 0700) != 0) return tl::make_unexpected(Error(IoError::last_os_error()));
  cache_detail::remove_interrupted_work(images_dir);
  // The cache keeps a pointer to `fs`, which must therefore outlive it.
  ImageCache cache{images_dir, {}, &fs};
  auto index = cache_detail::read_index(cache, cache_detail::Reading::Open);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  cache.index = std::move(*index);
  return cache;
}

// Unlike opening, this neither cleans up nor changes the directory's mode.
tl::expected<void, Error> load_cache_index(ImageCache& cache) {
  auto index = cache_detail::read_index(cache, cache_detail::Reading::Load);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  cache.index = std::move(*index);
  return {};
}

// Writes the in-memory index without reading the file again, so entries saved by others since the
// last load would be replaced.
tl::expected<void, Error> save_cache_index(const ImageCache& cache) { return save_index(cache, cache.index); }

// The key look-up comes first, so a digest such as "sha256:ab" finds the entry "ab" directly.
// Otherwise "alpine" is searched for as "docker.io/library/alpine:latest" and also as passed,
// because an import records its reference unchanged. Entries are visited in key order, which
// decides when several hold the reference.
std::optional<CachedImage> find_cached_image(const ImageCache& cache, std::string_view reference) {
  const auto& images = cache.index.images;
  if (auto it = images.find(digest_to_dirname(reference)); it != images.end()) return it->second;
  const std::string normalised = normalize_image_ref(reference);
  for (const auto& [key, entry] : images) {
    for (const auto& ref : entry.refs) {
      if (ref == normalised || ref == reference) return entry;
    }
  }
  return std::nullopt;
}

tl::expected<CachedImage, Error> update_cache_entry(ImageCache& cache, const PulledImage& pulled) {
  // The lock is held until the function returns. Releasing it between the read and the save would
  // let another process's entry be overwritten.
  auto lock = acquire_dir_lock(index_path(cache.images_dir));
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  // The change is made on the file's content and kept in memory only once
  // saved: after a failed save a retry must not find it.
  auto index = cache_detail::index_under_lock(cache, cache_detail::Reading::Change);
  if (!index) return tl::make_unexpected(std::move(index.error()));

  std::string key = digest_to_dirname(pulled.digest);
  CachedImage copy;
  if (auto it = index->images.find(key); it != index->images.end()) {
    CachedImage& entry = it->second;
    entry.last_used_at = UtcTime::now();
    // A reference already present keeps its place, which keeps the list free of duplicates and
    // oldest first.
    if (std::find(entry.refs.begin(), entry.refs.end(), pulled.reference) == entry.refs.end()) {
      entry.refs.push_back(pulled.reference);
    }
    // The manifest names the whole image: an entry rebuilt from its
    // directory, or written by an older version from a cut pull's layers,
    // may hold fewer.
    if (entry.layer_paths != pulled.layer_paths) {
      // The size is measured again only when the list differs, and a different order counts as a
      // difference.
      entry.layer_paths = pulled.layer_paths;
      entry.size = layer_bytes(pulled.layer_paths);
    }
    // An entry rebuilt from its directory (its index was damaged) has none.
    if (!entry.config && pulled.config) {
      // Configuration and labels are set together, and a configuration the entry already has is
      // kept.
      entry.config = pulled.config;
      entry.labels = pulled.config->labels;
    }
    copy = entry;
  } else {
    CachedImage entry;
    entry.digest = pulled.digest;
    entry.refs = {pulled.reference};
    entry.size = layer_bytes(pulled.layer_paths);
    entry.created_at = UtcTime::now();
    entry.last_used_at = UtcTime::now();
    entry.layer_paths = pulled.layer_paths;
    entry.config = pulled.config;
    if (pulled.config) entry.labels = pulled.config->labels;
    // Copied before the entry is moved into the map.
    copy = entry;
    index->images.emplace(std::move(key), std::move(entry));
  }
  if (auto saved = save_index(cache, *index); !saved) return tl::make_unexpected(std::move(saved.error()));
  // This also brings in what other processes saved since the last read.
  cache.index = std::move(*index);
  return copy;
}

tl::expected<void, Error> record_rootfs_path(ImageCache& cache, std::string_view key,
                                             const std::filesystem::path& rootfs) {
  auto lock = acquire_dir_lock(index_path(cache.images_dir));
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  auto index = cache_detail::index_under_lock(cache, cache_detail::Reading::Change);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  // `key` has to be in directory form already: "ab" matches, "sha256:ab" does not. The map
  // compares `std::string` keys, hence the conversion.
  if (auto it = index->images.find(std::string(key)); it != index->images.end()) {
    // A path may hold arbitrary bytes, and text that is not UTF-8 would make the save fail.
    it->second.rootfs_path = vorn_common::utf8::make_valid(rootfs.native());
    it->second.last_used_at = UtcTime::now();
  }
  // Saved even when the key was unknown, and the in-memory index is refreshed in that case too.
  if (auto saved = save_index(cache, *index); !saved) return tl::make_unexpected(std::move(saved.error()));
  cache.index = std::move(*index);
  return {};
}

}  // namespace kavrik
