#include "kavrik/oci/docker_import.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/json_reader.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrik/oci/digest_hasher.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/layer.hpp"
#include "kavrik/oci/manifest.hpp"
#include "kavrik/oci/reference.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
namespace log = vorn_common::log;
using nlohmann::json;

constexpr std::string_view kTarget = "kavrik_lib::oci::docker_import";

template <class T>
using Result = tl::expected<T, std::string>;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

using vorn_common::UniqueFd;

// A digest of the layout in its full form ("<algorithm>:<hex>"), after the
// check that it names a verifiable algorithm and holds nothing but hex.
struct CheckedDigest {
  std::string full;
  DigestAlgorithm algorithm;
};

Result<CheckedDigest> check_digest(std::string_view digest) {
  const std::string full =
      digest.find(':') == std::string_view::npos ? "sha256:" + std::string(digest) : std::string(digest);
  auto algorithm = validate_digest(full);
  if (!algorithm)
    return tl::unexpected("invalid digest " + vorn_common::debug_quote(digest) + ": not a verifiable digest");
  return CheckedDigest{full, *algorithm};
}

std::string mismatch(std::string_view expected, const std::string& actual) {
  return "digest mismatch for " + std::string(expected) + ": content has " + actual;
}

// The blob file opened beneath the layout: links inside the layout are
// followed, a link that leaves it is refused; it must be a regular file.
Result<UniqueFd> open_blob(const fs::path& dir, std::string_view digest) {
  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return tl::unexpected(system_text(errno));
  const fs::path rel = layout_blob_path(".", digest);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, root.get(), rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  if (fd < 0) {
    if (errno == EXDEV || errno == ELOOP)
      return tl::unexpected("blob " + std::string(digest) + " leaves the image layout");
    return tl::unexpected(system_text(errno));
  }
  UniqueFd blob(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(blob.get(), &st) != 0) return tl::unexpected(system_text(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected("blob " + std::string(digest) + " is not a regular file");
  return blob;
}

std::string random_chars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[gen() % 62];
  return out;
}

// Removes a path with everything below it when the import ends.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Result<fs::path> make_temp_dir(const fs::path& images_dir) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path dir = images_dir / (".tmp" + random_chars(6));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return tl::unexpected(system_text(errno));
  }
  return tl::unexpected(system_text(EEXIST));
}

Result<json> parse(const std::string& text) {
  auto doc = vorn_common::json::parse_text(text);
  if (!doc) return tl::unexpected(doc.error().message());
  return std::move(*doc);
}

const std::string* text_member(const json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Copies the blob to `final_path` through a temporary name beside it,
// checking its digest as it goes.
Result<void> copy_layer(const fs::path& layout, const CheckedDigest& digest, std::string_view as_given,
                        const fs::path& final_path) {
  auto blob = open_blob(layout, as_given);
  if (!blob) return tl::unexpected(blob.error());
  struct stat st {};
  if (::fstat(blob->get(), &st) != 0) return tl::unexpected(system_text(errno));
  const fs::path temp =
      final_path.parent_path() / ("." + final_path.filename().string() + "." + random_chars(12) + ".tmp");
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return tl::unexpected(system_text(errno));
  RemoveOnExit cleanup{temp};
  DigestHasher hasher(digest.algorithm);
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(blob->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_text(errno));
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return tl::unexpected(w < 0 ? system_text(errno) : std::string("failed to write whole buffer"));
      done += w;
    }
  }
  const std::string actual = hasher.finish();
  if (actual != digest.full) return tl::unexpected(mismatch(as_given, actual));
  if (::fsync(out.get()) != 0) return tl::unexpected(system_text(errno));
  if (::rename(temp.c_str(), final_path.c_str()) != 0) return tl::unexpected(system_text(errno));
  cleanup.path.clear();
  return {};
}

Result<std::string> read_blob(const fs::path& dir, std::string_view digest, std::size_t max_bytes) {
  auto checked = check_digest(digest);
  if (!checked) return tl::unexpected(checked.error());
  auto blob = open_blob(dir, digest);
  if (!blob) return tl::unexpected(blob.error());
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(blob->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_text(errno));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return tl::unexpected("blob " + std::string(digest) + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  DigestHasher hasher(checked->algorithm);
  hasher.update(text.data(), text.size());
  if (const std::string actual = hasher.finish(); actual != checked->full) {
    return tl::unexpected(mismatch(digest, actual));
  }
  if (!vorn_common::utf8::is_valid(text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// "index.json" of the layout: opened like a blob (beneath, a regular file),
// capped, not hashed (nothing names its digest).
Result<std::string> read_index(const fs::path& dir) {
  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return tl::unexpected(system_text(errno));
  UniqueFd file(::openat(root.get(), "index.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return tl::unexpected(system_text(errno));
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_text(errno));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxManifestBytes) {
      return tl::unexpected("index.json is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!vorn_common::utf8::is_valid(text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Runs "<runtime> save ..." with its output in `spool`.
Result<void> save_image(std::string_view runtime, std::string_view reference, const fs::path& spool) {
  std::vector<std::string> argv{std::string(runtime), "save"};
  if (fs::path(runtime).filename() == "podman") {
    argv.emplace_back("--format");
    argv.emplace_back("oci-archive");
  }
  argv.emplace_back(reference);
  vorn_common::process::Command command(std::move(argv));
  command.out = vorn_common::process::Sink::to_file(spool, false);
  command.err = vorn_common::process::Sink::capture();
  auto ran = vorn_common::process::run(command);
  if (!ran) {
    if (ran.error().sys_errno != 0) return tl::unexpected(system_text(ran.error().sys_errno));
    return tl::unexpected(ran.error().message);
  }
  if (!ran->success()) {
    return tl::unexpected(std::string(runtime) + " save failed: " + vorn_common::utf8::make_valid(ran->err));
  }
  return {};
}

Result<PulledImage> import_image(std::string_view runtime, std::string_view reference, const fs::path& images_dir) {
  log::event(kTarget, log::Level::Info, "Importing from local container runtime",
             {{"image", reference}, {"runtime", runtime}});
  if (reference.starts_with('-')) {
    return tl::unexpected("invalid image reference " + vorn_common::debug_quote(reference) +
                          ": it must not begin with '-'");
  }

  // Held while this import's temporaries exist in the images directory, so
  // that the cache's clean-up of killed imports leaves them alone.
  auto import_lock = lock_for_import(images_dir);
  if (!import_lock) return tl::unexpected(import_lock.error().display());

  // The archive goes to a private file and is read only after the runtime
  // has exited with success.
  std::string spool_template = (images_dir / ".save-XXXXXX").string();
  const int spool_fd = ::mkostemp(spool_template.data(), O_CLOEXEC);
  if (spool_fd < 0) return tl::unexpected(system_text(errno));
  ::close(spool_fd);
  RemoveOnExit spool{spool_template};
  if (auto saved = save_image(runtime, reference, spool.path); !saved) return tl::unexpected(saved.error());

  auto temp = make_temp_dir(images_dir);
  if (!temp) return tl::unexpected(temp.error());
  RemoveOnExit temp_dir{*temp};
  const fs::path& layout = *temp;
  if (auto unpacked = unpack_archive(spool.path, layout); !unpacked) return tl::unexpected(unpacked.error().message);
  std::error_code ec;
  fs::remove(spool.path, ec);

  auto index_text = read_index(layout);
  if (!index_text) return tl::unexpected(index_text.error());
  auto index = parse(*index_text);
  if (!index) return tl::unexpected(index.error());
  const json* first = nullptr;
  if (index->is_object()) {
    auto it = index->find("manifests");
    if (it != index->end() && it->is_array() && !it->empty()) first = &it->front();
  }
  const std::string* first_digest = first != nullptr ? text_member(*first, "digest") : nullptr;
  if (first_digest == nullptr) return tl::unexpected(std::string("no manifests in index.json"));

  std::string manifest_digest = *first_digest;
  auto document_text = read_blob(layout, manifest_digest, kMaxManifestBytes);
  if (!document_text) return tl::unexpected(document_text.error());
  auto manifest = parse(*document_text);
  if (!manifest) return tl::unexpected(manifest.error());
  if (!manifest->is_object() || !manifest->contains("layers")) {
    // An image index: one level is followed, to the linux/amd64 manifest.
    const json* entries = nullptr;
    if (manifest->is_object()) {
      auto it = manifest->find("manifests");
      if (it != manifest->end() && it->is_array()) entries = &*it;
    }
    if (entries == nullptr) return tl::unexpected(std::string("invalid manifest index"));
    const json* entry = find_linux_amd64_entry(*entries);
    if (entry == nullptr) return tl::unexpected(std::string("no linux/amd64 manifest found"));
    const std::string* entry_digest = text_member(*entry, "digest");
    if (entry_digest == nullptr) return tl::unexpected(std::string("manifest entry has no digest"));
    manifest_digest = *entry_digest;
    auto text = read_blob(layout, manifest_digest, kMaxManifestBytes);
    if (!text) return tl::unexpected(text.error());
    manifest = parse(*text);
    if (!manifest) return tl::unexpected(manifest.error());
  }
  auto checked_manifest = check_digest(manifest_digest);
  if (!checked_manifest) return tl::unexpected(checked_manifest.error());

  const std::string* config_digest = nullptr;
  if (manifest->is_object()) {
    auto it = manifest->find("config");
    if (it != manifest->end()) config_digest = text_member(*it, "digest");
  }
  if (config_digest == nullptr) return tl::unexpected(std::string("manifest has no config"));
  auto config_text = read_blob(layout, *config_digest, kMaxConfigBytes);
  if (!config_text) return tl::unexpected(config_text.error());
  auto config = parse(*config_text);
  if (!config) return tl::unexpected(config.error());

  PulledImage out;
  out.reference = std::string(reference);
  out.digest = manifest_digest;
  out.config = parse_image_config(*config);

  const fs::path image_dir = images_dir / digest_to_dirname(manifest_digest);
  fs::create_directories(image_dir, ec);
  if (ec) return tl::unexpected(ec.message());
  // The layer files and their temporaries are written under the image's lock,
  // as a pull writes them.
  auto image_lock = lock_image_dir(image_dir);
  if (!image_lock) return tl::unexpected(image_lock.error().display());

  const json* layers = nullptr;
  if (manifest->is_object()) {
    auto it = manifest->find("layers");
    if (it != manifest->end() && it->is_array()) layers = &*it;
  }
  if (layers == nullptr) return tl::unexpected(std::string("manifest has no layers"));
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const std::string* digest = text_member((*layers)[i], "digest");
    if (digest == nullptr) return tl::unexpected(std::string("layer has no digest"));
    auto checked = check_digest(*digest);
    if (!checked) return tl::unexpected(checked.error());
    const fs::path path = image_dir / ("layer-" + std::to_string(i) + "-" + digest_to_dirname(*digest) + ".tar.gz");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (auto copied = copy_layer(layout, *checked, *digest, path); !copied) return tl::unexpected(copied.error());
      log::event(kTarget, log::Level::Info, "Copied layer", {{"layer", i}});
    }
    out.layer_paths.push_back(vorn_common::utf8::make_valid(path.native()));
  }
  return out;
}

}  // namespace

fs::path layout_blob_path(const fs::path& dir, std::string_view digest) {
  const std::size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return dir / "blobs" / "sha256" / fs::path(std::string(digest));
  return dir / "blobs" / fs::path(std::string(digest.substr(0, colon))) /
         fs::path(std::string(digest.substr(colon + 1)));
}

tl::expected<std::string, std::string> read_layout_blob(const fs::path& dir, std::string_view digest,
                                                        std::size_t max_bytes) {
  return read_blob(dir, digest, max_bytes);
}

const json* find_linux_amd64_entry(const json& entries) {
  if (!entries.is_array()) return nullptr;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto platform = entry.find("platform");
    if (platform == entry.end() || !platform->is_object()) continue;
    const std::string* os = text_member(*platform, "os");
    const std::string* architecture = text_member(*platform, "architecture");
    if (os != nullptr && *os == "linux" && architecture != nullptr && *architecture == "amd64") return &entry;
  }
  return nullptr;
}

tl::expected<PulledImage, ImportError> import_from_container_runtime(std::string_view runtime,
                                                                     std::string_view reference,
                                                                     const fs::path& images_dir) {
  auto imported = import_image(runtime, reference, images_dir);
  if (!imported) return tl::unexpected(ImportError{std::move(imported.error())});
  log::event(kTarget, log::Level::Info, "Local import complete", {{"image", reference}, {"digest", imported->digest}});
  return std::move(*imported);
}

}  // namespace kavrik::oci
