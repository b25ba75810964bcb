// Reading rules of "index.json" (strict, serde-style, positioned):
// - `CacheIndex`, `CachedImage` and `ImageConfig` are objects (unknown
//   members skipped, a repeated member refused) or arrays of their members'
//   values in declaration order;
// - the "images" map and every labels map are objects whose repeated names
//   keep their last value;
// - "rootfs_path" and "config" may be null (not set); every other member must
//   hold its own type; "labels" and all of `ImageConfig` may be absent;
// - times are RFC 3339 texts with any offset, kept in UTC.
#include "kavrik/oci/cache.hpp"

#include "kavrik/utils/atomic_write.hpp"
#include "kavrik/utils/file_lock.hpp"
#include "kavrik/utils/remove_tree.hpp"
#include "kavrik/oci/image_ref.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/json_record.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace kavrik {
namespace {

namespace json = vorn_common::json;
using json::In;
using json::ReadResult;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kIndexFile = "index.json";
constexpr std::string_view kLogTarget = "kavrik_lib::oci::cache";
// Guarded names whose lock files are "image.lock" and "import.lock".
constexpr std::string_view kImageLock = "image";
constexpr std::string_view kImportLock = "import";

// ---- reading ---------------------------------------------------------------

// A map of names to values; a repeated name keeps its last value.
template <class T, class Read>
ReadResult read_map(std::map<std::string, T>& out, const In& in, Read&& read) {
  if (!in.node->is_object()) return json::fail_type(in, "a map");
  out.clear();
  for (const auto& [name, node] : in.node->members) {
    T value{};
    if (auto r = read(value, In{&node, in.ctx}); !r) return r;
    out.insert_or_assign(name, std::move(value));
  }
  return {};
}

ReadResult read_labels(std::map<std::string, std::string>& out, const In& in) {
  return read_map(out, in, json::read_string);
}

constexpr std::array<json::Field<ImageConfig>, 6> kImageConfigFields{{
    {"cmd", false, [](ImageConfig& c, const In& in) { return json::read_string_list(c.cmd, in); }},
    {"entrypoint", false, [](ImageConfig& c, const In& in) { return json::read_string_list(c.entrypoint, in); }},
    {"env", false, [](ImageConfig& c, const In& in) { return json::read_string_list(c.env, in); }},
    {"working_dir", false, [](ImageConfig& c, const In& in) { return json::read_string(c.working_dir, in); }},
    {"user", false, [](ImageConfig& c, const In& in) { return json::read_string(c.user, in); }},
    {"labels", false, [](ImageConfig& c, const In& in) { return read_labels(c.labels, in); }},
}};

ReadResult read_image_config(ImageConfig& out, const In& in) {
  return json::read_record(out, in, kImageConfigFields, "ImageConfig", 0);
}

constexpr std::array<json::Field<CachedImage>, 9> kCachedImageFields{{
    {"digest", true, [](CachedImage& e, const In& in) { return json::read_string(e.digest, in); }},
    {"refs", true, [](CachedImage& e, const In& in) { return json::read_string_list(e.refs, in); }},
    {"size", true, [](CachedImage& e, const In& in) { return json::read_int(e.size, in, "u64"); }},
    {"created_at", true, [](CachedImage& e, const In& in) { return read_rfc3339(e.created_at, in); }},
    {"last_used_at", true, [](CachedImage& e, const In& in) { return read_rfc3339(e.last_used_at, in); }},
    {"layer_paths", true, [](CachedImage& e, const In& in) { return json::read_string_list(e.layer_paths, in); }},
    {"rootfs_path", false,
     [](CachedImage& e, const In& in) { return json::read_optional(e.rootfs_path, in, json::read_string); }},
    {"config", false,
     [](CachedImage& e, const In& in) { return json::read_optional(e.config, in, read_image_config); }},
    {"labels", false, [](CachedImage& e, const In& in) { return read_labels(e.labels, in); }},
}};

ReadResult read_cached_image(CachedImage& out, const In& in) {
  return json::read_record(out, in, kCachedImageFields, "CachedImage", 6);
}

constexpr std::array<json::Field<CacheIndex>, 1> kCacheIndexFields{{
    {"images", true, [](CacheIndex& x, const In& in) { return read_map(x.images, in, read_cached_image); }},
}};

ReadResult read_cache_index_node(CacheIndex& out, const In& in) {
  return json::read_record(out, in, kCacheIndexFields, "CacheIndex", 1);
}

// ---- writing ---------------------------------------------------------------

ojson labels_json(const std::map<std::string, std::string>& labels) {
  ojson o = ojson::object();
  for (const auto& [name, value] : labels) o[name] = value;
  return o;
}

ojson image_config_json(const ImageConfig& c) {
  ojson o = ojson::object();
  o["cmd"] = c.cmd;
  o["entrypoint"] = c.entrypoint;
  o["env"] = c.env;
  o["working_dir"] = c.working_dir;
  o["user"] = c.user;
  o["labels"] = labels_json(c.labels);
  return o;
}

ojson cached_image_json(const CachedImage& e) {
  ojson o = ojson::object();
  o["digest"] = e.digest;
  o["refs"] = e.refs;
  o["size"] = e.size;
  o["created_at"] = format_rfc3339(e.created_at);
  o["last_used_at"] = format_rfc3339(e.last_used_at);
  o["layer_paths"] = e.layer_paths;
  if (e.rootfs_path) o["rootfs_path"] = *e.rootfs_path;
  if (e.config) o["config"] = image_config_json(*e.config);
  if (!e.labels.empty()) o["labels"] = labels_json(e.labels);
  return o;
}

// ---- files -----------------------------------------------------------------

std::filesystem::path index_path(const std::filesystem::path& dir) { return dir / kIndexFile; }

// Whether "index.json" exists; an error when that cannot be told.
tl::expected<bool, Error> index_exists(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(index_path(dir).c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return tl::make_unexpected(Error(IoError::last_os_error()));
}

std::uint64_t layer_bytes(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_size < 0) continue;
    const auto n = static_cast<std::uint64_t>(st.st_size);
    total =
        n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + n;
  }
  return total;
}

// ---- what interrupted work leaves -------------------------------------------

namespace fs = std::filesystem;

// What a pull or an import writes beside a layer file, and an unpacking
// beside "rootfs", while it holds the image's lock.
bool is_image_temporary(const std::string& name, const fs::file_status& status) {
  if (name.starts_with(".layer-") && name.ends_with(".tmp")) return fs::is_regular_file(status);
  if (name.starts_with(".rootfs-extract-")) return fs::is_directory(status);
  return false;
}

// ".tmp" and 6 of [A-Za-z0-9]: an import's unpacked archive (a directory) and
// a save of "index.json" (a file) name their temporaries alike.
bool is_short_temporary(const std::string& name) {
  return vorn_common::is_atomic_temporary_name(name, vorn_common::TempName::Short);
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

void remove_interrupted_work(const fs::path& images_dir) {
  const auto image_dirs = entries_of(images_dir, [](const std::string& name, const fs::file_status& status) {
    return !name.starts_with('.') && fs::is_directory(status);
  });
  for (const auto& dir : image_dirs) remove_when_free(dir, dir / kImageLock, is_image_temporary);
  remove_when_free(images_dir, images_dir / kImportLock, is_import_temporary);
  remove_when_free(images_dir, index_path(images_dir), is_index_temporary);
}

}  // namespace

tl::expected<DirLock, IoError> lock_image_dir(const std::filesystem::path& image_dir) {
  return acquire_dir_lock(image_dir / kImageLock);
}

tl::expected<DirLock, IoError> lock_for_import(const std::filesystem::path& images_dir) {
  return acquire_shared_lock(images_dir / kImportLock);
}

tl::expected<std::string, JsonError> cache_index_to_json(const CacheIndex& index) {
  try {
    // The keys are unique already, so entries are appended to the ordered
    // map's underlying vector: its own insertion looks each key up linearly,
    // which makes writing a large index quadratic.
    ojson images = ojson::object();
    auto& members = static_cast<std::vector<ojson::object_t::value_type>&>(images.get_ref<ojson::object_t&>());
    members.reserve(index.images.size());
    for (const auto& [key, entry] : index.images) members.emplace_back(key, cached_image_json(entry));
    ojson root = ojson::object();
    root["images"] = std::move(images);
    return root.dump(2);
  } catch (const std::exception& e) {  // a text that is not UTF-8, or no memory
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

tl::expected<CacheIndex, JsonError> parse_cache_index(std::string_view text) {
  try {
    return json::read_document<CacheIndex>(text, read_cache_index_node);
  } catch (const std::exception& e) {  // no memory
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

tl::expected<CacheIndex, Error> read_cache_index(const std::filesystem::path& dir, vorn_common::FileSystem& fs) {
  auto text = read_text_file(index_path(dir), fs);
  if (!text) return tl::make_unexpected(Error(std::move(text.error())));
  auto index = parse_cache_index(*text);
  if (!index) return tl::make_unexpected(Error(std::move(index.error())));
  return std::move(*index);
}

namespace {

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
  const auto image_dirs = entries_of(images_dir, [](const std::string& name, const fs::file_status& status) {
    return !name.starts_with('.') && fs::is_directory(status);
  });
  for (const auto& dir : image_dirs) {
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

tl::expected<void, Error> save_index(const ImageCache& cache, const CacheIndex& index);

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

}  // namespace

tl::expected<ImageCache, Error> open_image_cache(const std::filesystem::path& images_dir, vorn_common::FileSystem& fs) {
  if (auto made = vorn_common::make_directories(images_dir, 0700); !made) {
    return tl::make_unexpected(Error(IoError(made.error())));
  }
  // Unpacked root file systems below hold set-user-id files and device
  // nodes with the image's owners: no other user may reach them.
  if (::chmod(images_dir.c_str(), 0700) != 0) return tl::make_unexpected(Error(IoError::last_os_error()));
  remove_interrupted_work(images_dir);
  ImageCache cache{images_dir, {}, &fs};
  auto exists = index_exists(images_dir);
  if (!exists) return tl::make_unexpected(std::move(exists.error()));
  if (*exists) {
    bool damaged = false;
    auto index = read_for_open(images_dir, fs, damaged);
    if (!index && damaged) index = recover_index(cache);
    if (!index) return tl::make_unexpected(std::move(index.error()));
    cache.index = std::move(*index);
  }
  return cache;
}

namespace {

// The index as the file holds it now (empty when there is none).
tl::expected<CacheIndex, Error> current_index(const ImageCache& cache) {
  auto exists = index_exists(cache.images_dir);
  if (!exists) return tl::make_unexpected(std::move(exists.error()));
  if (!*exists) return CacheIndex{};
  return read_cache_index(cache.images_dir, *cache.file_system);
}

tl::expected<void, Error> save_index(const ImageCache& cache, const CacheIndex& index) {
  auto text = cache_index_to_json(index);
  if (!text) return tl::make_unexpected(Error(std::move(text.error())));
  if (auto w = write_file_atomic(index_path(cache.images_dir), *text, *cache.file_system); !w) {
    return tl::make_unexpected(Error(std::move(w.error())));
  }
  return {};
}

}  // namespace

tl::expected<void, Error> load_cache_index(ImageCache& cache) {
  auto index = current_index(cache);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  cache.index = std::move(*index);
  return {};
}

tl::expected<void, Error> save_cache_index(const ImageCache& cache) { return save_index(cache, cache.index); }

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
  auto lock = acquire_dir_lock(index_path(cache.images_dir));
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  // The change is made on the file's content and kept in memory only once
  // saved: after a failed save a retry must not find it.
  auto index = current_index(cache);
  if (!index) return tl::make_unexpected(std::move(index.error()));

  std::string key = digest_to_dirname(pulled.digest);
  CachedImage copy;
  if (auto it = index->images.find(key); it != index->images.end()) {
    CachedImage& entry = it->second;
    entry.last_used_at = UtcTime::now();
    if (std::find(entry.refs.begin(), entry.refs.end(), pulled.reference) == entry.refs.end()) {
      entry.refs.push_back(pulled.reference);
    }
    // An entry rebuilt from its directory (its index was damaged) has none.
    if (!entry.config && pulled.config) {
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
    copy = entry;
    index->images.emplace(std::move(key), std::move(entry));
  }
  if (auto saved = save_index(cache, *index); !saved) return tl::make_unexpected(std::move(saved.error()));
  cache.index = std::move(*index);
  return copy;
}

tl::expected<void, Error> record_rootfs_path(ImageCache& cache, std::string_view key,
                                             const std::filesystem::path& rootfs) {
  auto lock = acquire_dir_lock(index_path(cache.images_dir));
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  auto index = current_index(cache);
  if (!index) return tl::make_unexpected(std::move(index.error()));
  if (auto it = index->images.find(std::string(key)); it != index->images.end()) {
    it->second.rootfs_path = vorn_common::utf8::make_valid(rootfs.native());
    it->second.last_used_at = UtcTime::now();
  }
  if (auto saved = save_index(cache, *index); !saved) return tl::make_unexpected(std::move(saved.error()));
  cache.index = std::move(*index);
  return {};
}

}  // namespace kavrik
