// The reading of an unpacked OCI image layout: blobs beneath it, index.json,
// the manifest and its configuration.
#include "oci_layout.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/json_reader.hpp>
#include <vorn_common/utf8.hpp>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kavrik/oci/docker_import.hpp"
#include "kavrik/oci/manifest.hpp"
#include "kavrik/oci/reference.hpp"

namespace kavrik::oci {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
}  // namespace

namespace detail {
namespace {

using vorn_common::UniqueFd;

template <class T>
using Result = LayoutResult<T>;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Turns the JSON reader's error into its message text, so that syntax errors and file errors leave
// this code as the same plain string.
Result<json> parse(const std::string& text) {
  auto doc = vorn_common::json::parse_text(text);
  if (!doc) return tl::unexpected(doc.error().message());
  return std::move(*doc);
}

// All of `fd`, "<what> is larger than <max_bytes> bytes" past that.
Result<std::string> read_capped(int fd, std::size_t max_bytes, const std::string& what) {
  std::string text;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal that arrives before data has been read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_text(errno));
    if (n == 0) break;
    // The test comes before the append, so the text never grows past the cap. With a cap of
    // 4194304, 64 full reads of 65536 bytes end exactly on it and pass; one byte more in the next
    // read is refused.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return tl::unexpected(what + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Result<CheckedDigest> check_digest(std::string_view digest) {
  // "abcd" becomes "sha256:abcd", while a text that already has a colon goes to the check as it
  // stands.
  const std::string full =
      digest.find(':') == std::string_view::npos ? "sha256:" + std::string(digest) : std::string(digest);
  auto algorithm = validate_digest(full);
  if (!algorithm)
    return tl::unexpected("invalid digest " + vorn_common::debug_quote(digest) + ": not a verifiable digest");
  // The full form is kept because DigestHasher::finish also yields "<algorithm>:<hex>", which lets
  // read_blob compare the two as plain strings.
  return CheckedDigest{full, *algorithm};
}

Result<UniqueFd> open_blob(const fs::path& dir, std::string_view digest) {
  // O_PATH gives a handle that serves only as the starting point of the lookup below; the
  // directory itself is not read through it.
  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return tl::unexpected(system_text(errno));
  // The path starts at "." because it must be relative to `root`: RESOLVE_BENEATH refuses an
  // absolute path outright.
  const fs::path rel = layout_blob_path(".", digest);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel applies these limits to each step of the lookup, links and ".." included, so there
  // is no gap between a check and the open. An absolute link is refused even if it points back
  // into the layout; only relative links that stay beneath `root` are followed.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    // The kernel answers EAGAIN when a rename or mount elsewhere kept it from proving that a ".."
    // stayed beneath `root`; trying again is the expected response.
    fd = ::syscall(SYS_openat2, root.get(), rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  if (fd < 0) {
    // EXDEV reports a step out of `root`; ELOOP reports a magic link or too many links in a row.
    // Both get the same text.
    if (errno == EXDEV || errno == ELOOP)
      return tl::unexpected("blob " + std::string(digest) + " leaves the image layout");
    return tl::unexpected(system_text(errno));
  }
  UniqueFd blob(static_cast<int>(fd));
  struct stat st {};
  // Asking the open descriptor, not the path, means the file that is checked is the file that will
  // be read.
  if (::fstat(blob.get(), &st) != 0) return tl::unexpected(system_text(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected("blob " + std::string(digest) + " is not a regular file");
  return blob;
}

// The pointer leads into `doc` and holds only while that document is alive and unchanged; a caller
// that replaces the document must copy the string first.
const std::string* text_member(const json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const json* array_member(const json& doc, const char* name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return nullptr;
  return &*it;
}

namespace {

// The digest is checked before it becomes part of a path, and the hash is taken over the very
// bytes that are returned, so a later change of the file cannot slip between check and use.
Result<std::string> read_blob(const fs::path& dir, std::string_view digest, std::size_t max_bytes) {
  auto checked = check_digest(digest);
  if (!checked) return tl::unexpected(checked.error());
  auto blob = open_blob(dir, digest);
  if (!blob) return tl::unexpected(blob.error());
  auto text = read_capped(blob->get(), max_bytes, "blob " + std::string(digest));
  if (!text) return text;
  DigestHasher hasher(checked->algorithm);
  hasher.update(text->data(), text->size());
  // The comparison uses the full form, so a blob named by bare hex can match as well; the message
  // keeps the digest as the caller wrote it.
  if (const std::string actual = hasher.finish(); actual != checked->full) {
    return tl::unexpected(digest_mismatch(digest, actual));
  }
  if (!vorn_common::utf8::is_valid(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// "index.json" of the layout: opened like a blob (beneath, a regular file),
// capped, not hashed (nothing names its digest).
Result<std::string> read_index(const fs::path& dir) {
  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return tl::unexpected(system_text(errno));
  // O_NOFOLLOW makes the open fail when index.json is itself a link, unlike blobs, whose links may
  // be followed inside the layout.
  UniqueFd file(::openat(root.get(), "index.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return tl::unexpected(system_text(errno));
  auto text = read_capped(file.get(), kMaxManifestBytes, "index.json");
  if (!text) return text;
  if (!vorn_common::utf8::is_valid(*text)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

Result<LayoutManifest> read_manifest(const fs::path& layout) {
  auto index_text = read_index(layout);
  if (!index_text) return tl::unexpected(index_text.error());
  auto index = parse(*index_text);
  if (!index) return tl::unexpected(index.error());
  const json* listed = array_member(*index, "manifests");
  // A missing or mistyped list, an empty one and a first entry without a text digest all end in
  // the one error below; later entries are not tried.
  const json* first = listed != nullptr && !listed->empty() ? &listed->front() : nullptr;
  const std::string* first_digest = first != nullptr ? text_member(*first, "digest") : nullptr;
  if (first_digest == nullptr) return tl::unexpected(std::string("no manifests in index.json"));

  std::string manifest_digest = *first_digest;
  auto document_text = read_blob(layout, manifest_digest, kMaxManifestBytes);
  if (!document_text) return tl::unexpected(document_text.error());
  auto manifest = parse(*document_text);
  if (!manifest) return tl::unexpected(manifest.error());
  // The shape decides, not the media type: an object with "layers" is taken as the image manifest,
  // and anything else is treated as an index.
  if (!manifest->is_object() || !manifest->contains("layers")) {
    // An image index: one level is followed, to the linux/amd64 manifest.
    const json* entries = array_member(*manifest, "manifests");
    if (entries == nullptr) return tl::unexpected(std::string("invalid manifest index"));
    const json* entry = find_linux_amd64_entry(*entries);
    if (entry == nullptr) return tl::unexpected(std::string("no linux/amd64 manifest found"));
    const std::string* entry_digest = text_member(*entry, "digest");
    if (entry_digest == nullptr) return tl::unexpected(std::string("manifest entry has no digest"));
    // This copy must come before `manifest` is assigned again, since `entry_digest` points into
    // the document that the assignment destroys.
    manifest_digest = *entry_digest;
    auto text = read_blob(layout, manifest_digest, kMaxManifestBytes);
    if (!text) return tl::unexpected(text.error());
    manifest = parse(*text);
    if (!manifest) return tl::unexpected(manifest.error());
  }
  auto checked_manifest = check_digest(manifest_digest);
  if (!checked_manifest) return tl::unexpected(checked_manifest.error());
  return LayoutManifest{std::move(manifest_digest), std::move(*manifest)};
}

Result<json> read_config(const fs::path& layout, const json& manifest) {
  const std::string* config_digest = nullptr;
  if (manifest.is_object()) {
    auto it = manifest.find("config");
    // A "config" that is not an object gives null here too, so it is reported like a missing one.
    if (it != manifest.end()) config_digest = text_member(*it, "digest");
  }
  if (config_digest == nullptr) return tl::unexpected(std::string("manifest has no config"));
  auto config_text = read_blob(layout, *config_digest, kMaxConfigBytes);
  if (!config_text) return tl::unexpected(config_text.error());
  return parse(*config_text);
}

}  // namespace detail

// Only joins text and checks nothing, so a digest from a document must pass check_digest first.
// "sha512:ab" gives dir/blobs/sha512/ab, and a bare "ab" gives dir/blobs/sha256/ab.
fs::path layout_blob_path(const fs::path& dir, std::string_view digest) {
  const std::size_t colon = digest.find(':');
  if (colon == std::string_view::npos) return dir / "blobs" / "sha256" / fs::path(std::string(digest));
  return dir / "blobs" / fs::path(std::string(digest.substr(0, colon))) /
         fs::path(std::string(digest.substr(colon + 1)));
}

tl::expected<std::string, std::string> read_layout_blob(const fs::path& dir, std::string_view digest,
                                                        std::size_t max_bytes) {
  return detail::read_blob(dir, digest, max_bytes);
}

// Entries that are malformed or lack a platform are passed over, not reported, and the first match
// wins whatever its variant. The result points into `entries` and lives no longer than it.
const json* find_linux_amd64_entry(const json& entries) {
  if (!entries.is_array()) return nullptr;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto platform = entry.find("platform");
    if (platform == entry.end() || !platform->is_object()) continue;
    const std::string* os = detail::text_member(*platform, "os");
    const std::string* architecture = detail::text_member(*platform, "architecture");
    if (os != nullptr && *os == "linux" && architecture != nullptr && *architecture == "amd64") return &entry;
  }
  return nullptr;
}

}  // namespace kavrik::oci
