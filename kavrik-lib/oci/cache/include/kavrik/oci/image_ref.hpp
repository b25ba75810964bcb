// The text functions every image step shares (cache look-up, registry
// pull, local import). Neither validates its input: a malformed reference is
// refused later by the registry client's reference parser. Both work on
// bytes; only ASCII characters are tested or inserted.
//
// `normalize_image_ref`: a reference without '/' gets "<default host>/library/"
// in front; one with exactly one '/' whose first component holds no '.' gets
// "<default host>/" in front (a port or "localhost" alone does not make a
// host); then ":latest" is appended when the text holds neither ':' nor '@'
// anywhere (so a port-qualified reference without a tag gets none).
//
// `digest_to_dirname`: strips every leading "sha256:" (case-sensitive,
// repeatedly) and turns each remaining ':' into '-'. The result names an
// image's directory and keys its cache entry; '/' is kept.
//
// `layer_file_name`: "layer-<index>-<digest_to_dirname(digest)>.tar.gz", the
// name of an image's layer file in its directory (a pull and an import name
// them alike, so that either finds the other's layers).
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrik {

// The registry that references without a host resolve against; the registry
// client uses the same default.
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";

[[nodiscard]] std::string normalize_image_ref(std::string_view reference);
[[nodiscard]] std::string digest_to_dirname(std::string_view digest);
[[nodiscard]] std::string layer_file_name(std::size_t index, std::string_view digest);

}  // namespace kavrik
