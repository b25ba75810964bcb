// The image cache: which images were pulled or imported into the images
// directory, under which references, where their layer files and unpacked
// root file systems lie and how each image wants to be run.
//
// On disk, in the images directory: "index.json" (the `CacheIndex`),
// "index.lock" (serialises every read-modify-write of "index.json" among all
// processes using the directory) and one directory per image, named by
// `digest_to_dirname` of its digest, which is also the entry's key.
//
// On disk in each image directory: "layers.json", the image's whole layer
// list (the names of its layer files in layer order, a JSON array of
// texts), which a pull or an import writes with `write_layer_list` under the
// image's lock before its first layer file; the layer files; "rootfs", the
// unpacked tree, which only ever appears whole (renamed there complete).
//
// `open_image_cache` creates the directory when missing, makes it private
// (mode 0700: the unpacked root file systems below it hold set-user-id files
// and device nodes with the image's owners) and reads "index.json". A file
// whose existence cannot be determined (stat fails for another reason than
// ENOENT), or that cannot be read, is an `Io` error rather than an empty
// index, so that a later save cannot replace an index this process merely
// failed to look at.
//
// "index.json" is never absent while images are recorded: a missing one
// (removed by hand) is not taken for an empty index while image
// directories exist: under "index.lock" an index rebuilt from them (see
// below) is saved, with ERROR "Image index missing; rebuilt from the image
// directories" (fields `path`, `images`); when they hold no complete image
// the index is empty and nothing is written. `load_cache_index` does the
// same.
//
// A damaged "index.json" (a text that is not an index or not UTF-8, or
// something other than a file in its place) does not stop the opening and
// is never taken for an empty index: under "index.lock", once it is read
// again and still damaged, it gets the second name
// "index.json.damaged-<UTC time>" (a hard link, never over another file)
// and an index rebuilt from the image directories then replaces it in one
// rename (a directory in its place, which cannot be linked, is exchanged
// with the rebuilt index written under that name), so that a process killed
// at any instant leaves an "index.json". ERROR "Damaged image index set
// aside; rebuilt from the image directories" (target kavrik_lib::oci::cache;
// fields `path`, `set_aside_as`, `error`, `images`) names both files and the
// fault. The rebuilt index has an entry for each directory named by a digest
// whose "layers.json" lists at least one layer and every listed layer file
// is there (a cut pull's first layers are never taken for the whole image;
// a directory without the list, as older versions left them, is not
// recorded until its next pull or import): the digest from the name, those
// layers, "rootfs" as its tree when that directory exists, no references and
// no configuration. The images' files are not touched. When the save fails,
// "index.json" stays the damaged file and the second name goes again, and
// the save's error is returned.
//
// An opening never fails, nor reads an empty index, because another process
// is recovering the index at that moment: a file that is missing, damaged,
// or gone between the look and the read is read again under "index.lock".
//
// `update_cache_entry` and `record_rootfs_path` take "index.lock", reload the
// index from the file, change it and save it atomically, so concurrent
// processes lose no entry (with no "index.json" they start from the index
// rebuilt from the image directories, without a log line: a first pull into
// an empty cache finds its own image there); `find_cached_image` reads only
// the in-memory index. Their change reaches the in-memory index only once it is saved: a
// failed call leaves both "index.json" and the in-memory index as they were
// before it. No entry is ever removed. Updating an existing entry changes
// its use time and references, sets its layers (and size) to the pulled
// ones (the manifest's list is the whole image; an entry rebuilt or kept
// from earlier may hold fewer), and gives a configuration (with its labels)
// to an entry that has none (one rebuilt from its directory).
//
// Locks of work shared between processes (`acquire_dir_lock`, so per open
// file description: two holders in one process exclude each other too):
// - an image's lock, "image.lock" in its directory, is held by whoever writes
//   in that directory (a pull's or an import's layer list, layer files and their
//   temporaries, an unpacking into "rootfs" and its staging directory) and
//   by the clean-up below. Lock order: an image's lock before "index.lock".
// - "import.lock" in the images directory is held shared by every import for
//   as long as its temporaries (".save-*", ".tmp*") exist there.
//
// Opening also removes what interrupted work left (a process killed during
// a pull, an import or an unpacking): in each image directory ".layer-*.tmp"
// files, ".tmp" + 6 characters files (of a write of "layers.json") and
// ".rootfs-extract-*" directories, only while it holds that image's lock;
// in the images directory ".save-*" files and ".tmp" + 6
// characters directories, only while it holds "import.lock" exclusively, and
// ".tmp" + 6 characters files (of a save of "index.json"), only while it
// holds "index.lock".
// It never waits for a lock: what another process is working on is skipped
// and left for a later opening. The clean-up's failures are ignored.
//
// Errors: `Io` (file system; "stream did not contain valid UTF-8" for an
// index that is not UTF-8) and `Json` (reading or writing "index.json", with
// the reader's position); a damaged index found after the opening fails
// updates and records with its error. The cache logs only the ERROR of a
// damaged index set aside.
//
// Thread-safety: an `ImageCache` is a plain value; its owner serialises calls
// on it. Different `ImageCache`s on one directory (or other processes) may
// be used at the same time.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/utils/time.hpp"

#include <vorn_common/file_system.hpp>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

// How an image wants to be run, from its OCI configuration document.
struct ImageConfig {
  std::vector<std::string> cmd;
  std::vector<std::string> entrypoint;
  std::vector<std::string> env;  // as the image gives them, normally NAME=value
  std::string working_dir;       // empty: the image names none
  std::string user;              // empty: the image names none
  std::map<std::string, std::string> labels;

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

struct CachedImage {
  std::string digest;
  std::vector<std::string> refs;  // no duplicates, oldest first
  std::uint64_t size = 0;         // bytes of the layer files when the entry was made
  UtcTime created_at;
  UtcTime last_used_at;
  std::vector<std::string> layer_paths;  // in layer order
  std::optional<std::string> rootfs_path;
  std::optional<ImageConfig> config;
  std::map<std::string, std::string> labels;

  friend bool operator==(const CachedImage&, const CachedImage&) = default;
};

// The content of "index.json". Iteration order of `images` is not part of the
// contract of the file.
struct CacheIndex {
  std::map<std::string, CachedImage> images;

  friend bool operator==(const CacheIndex&, const CacheIndex&) = default;
};

// What a registry pull or a local import hands to the cache.
struct PulledImage {
  std::string reference;  // normalised for a pull, as passed for an import
  std::string digest;
  std::vector<std::string> layer_paths;
  std::optional<ImageConfig> config;
};

struct ImageCache {
  std::filesystem::path images_dir;
  CacheIndex index;
  // Reads and atomic writes of "index.json" go through it (tests inject faults).
  vorn_common::FileSystem* file_system = &vorn_common::real_file_system();
};

// The text of "index.json": pretty JSON, two-space indentation, members in
// the order of the records above, no final line feed. Fails (with an
// unpositioned `JsonError`) only when a text is not valid UTF-8.
[[nodiscard]] tl::expected<std::string, JsonError> cache_index_to_json(const CacheIndex& index);
// Strict reading of an "index.json" text (see the .cpp for the rules).
[[nodiscard]] tl::expected<CacheIndex, JsonError> parse_cache_index(std::string_view text);

[[nodiscard]] tl::expected<ImageCache, Error> open_image_cache(
    const std::filesystem::path& images_dir, vorn_common::FileSystem& fs = vorn_common::real_file_system());
// Reads "<dir>/index.json"; takes no lock.
[[nodiscard]] tl::expected<CacheIndex, Error> read_cache_index(
    const std::filesystem::path& dir, vorn_common::FileSystem& fs = vorn_common::real_file_system());
// Replaces the in-memory index by the file (empty when the file is missing
// and no image directory holds a complete image, see above); on error (a
// damaged file included) the in-memory index stays as it was.
[[nodiscard]] tl::expected<void, Error> load_cache_index(ImageCache& cache);
// Writes the in-memory index atomically; callers hold "index.lock".
[[nodiscard]] tl::expected<void, Error> save_cache_index(const ImageCache& cache);

// A copy of the entry keyed by `digest_to_dirname(reference)`, else of the
// first entry whose refs hold the normalised or the passed reference.
[[nodiscard]] std::optional<CachedImage> find_cached_image(const ImageCache& cache, std::string_view reference);
// Adds a new entry or refreshes an existing one under "index.lock"; returns a
// copy of the entry as saved.
[[nodiscard]] tl::expected<CachedImage, Error> update_cache_entry(ImageCache& cache, const PulledImage& pulled);
// Records the unpacked root file system of the entry `key` under
// "index.lock"; an unknown key only rewrites the index as read.
[[nodiscard]] tl::expected<void, Error> record_rootfs_path(ImageCache& cache, std::string_view key,
                                                           const std::filesystem::path& rootfs);

// Writes "layers.json" in `image_dir`, the image's whole layer list (the
// names `layer_file_name` gives its layers, in order), atomically; a list
// that is there already with the same text is left as it is. Callers hold
// the image's lock and call it before writing the first layer file. Errors:
// the atomic write's, or EINVAL for a name that is not UTF-8.
[[nodiscard]] tl::expected<void, IoError> write_layer_list(const std::filesystem::path& image_dir,
                                                           const std::vector<std::string>& layer_file_names);

// The lock of the image directory `image_dir` (which must exist), waiting
// until it is free.
[[nodiscard]] tl::expected<DirLock, IoError> lock_image_dir(const std::filesystem::path& image_dir);
// The same for a thread that may hold a place among a bounded kind of work
// (`acquire_dir_lock_without_place`, kavrik/utils/file_lock.hpp).
[[nodiscard]] tl::expected<DirLock, IoError> lock_image_dir_without_place(const std::filesystem::path& image_dir);
// "import.lock" of the images directory, shared, waiting until no clean-up
// holds it.
[[nodiscard]] tl::expected<DirLock, IoError> lock_for_import(const std::filesystem::path& images_dir);

// The run configuration of an OCI image configuration document; none when
// the document is not an object or has no "config" member. Never fails:
// values of the wrong type read as empty.
[[nodiscard]] std::optional<ImageConfig> parse_image_config(const nlohmann::json& document);

}  // namespace kavrik
