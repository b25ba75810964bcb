// Strict readers of the registry documents a pull reads: image manifests
// (Docker schema 2 and OCI), image indexes / manifest lists, and the choice
// of the linux/amd64 entry.
//
// Reading rules (the common field-table reader): a document is an object;
// unknown members are skipped; a repeated member, a missing required member
// or a value of the wrong type is an error with its position ("duplicate
// field `layers` at line 1 column 30"). Required: a manifest's "config" and
// "layers", an index's "manifests", a descriptor's "digest" and "size", a
// platform's "os" and "architecture". Every digest must pass
// `validate_digest` (reference.hpp), so a document cannot bring a digest that
// would leave a directory as a path component; a size must be a u64.
// Documents longer than `kMaxManifestBytes` are refused by the client before
// they reach these readers.
//
// Pure functions; thread-safe.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik::oci {

inline constexpr std::string_view kDockerManifestV2 = "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestList = "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kOciManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOciIndex = "application/vnd.oci.image.index.v1+json";

inline constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxConfigBytes = std::size_t{8} << 20;

struct Platform {
  std::string architecture;
  std::string os;
  std::string variant;
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Descriptor {
  std::string media_type;
  std::string digest;
  std::uint64_t size = 0;
  std::optional<Platform> platform;
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

struct ImageManifest {
  std::string media_type;
  Descriptor config;
  std::vector<Descriptor> layers;
  friend bool operator==(const ImageManifest&, const ImageManifest&) = default;
};

struct ImageIndex {
  std::string media_type;
  std::vector<Descriptor> manifests;
  friend bool operator==(const ImageIndex&, const ImageIndex&) = default;
};

[[nodiscard]] bool is_index_media_type(std::string_view media_type);
[[nodiscard]] bool is_manifest_media_type(std::string_view media_type);

// The document's own "mediaType" member when it is a string, else empty.
// For telling a manifest from an index when the answer's Content-Type does
// not say.
[[nodiscard]] std::string document_media_type(std::string_view text);

[[nodiscard]] tl::expected<ImageManifest, std::string> parse_manifest(std::string_view text);
[[nodiscard]] tl::expected<ImageIndex, std::string> parse_index(std::string_view text);

// The digest of the first entry whose platform is exactly os "linux" and
// architecture "amd64"; entries without a platform are skipped.
[[nodiscard]] std::optional<std::string> select_linux_amd64_manifest(const std::vector<Descriptor>& entries);

}  // namespace kavrik::oci
