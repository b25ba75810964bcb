// The registry client's documents: the manifest a reference names (through
// one image index level, to the linux/amd64 manifest) and the configuration
// it names, each capped and checked against its digest.
#include <vorn_common/text.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "kavrik/oci/digest_hasher.hpp"
#include "registry_client.hpp"

namespace kavrik::oci::detail {
namespace {

namespace http = vorn_common::http;

// Hashes with the algorithm the expected digest names. The comparison is of whole texts, prefix
// included; validate_digest has already refused upper-case hex, which would otherwise differ in
// spelling alone.
Result<void> check_digest(std::string_view bytes, const std::string& expected) {
  auto algorithm = validate_digest(expected);
  if (!algorithm) return tl::unexpected(algorithm.error());
  std::string actual = digest_of(bytes, *algorithm);
  if (actual != expected) return tl::unexpected(digest_mismatch(expected, actual));
  return {};
}

std::string media_type_of(const http::Response& r) {
  const std::string_view type = r.header("Content-Type").value_or("");
  // Drops parameters, so "application/json; charset=utf-8" gives "application/json". Without a
  // semicolon find returns npos and the whole value is kept; a missing header gives an empty type.
  return std::string(vorn_common::text::trim_end(type.substr(0, type.find(';')), " "));
}

}  // namespace

// The manifest has to come first, because it names the configuration. The digest returned is that
// of the image manifest finally used, not that of an index which led to it.
Result<RegistryClient::Pulled> RegistryClient::pull_manifest_and_config() {
  auto first = fetch_manifest(ref_.manifest_reference(), ref_.digest);
  if (!first) return tl::unexpected(first.error());
  auto [type, body] = std::move(*first);
  // The digest of what was fetched; a digest asked for was checked to equal it.
  std::string digest = ref_.digest ? *ref_.digest : digest_of(body, DigestAlgorithm::Sha256);
  if (is_index_media_type(type)) {
    auto index = parse_index(body);
    if (!index) return tl::unexpected("image index " + ref_.manifest_reference() + ": " + index.error());
    auto chosen = select_linux_amd64_manifest(index->manifests);
    if (!chosen) return tl::unexpected("no linux/amd64 manifest in the image index of " + ref_.manifest_reference());
    // The chosen digest is passed twice, as the path to ask for and as the value the body must
    // hash to.
    auto second = fetch_manifest(*chosen, *chosen);
    if (!second) return tl::unexpected(second.error());
    if (is_index_media_type(second->first)) {
      return tl::unexpected("manifest " + *chosen + ": an image index where an image manifest was expected");
    }
    // Body and digest are replaced together, so the code below sees the chosen manifest as if it
    // had been asked for directly.
    body = std::move(second->second);
    digest = *chosen;
  }
  auto manifest = parse_manifest(body);
  if (!manifest) return tl::unexpected("manifest " + ref_.manifest_reference() + ": " + manifest.error());
  Pulled out;
  out.digest = std::move(digest);
  out.manifest = std::move(*manifest);
  // The descriptor is read from out because the parsed manifest has just been moved there.
  auto config = fetch_config(out.manifest.config);
  if (!config) return tl::unexpected(config.error());
  out.config = std::move(*config);
  return out;
}

Result<std::pair<std::string, std::string>> RegistryClient::fetch_manifest(const std::string& reference,
                                                                           const std::optional<std::string>& digest) {
  if (digest) {
    // Checked before the request, so a malformed digest costs no round trip.
    if (auto valid = validate_digest(*digest); !valid) return tl::unexpected(valid.error());
  }
  // Both manifest and index types are offered, since the caller can handle either on the first
  // fetch.
  std::string accept = std::string(kDockerManifestV2) + ", " + std::string(kDockerManifestList) + ", " +
                       std::string(kOciManifest) + ", " + std::string(kOciIndex);
  // The empty sink leaves the body in the response, where it is read below. The empty bounds mark
  // this as no layer request, so get_following applies the ordinary request timeout.
  auto got = get("/v2/" + ref_.repository + "/manifests/" + reference, {{"Accept", accept}}, kMaxManifestBytes, {},
                 "manifest", {});
  if (!got) return tl::unexpected(got.error());
  if (got->status != 200) return tl::unexpected(status_error("manifest", reference, *got));
  if (digest) {
    // The digest covers the exact bytes received, so it is checked on the raw body before anything
    // interprets it.
    if (auto ok = check_digest(got->body, *digest); !ok) return tl::unexpected(ok.error());
  }
  std::string type = media_type_of(*got);
  // When the header names neither a manifest nor an index type, the type is taken from the
  // document itself.
  if (!is_index_media_type(type) && !is_manifest_media_type(type)) type = document_media_type(got->body);
  return std::make_pair(std::move(type), std::move(got->body));
}

Result<std::string> RegistryClient::fetch_config(const Descriptor& config) {
  // Refuses on the declared size without a request; the same limit passed to get bounds what is
  // really sent.
  if (config.size > kMaxConfigBytes) {
    return tl::unexpected("image configuration is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  auto got =
      get("/v2/" + ref_.repository + "/blobs/" + config.digest, {}, kMaxConfigBytes, {}, "image configuration", {});
  if (!got) return tl::unexpected(got.error());
  if (got->status != 200) return tl::unexpected(status_error("image configuration", config.digest, *got));
  if (auto ok = check_digest(got->body, config.digest); !ok) return tl::unexpected(ok.error());
  return std::move(got->body);
}

}  // namespace kavrik::oci::detail
