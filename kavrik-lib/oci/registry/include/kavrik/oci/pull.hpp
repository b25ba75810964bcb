// Pulling an image from an OCI registry into the image store.
//
// `pull_image` normalises the reference, parses it, fetches the manifest (the
// linux/amd64 one when the registry answers with an index or manifest list)
// and the configuration, creates "<images dir>/<digest_to_dirname(manifest
// digest)>" (mode 0777 before the umask), writes the image's whole layer list
// there (`write_layer_list`, before any layer) and stores each layer blob as
// "layer-<i>-<digest_to_dirname(layer digest)>.tar.gz" (mode 0666 before the
// umask), skipping layers whose file exists already. It logs (INFO, target
// "kavrik_lib::oci::pull") "Pulling image" image=, "Got manifest" digest=,
// "Layer already cached" layer=<i from 0>, "Downloading layer" layer=<i from
// 1> total=<n>.
//
// The registry client: HTTPS with the system's trust (no extra roots);
// Accept of the two Docker and the two OCI manifest/index media types;
// anonymous or Basic access, the Basic login also used to obtain a Bearer
// token when the registry challenges for one; redirects followed by the
// client itself (at most 5, never from https to http), the Authorization
// header dropped on a redirect to another origin. Safe forms it keeps:
// - every digest (reference, index entries, descriptors) passes
//   `validate_digest` before it becomes part of a URL or a path;
// - a manifest fetched by digest and the configuration are checked against
//   their digests; manifests (4 MiB) and configurations (8 MiB) are capped;
// - a blob is streamed to a temporary file in the image directory, its
//   SHA-256 computed as the bytes arrive, and renamed to its final name only
//   after digest and size matched and the file was synced: a partial or
//   wrong blob never sits under the final name (and a later pull cannot take
//   it for a cached layer); the temporary file is removed on every failure;
// - a layer is bounded by its descriptor's size (an announced Content-Length
//   above it is refused before the body is read, a body that runs past it is
//   stopped there), by a progress floor, and, with the other layers of the
//   pull, by a total time that grows with their declared sizes
//   (`RegistrySettings`);
// - credentials and tokens appear in no log line, no error text and no URL;
//   a token realm that is not https gets no credentials.
//
// Errors (`PullError::message`), each text as it is returned:
// - the reference: "invalid image reference: <reason>" (`parse_reference`'s
//   or `validate_digest`'s reason);
// - a request: "registry request failed: <HTTP client text> (<url>)",
//   "registry request failed: too many redirects (<url>)", "registry
//   request failed: unusable redirect (<url>)", "registry request failed:
//   redirect away from https (<url>)", "<what> <name>: registry answered
//   HTTP <status> (<url>)" with <what> "manifest", "image configuration" or
//   "layer" and <name> the reference or digest asked for, "<what> is larger
//   than <n> bytes" (a manifest over 4194304, a configuration over 8388608,
//   an error document for a layer over 65536), "image configuration is
//   larger than 8388608 bytes" (declared so before it is fetched);
// - authentication: "authentication failed: the registry requires a login",
//   "authentication failed: unsupported challenge <scheme>",
//   "authentication failed: token realm is not a URL", "authentication
//   failed: token realm <realm> is not https", "authentication failed:
//   <HTTP client text>", "authentication failed: token server answered HTTP
//   <status>", "authentication failed: the token server sent no token";
// - documents (<ref> the reference's tag or digest): "manifest <ref>:
//   <reader error>", "image index <ref>: <reader error>", "no linux/amd64
//   manifest in the image index of <ref>",
//   "manifest <digest>: an image index where an image manifest was
//   expected", `validate_digest`'s "invalid digest \"<digest>\": <why>" for a
//   digest a document names, "digest mismatch for <digest>: content has
//   <actual digest>";
// - a layer: "blob <digest> is larger than its declared size <n>", "size
//   mismatch for <digest>: expected <n> bytes, got <m>", "download of layer
//   <digest> too slow: less than <r> bytes/s over <w>", "download of image
//   <reference> took longer than <t>" (<w> and <t> as "<n> s", or "<n> ms"
//   when not whole seconds);
// - the files: the system's text when the image directory cannot be made or
//   its lock taken or the layer list written, "<system text> at path <temporary file>" when the layer's
//   temporary file cannot be made or written ("failed to write whole buffer
//   at path <temporary file>" for a write that took nothing), the system's
//   text when it cannot be synced, closed or renamed.
//
// Layers are fetched up to four at a time, each on a connection of its own
// (three helper threads live for the download); they are taken, and their
// log lines written, in order. After a failure no further layer is started
// and the error of the first failed layer is returned; layers already
// complete stay in the cache. `fs` is used from those threads at once.
//
// Locking: the list and the layers are stored under the image's lock (`lock_image_dir`,
// waiting for it), taken once the manifest names the image's directory and
// held until the call returns.
//
// Blocking: run it from a blocking section. Thread-safe for different
// images directories; pulls into one directory by several processes are safe
// in that each layer file appears whole or not at all.
#pragma once

#include <vorn_common/file_system.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kavrik/oci/cache.hpp"

namespace kavrik::oci {

struct Credentials {
  std::string username;
  std::string password;
};

struct RegistrySettings {
  // Plain HTTP to the registry and its token realm. Only the test stand-in
  // registry uses it; the product always talks HTTPS.
  bool plain_http = false;
  std::chrono::milliseconds request_timeout{60'000};  // manifests, configurations, tokens
  // A layer download that brings fewer than `min_blob_rate` bytes per second
  // over `blob_rate_window` (waiting for the answer included) fails.
  std::uint64_t min_blob_rate = 16 * 1024;
  std::chrono::milliseconds blob_rate_window{30'000};
  // All layer downloads of one pull together may take `pull_time_base` plus
  // the layers' declared sizes at `pull_time_rate` bytes per second. The
  // floor above ends a stalled link; this only ends a pull that would never
  // finish, so it lets a steady 1 Mbit/s link bring an image of any size.
  std::chrono::milliseconds pull_time_base{120'000};
  std::uint64_t pull_time_rate = 64 * 1024;
};

// The time the layer downloads of a pull may take, by the rule above.
[[nodiscard]] std::chrono::milliseconds pull_time_limit(const RegistrySettings& settings,
                                                        std::uint64_t declared_layer_bytes);

struct PullError {
  std::string message;
};

[[nodiscard]] tl::expected<PulledImage, PullError> pull_image(
    std::string_view reference, const std::filesystem::path& images_dir, const std::optional<Credentials>& credentials,
    const RegistrySettings& settings = {}, vorn_common::FileSystem& fs = vorn_common::real_file_system());

}  // namespace kavrik::oci
