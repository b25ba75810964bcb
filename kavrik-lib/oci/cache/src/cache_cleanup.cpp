// The clean-up of what interrupted work leaves in the images directory, and
// the locks that keep it away from work in progress.
#include "kavrik/oci/cache.hpp"

#include "kavrik/utils/file_lock.hpp"
#include "kavrik/utils/remove_tree.hpp"
#include "cache_internal.hpp"

#include <vorn_common/atomic_file.hpp>

#include <string>
#include <vector>

namespace kavrik {
namespace cache_detail {
namespace {

// Guarded names whose lock files are "image.lock" and "import.lock".
constexpr std::string_view kImageLock = "image";
constexpr std::string_view kImportLock = "import";

// ".tmp" and 6 of [A-Za-z0-9]: an import's unpacked archive (a directory) and
// a save of "index.json" (a file) name their temporaries alike.
bool is_short_temporary(const std::string& name) {
  return vorn_common::is_atomic_temporary_name(name, vorn_common::TempName::Short);
}

// What a pull or an import writes beside a layer file, and an unpacking
// beside "rootfs", while it holds the image's lock.
bool is_image_temporary(const std::string& name, const fs::file_status& status) {
  if (name.starts_with(".layer-") && name.ends_with(".tmp")) return fs::is_regular_file(status);
  if (name.starts_with(".rootfs-extract-")) return fs::is_directory(status);
  return is_short_temporary(name) && fs::is_regular_file(status);  // of "layers.json"
}

// What an import writes in the images directory while it holds "import.lock"
// shared: its spooled save and its unpacked archive.
bool is_import_temporary(const std::string& name, const fs::file_status& status) {
  if (name.starts_with(".save-")) return fs::is_regular_file(status);
  return is_short_temporary(name) && fs::is_directory(status);
}

// What a save of "index.json" writes beside it while it holds "index.lock".
bool is_index_temporary(const std::string& name, const fs::file_status& status) {
  return is_short_temporary(name) && fs::is_regular_file(status);
}

// Removes what `match` finds in `dir` while holding the lock of `guarded`,
// taken only if it is free: its holder may be writing those very entries.
template <class Match>
void remove_when_free(const fs::path& dir, const fs::path& guarded, Match&& match) {
  if (entries_of(dir, match).empty()) return;
  auto lock = try_acquire_dir_lock(guarded);
  if (!lock || !lock->has_value()) return;
  // Listed again: before the lock was taken, their writer may have finished.
  for (const auto& path : entries_of(dir, match)) (void)remove_tree_one_fs(path);
}

}  // namespace

std::vector<fs::path> image_dirs(const fs::path& images_dir) {
  return entries_of(images_dir, [](const std::string& name, const fs::file_status& status) {
    return !name.starts_with('.') && fs::is_directory(status);
  });
}

void remove_interrupted_work(const fs::path& images_dir) {
  for (const auto& dir : image_dirs(images_dir)) remove_when_free(dir, dir / kImageLock, is_image_temporary);
  remove_when_free(images_dir, images_dir / kImportLock, is_import_temporary);
  remove_when_free(images_dir, index_path(images_dir), is_index_temporary);
}

}  // namespace cache_detail

tl::expected<DirLock, IoError> lock_image_dir(const std::filesystem::path& image_dir) {
  return acquire_dir_lock(image_dir / cache_detail::kImageLock);
}

tl::expected<DirLock, IoError> lock_image_dir_without_place(const std::filesystem::path& image_dir) {
  return acquire_dir_lock_without_place(image_dir / cache_detail::kImageLock, nullptr);
}

tl::expected<DirLock, IoError> lock_for_import(const std::filesystem::path& images_dir) {
  return acquire_shared_lock(images_dir / cache_detail::kImportLock);
}

}  // namespace kavrik
