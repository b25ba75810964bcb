// The registry client's reading of image references and digests.
//
// `parse_reference` splits a reference into registry, repository and tag or
// digest by the reference grammar:
//   reference  := name [":" tag] ["@" digest]
//   name       := [domain "/"] path ("/" path)*       at most 255 bytes
//   domain     := host [":" port]; host := labels of [A-Za-z0-9-] joined by
//                 '.' (no '-' at either end of a label), or "[" IPv6 "]"
//   path       := [a-z0-9]+ (separator [a-z0-9]+)*; separator := "." | "_" |
//                 "__" | "-"+
//   tag        := [A-Za-z0-9_] [A-Za-z0-9_.-]{0,127}
//   digest     := algorithm ":" [0-9a-fA-F]{32,}; algorithm := [A-Za-z]
//                 [A-Za-z0-9]* joined by one of "+.-_"
// The first component is the registry when it holds a '.' or a ':' or is
// "localhost"; otherwise the registry is the default one and, for it, a
// single-component repository gets "library/" in front. Neither tag nor
// digest given means the tag "latest". The reasons of a refusal:
//   "invalid reference format"
//   "invalid reference format: repository name must be lowercase"
//   "repository name must not be more than 255 characters"
//   "repository name must have at least one component"
//
// `validate_digest` is the stricter test every digest passes before it
// becomes part of a URL or a path: "sha256:" and 64 lowercase hex digits, or
// "sha512:" and 128; other algorithms cannot be verified and are refused.
// Its reasons: "invalid digest \"<digest>\": <why>" (the digest debug-quoted).
//
// Pure functions; thread-safe.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kavrik::oci {

struct Reference {
  std::string registry;    // as written, or the default registry
  std::string repository;  // e.g. "library/ubuntu"
  std::optional<std::string> tag;
  std::optional<std::string> digest;

  // What the registry is asked for: the digest when there is one, else the tag.
  [[nodiscard]] const std::string& manifest_reference() const { return digest ? *digest : *tag; }
  friend bool operator==(const Reference&, const Reference&) = default;
};

// The host the client talks to for `registry` (the default registry's API
// lives on a host of its own).
[[nodiscard]] std::string registry_api_host(std::string_view registry);

[[nodiscard]] tl::expected<Reference, std::string> parse_reference(std::string_view text);

enum class DigestAlgorithm { Sha256, Sha512 };

[[nodiscard]] tl::expected<DigestAlgorithm, std::string> validate_digest(std::string_view digest);

}  // namespace kavrik::oci
