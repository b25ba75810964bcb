// The reading of an unpacked OCI image layout for the import
// (docker_import.hpp states the rules it keeps and its texts): its digests
// checked, its blobs opened beneath it, its documents capped, checked
// against their digests and parsed.
//
// Stateless; every call blocks on the files it reads.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <vorn_common/unique_fd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "kavrik/oci/digest_hasher.hpp"

namespace kavrik::oci::detail {

template <class T>
using LayoutResult = tl::expected<T, std::string>;

// A digest of the layout in its full form ("<algorithm>:<hex>"), after the
// check that it names a verifiable algorithm and holds nothing but hex.
struct CheckedDigest {
  std::string full;
  DigestAlgorithm algorithm;
};

// A bare hex digest counts as sha256. "invalid digest \"<d>\": not a
// verifiable digest" otherwise.
[[nodiscard]] LayoutResult<CheckedDigest> check_digest(std::string_view digest);

// The blob file opened beneath the layout: links inside the layout are
// followed, a link that leaves it is refused; it must be a regular file.
[[nodiscard]] LayoutResult<vorn_common::UniqueFd> open_blob(const std::filesystem::path& dir, std::string_view digest);

// The string member `name` of an object, or null.
[[nodiscard]] const std::string* text_member(const nlohmann::json& doc, const char* name);
// The array member `name` of an object, or null.
[[nodiscard]] const nlohmann::json* array_member(const nlohmann::json& doc, const char* name);

// The image manifest of the layout: the first that index.json names, through
// one image index level to the linux/amd64 manifest; with its digest.
struct LayoutManifest {
  std::string digest;
  nlohmann::json doc;
};
[[nodiscard]] LayoutResult<LayoutManifest> read_manifest(const std::filesystem::path& layout);

// The configuration the manifest names.
[[nodiscard]] LayoutResult<nlohmann::json> read_config(const std::filesystem::path& layout,
                                                       const nlohmann::json& manifest);

}  // namespace kavrik::oci::detail
