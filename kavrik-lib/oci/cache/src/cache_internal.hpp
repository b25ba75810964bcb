// What the parts of the image cache share (cache.hpp states the contract):
// the index file's place, the listing of the images directory, the save of
// an index, the clean-up of interrupted work and the recovery of a damaged
// index.
//
// Stateless helpers; each blocks on the files it touches.
#pragma once

#include "kavrik/oci/cache.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kavrik::cache_detail {

namespace fs = std::filesystem;

inline constexpr std::string_view kIndexFile = "index.json";
inline constexpr std::string_view kLogTarget = "kavrik_lib::oci::cache";
// An image's whole layer list, beside its layers (`write_layer_list`).
inline constexpr std::string_view kLayerListFile = "layers.json";

[[nodiscard]] inline fs::path index_path(const fs::path& dir) { return dir / kIndexFile; }

// The entries of `dir` whose name and (unfollowed) status `match` accepts;
// none when it cannot be listed.
template <class Match>
std::vector<fs::path> entries_of(const fs::path& dir, Match&& match) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (!status_ec && match(it->path().filename().string(), status)) out.push_back(it->path());
  }
  return out;
}

// Whether "index.json" exists; an error when that cannot be told.
[[nodiscard]] tl::expected<bool, Error> index_exists(const fs::path& dir);

// The directories of `images_dir` that may be images (not hidden).
[[nodiscard]] std::vector<fs::path> image_dirs(const fs::path& images_dir);

// The bytes of the files at `paths` (a file that cannot be examined counts 0).
[[nodiscard]] std::uint64_t layer_bytes(const std::vector<std::string>& paths);

// Writes `index` as "index.json" atomically; callers hold "index.lock".
[[nodiscard]] tl::expected<void, Error> save_index(const ImageCache& cache, const CacheIndex& index);

// Reads "index.json" for opening. On failure `damaged` tells whether the
// file (or what stands in its place) cannot be an index at all, as opposed
// to a failure to read it that says nothing about the file.
[[nodiscard]] tl::expected<CacheIndex, Error> read_for_open(const fs::path& dir, vorn_common::FileSystem& fs,
                                                            bool& damaged);

// Who reads the index, which says what a missing or damaged file becomes.
enum class Reading {
  // An opening: a missing file beside image directories is rebuilt from
  // them and saved (ERROR "Image index missing; ..."), a damaged one set
  // aside and replaced by the rebuilt index (ERROR "Damaged image index set
  // aside; ...").
  Open,
  // A reload: the same for a missing file; a damaged one is its error.
  Load,
  // A change that saves the index itself (an update, a record): a missing
  // file is rebuilt in memory only and said nothing of (a first pull into
  // an empty cache finds its own image there); a damaged one is its error.
  Change,
};

// The whole index as "index.json" holds it, under "index.lock" (which
// callers hold). With no "index.json", the index rebuilt from the image
// directories (empty, and nothing written, when they hold no complete
// image).
[[nodiscard]] tl::expected<CacheIndex, Error> index_under_lock(const ImageCache& cache, Reading reading);

// The same for `Reading::Open` and `Reading::Load` without the lock while
// the file is healthy; a file that is missing (with image directories
// beside it), damaged or gone between the look and the read is read again
// once "index.lock" is free, and looked at under it when still so, so that
// another process's recovery is waited for, never taken for an error or no
// index.
[[nodiscard]] tl::expected<CacheIndex, Error> read_index(const ImageCache& cache, Reading reading);

// Removes what killed pulls, imports, unpackings and saves left, taking only
// locks that are free.
void remove_interrupted_work(const fs::path& images_dir);

}  // namespace kavrik::cache_detail
