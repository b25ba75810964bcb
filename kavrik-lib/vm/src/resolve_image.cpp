#include "kavrik/vm/resolve_image.hpp"

#include "kavrik/oci/image_ref.hpp"
#include "kavrik/vm/state.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/temp_path.hpp>
#include <vorn_common/utf8.hpp>
#include <vorn_common/work_gate.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kavrik {
namespace {

constexpr std::string_view kManagerTarget = "kavrik_lib::vm::manager";
constexpr std::string_view kCacheTarget = "kavrik_lib::oci::cache";

using vorn_common::log::Level;

tl::unexpected<Error> oci_error(std::string text) {
  return tl::make_unexpected(Error(Error::Kind::OciError, std::move(text)));
}

std::string lossy(const std::filesystem::path& p) { return vorn_common::utf8::make_valid(p.native()); }

tl::expected<ResolvedImage, Error> resolve_host_directory(const std::string& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return tl::make_unexpected(Error(IoError(ec)));
  const std::string text = lossy(canonical);
  if (!std::filesystem::is_directory(canonical, ec)) {
    return tl::make_unexpected(Error(Error::Kind::InvalidRootfs, "not a directory: " + text));
  }
  bool found = false;
  for (const char* entry : {"bin", "usr", "lib", "etc"}) {
    std::error_code exists_ec;
    if (std::filesystem::exists(canonical / entry, exists_ec)) {
      found = true;
      break;
    }
  }
  if (!found) {
    return tl::make_unexpected(Error(Error::Kind::InvalidRootfs,
                                     "directory does not appear to be a valid rootfs (missing bin, usr, lib, or etc)"));
  }
  return ResolvedImage{"local:" + text, std::nullopt, text, std::nullopt};
}

tl::expected<CachedImage, Error> pull_or_import_image(ImageCache& cache, const std::string& reference,
                                                      const std::optional<RegistryCredentials>& credentials,
                                                      const ImageServices& services) {
  vorn_common::log::event(kManagerTarget, Level::Info, "Pulling image", {{"image", reference}});
  auto pulled = services.pull(reference, cache.images_dir, credentials);
  if (pulled) return update_cache_entry(cache, *pulled);

  if (!is_safe_runtime_reference(reference)) return oci_error(pulled.error());
  std::string runtime;
  for (const char* candidate : {"docker", "podman"}) {
    if (services.runtime_has_image(candidate, reference)) {
      runtime = candidate;
      break;
    }
  }
  if (runtime.empty()) return oci_error(pulled.error());

  vorn_common::log::event(kManagerTarget, Level::Info, "Registry pull failed, importing from local " + runtime,
                          {{"image", reference}, {"runtime", runtime}});
  auto imported = services.import_image(runtime, reference, cache.images_dir);
  if (!imported) return oci_error(runtime + " import failed: " + imported.error());
  return update_cache_entry(cache, *imported);
}

// A fresh directory beside `dest` for the extraction to fill, removed unless
// released.
tl::expected<vorn_common::TempPath, Error> make_staging_dir(const std::filesystem::path& dest) {
  auto made = vorn_common::TempPath::make_dir(dest.parent_path(), ".rootfs-extract-");
  if (!made) return tl::make_unexpected(Error(IoError(made.error())));
  return std::move(*made);
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

tl::expected<std::string, Error> ensure_rootfs(ImageCache& cache, const CachedImage& found,
                                               const ImageServices& services) {
  // A recorded tree is never replaced, so one that exists is taken without
  // waiting for the image's lock (which a long pull may hold).
  if (found.rootfs_path && exists(*found.rootfs_path)) return *found.rootfs_path;
  const std::string key = digest_to_dirname(found.digest);
  if (!is_plain_path_component(key)) return oci_error("invalid image digest in the cache index: " + found.digest);
  const auto image_dir = cache.images_dir / key;
  const auto dest = image_dir / "rootfs";

  if (auto made = vorn_common::make_directories(image_dir, 0777); !made) {
    return tl::make_unexpected(Error(IoError(made.error())));
  }
  // Held until the tree is recorded: another process resolving the image
  // meanwhile waits here and then takes this tree instead of unpacking its
  // own over it.
  // A thread that holds a place among a bounded kind of work (the node's
  // heavy steps) gives it back while another unpacks or pulls the image, and
  // holds one again to unpack it.
  auto lock = lock_image_dir_without_place(image_dir);
  if (!lock) return tl::make_unexpected(Error(std::move(lock.error())));
  if (auto loaded = load_cache_index(cache); !loaded) return tl::make_unexpected(std::move(loaded.error()));
  CachedImage entry = found;
  if (auto it = cache.index.images.find(key); it != cache.index.images.end()) {
    entry = it->second;
    if (entry.rootfs_path && exists(*entry.rootfs_path)) return *entry.rootfs_path;
  }
  // Only a whole tree is ever renamed to "rootfs", so one there is complete
  // even when no index records it (its recording failed, or the index was
  // lost): VMs may run on it, so it is recorded and taken, never unpacked
  // over or removed.
  if (!exists(dest)) {
    vorn_common::log::event(kCacheTarget, Level::Info, "Extracting rootfs",
                            {{"digest", entry.digest}, {"dest", lossy(dest)}});
    auto staging = make_staging_dir(dest);
    if (!staging) return tl::make_unexpected(std::move(staging.error()));
    if (auto extracted = services.extract(entry.layer_paths, staging->path()); !extracted) {
      return oci_error("failed to extract layers: " + extracted.error());
    }
    // The staging directory is made 0700; the tree's root is the guest's "/".
    std::error_code ignored;
    std::filesystem::permissions(staging->path(), std::filesystem::perms(0755), ignored);
    if (::rename(staging->path().c_str(), dest.c_str()) != 0) {
      return tl::make_unexpected(Error(IoError::last_os_error()));
    }
    (void)staging->release();
  }

  if (auto recorded = record_rootfs_path(cache, key, dest); !recorded) return tl::make_unexpected(recorded.error());
  return lossy(dest);
}

}  // namespace

bool is_safe_runtime_reference(std::string_view reference) noexcept {
  if (reference.empty() || reference.front() == '-') return false;
  for (const unsigned char c : reference) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

tl::expected<ResolvedImage, Error> resolve_image(ImageCache& cache, const CreateVmRequest& request,
                                                 const std::optional<RegistryCredentials>& credentials,
                                                 const ImageServices& services) {
  if (request.rootfs_path) return resolve_host_directory(*request.rootfs_path);
  const std::string reference = request.image_ref.value_or(std::string());

  auto entry = find_cached_image(cache, reference);
  if (!entry) {
    vorn_common::log::event(kManagerTarget, Level::Info, "Image not in cache, pulling...", {{"image", reference}});
    // The pull waits on the registry (or another runtime): no place among
    // a bounded kind of work is held meanwhile.
    auto obtained =
        vorn_common::without_place([&] { return pull_or_import_image(cache, reference, credentials, services); });
    if (!obtained) return tl::make_unexpected(std::move(obtained.error()));
    entry = std::move(*obtained);
  }
  auto rootfs = ensure_rootfs(cache, *entry, services);
  if (!rootfs) return tl::make_unexpected(std::move(rootfs.error()));
  return ResolvedImage{reference, entry->digest, std::move(*rootfs), entry->config};
}

tl::expected<ResolvedImage, Error> ImageResolver::resolve(const CreateVmRequest& request) const {
  // Nobody else sees this view, so no caller needs to guard it; the index
  // file is only ever replaced whole, so reading it needs no lock either.
  ImageCache view{images_dir_, {}, fs_};
  if (!request.rootfs_path) {
    if (auto loaded = load_cache_index(view); !loaded) return tl::make_unexpected(std::move(loaded.error()));
  }
  return resolve_image(view, request, request.credentials, services_);
}

}  // namespace kavrik
