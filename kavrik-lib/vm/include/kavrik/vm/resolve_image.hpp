// Where a new VM's root file system comes from: a host directory named by the
// request (used in place), or an image reference looked up in the image
// cache, pulled from its registry when it is not cached, imported from the
// local docker or podman store when the pull fails, and unpacked once into
// "<images>/<key>/rootfs".
//
// Host directory (`rootfs_path`, which wins over `image_ref`): the canonical
// path must be a directory holding "bin", "usr", "lib" or "etc"; the result
// is "local:<canonical path>", no digest, no image configuration. Errors:
// `Io` (unresolvable path), `InvalidRootfs` "not a directory: <path>" and
// "directory does not appear to be a valid rootfs (missing bin, usr, lib, or
// etc)".
//
// Image reference: `find_cached_image`; on a miss INFO "Image not in cache,
// pulling..." and "Pulling image", the pull, and on a pull error the first of
// "docker", "podman" whose "image inspect <ref>" succeeds imports the image
// (INFO "Registry pull failed, importing from local <runtime>"); the pulled or
// imported image is recorded with `update_cache_entry`. Errors: `OciError`
// with the pull's message (no runtime has the image), "<runtime> import
// failed: <error>", "failed to extract layers: <error>"; the cache's `Io` and
// `Json` unchanged. A reference that begins with '-' or holds white space or
// a control character never reaches a container runtime (it could be read
// as an option there); the pull's error is returned for it.
//
// Unpacking: an entry whose recorded tree exists is used as it is. Otherwise
// the image's lock (`lock_image_dir` on "<images>/<key>") is taken and held
// until the tree is recorded; under it the index is reloaded, and a tree
// that another process recorded meanwhile is used as it is. Only then are the
// layers unpacked (INFO "Extracting rootfs", target kavrik_lib::oci::cache)
// into a fresh directory ".rootfs-extract-*" beside "rootfs", which is renamed
// into place only once every layer is applied, so an interrupted or failed
// extraction never leaves a tree that a later creation takes for complete;
// the temporary directory is removed on failure. A tree at "rootfs" is
// therefore complete even when no index records it (its recording failed or
// the index was lost, while VMs may run on it): it is recorded and used as
// it is, never unpacked over or removed, so a VM's root never changes under
// it. Then `record_rootfs_path`. An entry whose key is not a plain directory name (a
// hostile index) is refused with `OciError`. Errors of the lock and the
// reload: `Io`, or the index's error.
//
// `ImageServices` are the image steps that reach outside the cache (registry,
// container runtimes, layer files); tests replace single members. Blocking:
// a pull waits on its registry for as long as its own limits allow.
//
// Thread-safety: `resolve_image` changes the `ImageCache` it is given, whose
// owner serialises calls on it. An `ImageResolver` works on a view of the
// index of its own, read afresh for each call, so any number of threads may
// resolve through it at once, holding no lock of their caller: the image's
// lock and "index.lock" order them with each other and with other processes
// (two resolutions of one new image give one tree, as across processes).
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/oci/cache.hpp"
#include "kavrik/vm/create_request.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

struct ResolvedImage {
  std::string image_ref;
  std::optional<std::string> image_digest;
  std::string rootfs_source;
  std::optional<ImageConfig> image_config;
};

struct ImageServices {
  // Registry pull into the images directory; the error is the pull's
  // outermost message.
  std::function<tl::expected<PulledImage, std::string>(const std::string& reference,
                                                       const std::filesystem::path& images_dir,
                                                       const std::optional<RegistryCredentials>& credentials)>
      pull;
  // Whether "<runtime> image inspect <reference>" starts and exits with 0.
  std::function<bool(const std::string& runtime, const std::string& reference)> runtime_has_image;
  std::function<tl::expected<PulledImage, std::string>(const std::string& runtime, const std::string& reference,
                                                       const std::filesystem::path& images_dir)>
      import_image;
  std::function<tl::expected<void, std::string>(const std::vector<std::string>& layers,
                                                const std::filesystem::path& dest)>
      extract;
};

// The registry pull, the runtime programs on the search path, the import and
// the layer extraction of the image modules.
[[nodiscard]] ImageServices default_image_services();

// False for a reference a container runtime could read as an option or split:
// empty, a leading '-', white space or a control character.
[[nodiscard]] bool is_safe_runtime_reference(std::string_view reference) noexcept;

[[nodiscard]] tl::expected<ResolvedImage, Error> resolve_image(ImageCache& cache, const CreateVmRequest& request,
                                                               const std::optional<RegistryCredentials>& credentials,
                                                               const ImageServices& services);

// `resolve_image` for `request` (with its credentials) on a view of the cache
// in `images_dir` that each call reads from "index.json" first (the read's
// `Io` or `Json` error fails it). A copy of what it needs: it may outlive the
// manager that made it and runs without it.
class ImageResolver {
 public:
  ImageResolver(std::filesystem::path images_dir, vorn_common::FileSystem& fs, ImageServices services)
      : images_dir_(std::move(images_dir)), fs_(&fs), services_(std::move(services)) {}

  [[nodiscard]] tl::expected<ResolvedImage, Error> resolve(const CreateVmRequest& request) const;

 private:
  std::filesystem::path images_dir_;
  vorn_common::FileSystem* fs_;
  ImageServices services_;
};

}  // namespace kavrik
