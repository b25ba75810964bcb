/*
 * Checks the manifest and index readers on small literal documents, and the platform choice on a
 * table of descriptor lists. Refusals are compared by the start of their text, which fixes the
 * kind of error while leaving most positions and endings open. Digests are built from repeated
 * letters, so that results can be told apart by `kA` and `kB`.
 */
#include "kavrik/oci/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrik::oci {
namespace {

// 'a' and 'b' are lowercase hex digits, so 64 of them pass `validate_digest`; other letters, such
// as 'g', would make the parses fail.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');

// Also covers what is tolerated: the unknown fields "schemaVersion" and "annotations", a layer
// without a media type and a layer of size 0.
TEST(ParseManifest, ReadsDescriptorsInOrder) {
  const std::string text = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                           R"("config":{"mediaType":"c","digest":")" +
                           kA +
                           R"(","size":7},)"
                           R"("layers":[{"mediaType":"l","digest":")" +
                           kB +
                           R"(","size":12,"annotations":{}},)"
                           R"({"digest":")" +
                           kA + R"(","size":0}]})";
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->media_type, kOciManifest);
  EXPECT_EQ(m->config, (Descriptor{"c", kA, 7, {}}));
  ASSERT_EQ(m->layers.size(), 2u);
  EXPECT_EQ(m->layers[0], (Descriptor{"l", kB, 12, {}}));
  EXPECT_EQ(m->layers[1].digest, kA);
  EXPECT_EQ(document_media_type(text), kOciManifest);
}

// Each case breaks one rule in an otherwise acceptable document: a missing or repeated field, a
// digest with path characters or uppercase hex, a negative size, a wrong JSON type, or text after
// the end.
TEST(ParseManifest, RefusedDocuments) {
  // A valid config member, so that the cases using it can fail only through what follows it.
  const std::string cfg = R"("config":{"digest":")" + kA + R"(","size":1})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + cfg + "}", "missing field `layers` at line 1 column "},
      {"{" + cfg + R"(,"layers":[],"layers":[]})", "duplicate field `layers` at line 1 column "},
      {R"({"config":{"digest":"sha256:../../x","size":1},"layers":[]})", "invalid digest \"sha256:../../x\": "},
      {R"({"config":{"digest":"sha256:)" + std::string(64, 'A') + R"(","size":1},"layers":[]})", "invalid digest "},
      {R"({"config":{"digest":")" + kA + R"(","size":-1},"layers":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"config":{"digest":")" + kA + R"("},"layers":[]})", "missing field `size`"},
      {"{" + cfg + R"(,"layers":{}})", "invalid type: map, expected a sequence"},
      {"[]", "invalid type: sequence, expected struct ImageManifest"},
      {"{" + cfg + R"(,"layers":[]} x)", "trailing characters"},
  };
  for (const auto& [text, prefix] : cases) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m) << text;
    // `rfind(prefix, 0)` looks at position 0 only, so a result of 0 means that the message starts
    // with the prefix.
    EXPECT_EQ(m.error().rfind(prefix, 0), 0u) << text << " -> " << m.error();
  }
}

TEST(SelectLinuxAmd64, Table) {
  auto entry = [](const std::string& digest, std::optional<Platform> p) {
    return Descriptor{"", digest, 1, std::move(p)};
  };
  // The values follow the order architecture, os, variant.
  const Platform amd64{"amd64", "linux", ""};
  const Platform arm64{"arm64", "linux", "v8"};
  struct Case {
    std::vector<Descriptor> entries;
    std::optional<std::string> chosen;
  };
  // In the second case `kB` is expected although a later entry matches too, and the entry without
  // a platform is passed over. The third shows that a variant does not prevent a match, the fifth
  // and sixth that case matters, and the last that an empty list gives no choice.
  const std::vector<Case> cases = {
      {{entry(kA, arm64), entry(kB, amd64)}, kB},
      {{entry(kA, std::nullopt), entry(kB, amd64), entry(kA, amd64)}, kB},
      {{entry(kA, Platform{"amd64", "linux", "v3"})}, kA},
      {{entry(kA, arm64)}, std::nullopt},
      {{entry(kA, Platform{"amd64", "Linux", ""})}, std::nullopt},
      {{entry(kA, Platform{"AMD64", "linux", ""})}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(select_linux_amd64_manifest(cases[i].entries), cases[i].chosen) << "case " << i;
  }
}

// The entries cover a foreign platform, the wanted one and a null platform, which must read as
// absent and not as an error.
TEST(ParseIndex, ReadsPlatforms) {
  const std::string text = R"({"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)"
                           R"({"digest":")" +
                           kA +
                           R"(","size":3,"platform":{"architecture":"arm64","os":"linux","variant":"v8"}},)"
                           R"({"digest":")" +
                           kB +
                           R"(","size":3,"platform":{"architecture":"amd64","os":"linux"}},)"
                           R"({"digest":")" +
                           kB + R"(","size":3,"platform":null}]})";
  auto index = parse_index(text);
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->manifests.size(), 3u);
  EXPECT_EQ(index->manifests[0].platform, (Platform{"arm64", "linux", "v8"}));
  EXPECT_FALSE(index->manifests[2].platform);
  EXPECT_EQ(select_linux_amd64_manifest(index->manifests), kB);
  EXPECT_TRUE(is_index_media_type(index->media_type));

  // Once a platform is given, its "os" is required, even though the platform itself may be left
  // out.
  auto no_os =
      parse_index(R"({"manifests":[{"digest":")" + kA + R"(","size":1,"platform":{"architecture":"amd64"}}]})");
  ASSERT_FALSE(no_os);
  EXPECT_EQ(no_os.error().rfind("missing field `os`", 0), 0u) << no_os.error();
}

}  // namespace
}  // namespace kavrik::oci
