/*
 * Reads image manifests and indexes from JSON into typed records and picks the linux/amd64 entry
 * of an index. Each record type has a table of fields, and the readers nest: a document reads its
 * descriptors, which read their digest and platform. An error at any depth ends the parse and
 * comes back as text. The media type helpers let a document's kind be told before one of the two
 * parsers is chosen.
 */
#include "kavrik/oci/manifest.hpp"

#include <vorn_common/json_record.hpp>

#include <array>

#include "kavrik/oci/reference.hpp"

namespace kavrik::oci {
namespace {

namespace json = vorn_common::json;
using json::In;
using json::ReadResult;

// Validating while reading means that a parsed document holds no malformed digest, so later code
// can build URLs and paths from it. The error is placed at the end of the string.
ReadResult read_digest(std::string& out, const In& in) {
  if (auto r = json::read_string(out, in); !r) return r;
  if (auto valid = validate_digest(out); !valid) return json::fail_at(in, in.node->end, valid.error());
  return {};
}

// The flag after the name marks a required field: a platform without "os" is refused, one without
// "variant" keeps its empty string.
constexpr std::array<json::Field<Platform>, 3> kPlatformFields{{
    {"architecture", true, [](Platform& p, const In& in) { return json::read_string(p.architecture, in); }},
    {"os", true, [](Platform& p, const In& in) { return json::read_string(p.os, in); }},
    {"variant", false, [](Platform& p, const In& in) { return json::read_string(p.variant, in); }},
}};

ReadResult read_platform(Platform& out, const In& in) {
  if (!in.node->is_object()) return json::fail_type(in, "struct Platform");
  return json::read_record(out, in, kPlatformFields, "Platform", 2);
}

// A platform given as null reads like an absent one. The size is unsigned, so -1 is refused here
// and cannot turn into a huge download limit.
constexpr std::array<json::Field<Descriptor>, 4> kDescriptorFields{{
    {"mediaType", false, [](Descriptor& d, const In& in) { return json::read_string(d.media_type, in); }},
    {"digest", true, [](Descriptor& d, const In& in) { return read_digest(d.digest, in); }},
    {"size", true, [](Descriptor& d, const In& in) { return json::read_int(d.size, in, "u64"); }},
    {"platform", false, [](Descriptor& d, const In& in) { return json::read_optional(d.platform, in, read_platform); }},
}};

ReadResult read_descriptor(Descriptor& out, const In& in) {
  if (!in.node->is_object()) return json::fail_type(in, "struct Descriptor");
  return json::read_record(out, in, kDescriptorFields, "Descriptor", 3);
}

ReadResult read_descriptors(std::vector<Descriptor>& out, const In& in) {
  return json::read_list(out, in, read_descriptor);
}

constexpr std::array<json::Field<ImageManifest>, 3> kManifestFields{{
    {"mediaType", false, [](ImageManifest& m, const In& in) { return json::read_string(m.media_type, in); }},
    {"config", true, [](ImageManifest& m, const In& in) { return read_descriptor(m.config, in); }},
    {"layers", true, [](ImageManifest& m, const In& in) { return read_descriptors(m.layers, in); }},
}};

constexpr std::array<json::Field<ImageIndex>, 2> kIndexFields{{
    {"mediaType", false, [](ImageIndex& x, const In& in) { return json::read_string(x.media_type, in); }},
    {"manifests", true, [](ImageIndex& x, const In& in) { return read_descriptors(x.manifests, in); }},
}};

// The object check comes first so that "[]" fails with "expected struct ImageManifest" and not
// with a complaint about fields.
template <class R, std::size_t N>
tl::expected<R, std::string> read_object(std::string_view text, const std::array<json::Field<R>, N>& fields,
                                         std::string_view name) {
  auto r = json::read_document<R>(text, [&](R& out, const In& in) -> ReadResult {
    if (!in.node->is_object()) return json::fail_type(in, std::string("struct ") + std::string(name));
    return json::read_record(out, in, fields, name, N);
  });
  if (!r) return tl::unexpected(r.error().message());
  return std::move(*r);
}

}  // namespace

bool is_index_media_type(std::string_view media_type) {
  return media_type == kOciIndex || media_type == kDockerManifestList;
}

bool is_manifest_media_type(std::string_view media_type) {
  return media_type == kOciManifest || media_type == kDockerManifestV2;
}

// Returns an empty string for text that does not parse, is not an object or has no string
// "mediaType". The other fields are not checked, so a result does not mean the document is valid.
std::string document_media_type(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc || !doc->is_object()) return {};
  for (const auto& [name, value] : doc->members) {
    if (name == "mediaType" && value.is_string()) return value.text;
  }
  return {};
}

tl::expected<ImageManifest, std::string> parse_manifest(std::string_view text) {
  return read_object(text, kManifestFields, "ImageManifest");
}

tl::expected<ImageIndex, std::string> parse_index(std::string_view text) {
  return read_object(text, kIndexFields, "ImageIndex");
}

// The first match in document order wins. Names are compared exactly, so "Linux" does not match,
// entries without a platform are skipped, and the variant is ignored: an amd64 "v3" entry is taken
// if it comes first.
std::optional<std::string> select_linux_amd64_manifest(const std::vector<Descriptor>& entries) {
  for (const auto& entry : entries) {
    if (!entry.platform) continue;
    if (entry.platform->os == "linux" && entry.platform->architecture == "amd64") return entry.digest;
  }
  return std::nullopt;
}

}  // namespace kavrik::oci
