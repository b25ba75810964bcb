// The import from a local container runtime: the runtime's save spooled to
// a file, unpacked into a temporary layout (read by oci_layout.cpp), and the
// layout's layers copied into the image store.
#include "kavrik/oci/docker_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/temp_path.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "kavrik/oci/digest_hasher.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/layer.hpp"
#include "kavrik/oci/manifest.hpp"
#include "oci_layout.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
namespace log = vorn_common::log;
using detail::array_member;
using detail::check_digest;
using detail::CheckedDigest;
using detail::open_blob;
using detail::read_config;
using detail::read_manifest;
using detail::text_member;
using nlohmann::json;
using vorn_common::UniqueFd;

constexpr std::string_view kTarget = "kavrik_lib::oci::docker_import";

template <class T>
using Result = tl::expected<T, std::string>;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string random_chars(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[gen() % 62];
  return out;
}

// Copies `blob` into `out`, hashing as it goes, and syncs `out` once the
// content matched its digest.
Result<void> copy_checked(int blob, int out, const CheckedDigest& digest, std::string_view as_given) {
  DigestHasher hasher(digest.algorithm);
  std::vector<char> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::read(blob, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_text(errno));
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return tl::unexpected(w < 0 ? system_text(errno) : std::string("failed to write whole buffer"));
      done += w;
    }
  }
  const std::string actual = hasher.finish();
  if (actual != digest.full) return tl::unexpected(digest_mismatch(as_given, actual));
  if (::fsync(out) != 0) return tl::unexpected(system_text(errno));
  return {};
}

// Copies the blob to `final_path` through a temporary name beside it,
// removed again unless the copy is complete and renamed.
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
  auto copied = copy_checked(blob->get(), out.get(), digest, as_given);
  if (copied && ::rename(temp.c_str(), final_path.c_str()) != 0) copied = tl::unexpected(system_text(errno));
  if (!copied) ::unlink(temp.c_str());
  return copied;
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

// Lists the manifest's layers in `image_dir` (before any of them is copied:
// an import cut short then leaves layers that the cache's rebuild of a
// damaged index can tell from the whole image), copies those it lacks, in
// order, and adds every layer's path to `out`.
Result<void> copy_layers(const fs::path& layout, const json& manifest, const fs::path& image_dir, PulledImage& out) {
  const json* layers = array_member(manifest, "layers");
  if (layers == nullptr) return tl::unexpected(std::string("manifest has no layers"));
  std::vector<std::pair<CheckedDigest, const std::string*>> digests;
  std::vector<std::string> names;
  for (const auto& layer : *layers) {
    const std::string* digest = text_member(layer, "digest");
    if (digest == nullptr) return tl::unexpected(std::string("layer has no digest"));
    auto checked = check_digest(*digest);
    if (!checked) return tl::unexpected(checked.error());
    names.push_back(layer_file_name(names.size(), *digest));
    digests.emplace_back(std::move(*checked), digest);
  }
  if (auto listed = write_layer_list(image_dir, names); !listed) return tl::unexpected(listed.error().display());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    const fs::path path = image_dir / names[i];
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (auto copied = copy_layer(layout, digests[i].first, *digests[i].second, path); !copied) {
        return tl::unexpected(copied.error());
      }
      log::event(kTarget, log::Level::Info, "Copied layer", {{"layer", i}});
    }
    out.layer_paths.push_back(vorn_common::utf8::make_valid(path.native()));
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
  auto spool = vorn_common::TempPath::make_file(images_dir, ".save-");
  if (!spool) return tl::unexpected(spool.error().message());
  if (auto saved = save_image(runtime, reference, spool->path()); !saved) return tl::unexpected(saved.error());

  auto temp = vorn_common::TempPath::make_dir(images_dir, ".tmp");
  if (!temp) return tl::unexpected(temp.error().message());
  const fs::path& layout = temp->path();
  if (auto unpacked = unpack_archive(spool->path(), layout); !unpacked) {
    return tl::unexpected(unpacked.error().message);
  }
  (void)spool->remove();

  auto manifest = read_manifest(layout);
  if (!manifest) return tl::unexpected(manifest.error());
  auto config = read_config(layout, manifest->doc);
  if (!config) return tl::unexpected(config.error());

  PulledImage out;
  out.reference = std::string(reference);
  out.digest = manifest->digest;
  out.config = parse_image_config(*config);

  const fs::path image_dir = images_dir / digest_to_dirname(manifest->digest);
  std::error_code ec;
  fs::create_directories(image_dir, ec);
  if (ec) return tl::unexpected(ec.message());
  // The layer files and their temporaries are written under the image's lock,
  // as a pull writes them.
  auto image_lock = lock_image_dir(image_dir);
  if (!image_lock) return tl::unexpected(image_lock.error().display());
  if (auto copied = copy_layers(layout, manifest->doc, image_dir, out); !copied) {
    return tl::unexpected(copied.error());
  }
  return out;
}

}  // namespace

tl::expected<PulledImage, ImportError> import_from_container_runtime(std::string_view runtime,
                                                                     std::string_view reference,
                                                                     const fs::path& images_dir) {
  auto imported = import_image(runtime, reference, images_dir);
  if (!imported) return tl::unexpected(ImportError{std::move(imported.error())});
  log::event(kTarget, log::Level::Info, "Local import complete", {{"image", reference}, {"digest", imported->digest}});
  return std::move(*imported);
}

}  // namespace kavrik::oci
