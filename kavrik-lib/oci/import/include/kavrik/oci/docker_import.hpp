// Import of an image that a local container runtime (docker or podman)
// holds, into the image store the way a registry pull stores it.
//
// `import_from_container_runtime` runs "<runtime> save <reference>" (podman
// with "--format oci-archive", since its default archive has no OCI index),
// its standard output spooled to a private file in the images directory
// (never held in memory) while standard error is collected; after a
// successful exit it unpacks the archive, confined, into a temporary
// directory ".tmp" + 6 of [A-Za-z0-9] in the images directory, reads the OCI
// layout's "index.json", follows its first entry (one image index level at
// most, choosing linux/amd64) to the manifest, reads the configuration,
// writes the image's whole layer list (`write_layer_list`) and then
// copies each layer blob to "<images>/<digest_to_dirname(manifest
// digest)>/layer-<i>-<digest_to_dirname(layer digest)>.tar.gz" unless a file
// is there already. The temporary directory and the spool file are removed
// on every path.
//
// Safe forms kept:
// - a reference beginning with '-' is refused before any program runs, so
//   that it cannot be read as an option;
// - every digest from the layout must be "sha256:" + 64 or "sha512:" + 128
//   lowercase hex digits (a bare hex digest counts as sha256), so no digest
//   can leave a directory as a path component;
// - blobs are opened beneath the unpacked layout (links inside it followed,
//   a link out of it refused) and must be regular files; the index,
//   manifests (4 MiB) and configuration (8 MiB) are size-capped and, like the
//   layers, checked against their digests;
// - a layer is copied to a temporary name beside its final one, hashed as it
//   is copied, synced, and renamed only when its digest matched: a partial
//   or wrong copy never sits under the final name.
//
// Errors (`ImportError::message`): the system's text (runtime not startable,
// files), "<runtime> save failed: <stderr>", the unpacker's text, the JSON
// reader's text, "no manifests in index.json", "invalid manifest index", "no
// linux/amd64 manifest found", "manifest entry has no digest", "manifest has
// no config", "manifest has no layers", "layer has no digest", "invalid
// digest \"<d>\": <why>", "digest mismatch for <d>: content has <actual>",
// "blob <d> is not a regular file", "invalid image reference \"<r>\": it
// must not begin with '-'".
//
// Logs (INFO, target "kavrik_lib::oci::docker_import"): "Importing from local
// container runtime" image= runtime=, "Copied layer" layer=<i from 0>,
// "Local import complete" image= digest=.
//
// Locking: "import.lock" of the images directory shared (`lock_for_import`)
// from before the spool file is made until the temporaries are gone, and
// the image's lock (`lock_image_dir`) while the list and the layers are
// written; both
// wait until free.
//
// Blocking (the runtime has no time limit); the caller serialises imports
// and pulls into one images directory within one process.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kavrik/oci/cache.hpp"

namespace kavrik::oci {

struct ImportError {
  std::string message;
};

[[nodiscard]] tl::expected<PulledImage, ImportError> import_from_container_runtime(
    std::string_view runtime, std::string_view reference, const std::filesystem::path& images_dir);

// "<dir>/blobs/<algorithm>/<hex>" for "<algorithm>:<hex>"; a digest without
// ':' is looked up as "<dir>/blobs/sha256/<digest>". No validation.
[[nodiscard]] std::filesystem::path layout_blob_path(const std::filesystem::path& dir, std::string_view digest);

// The blob's content as text: the digest validated, the file opened beneath
// `dir` and required to be a regular file of at most `max_bytes` whose
// content matches the digest.
[[nodiscard]] tl::expected<std::string, std::string> read_layout_blob(const std::filesystem::path& dir,
                                                                      std::string_view digest, std::size_t max_bytes);

// The first entry that is an object whose "platform" is an object with "os"
// exactly "linux" and "architecture" exactly "amd64"; other entries skipped.
[[nodiscard]] const nlohmann::json* find_linux_amd64_entry(const nlohmann::json& entries);

}  // namespace kavrik::oci
