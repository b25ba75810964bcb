/*
 * Pins down how references are parsed and digests checked, through tables of inputs with their
 * expected results. Accepted references are compared field by field, and refused ones by their
 * full error text, so rewording a message breaks these tests. Another test checks that a reference
 * parses to the same value whether or not normalize_image_ref has been applied first. The digest
 * table covers the stricter rule that parse_reference leaves to validate_digest.
 */
#include "kavrik/oci/reference.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavrik/oci/image_ref.hpp"

namespace kavrik::oci {
namespace {

// Exactly the length sha256 needs, so kDigest passes both the loose and the strict check. kDigest
// is built from this string and must stay below it, since globals in one file are initialised in
// order.
const std::string kHex(64, 'a');
const std::string kDigest = "sha256:" + kHex;

// One input with its expected fields. An empty tag or digest means the parsed reference must have
// none, not that the field goes unchecked.
struct Parsed {
  std::string text;
  std::string registry, repository;
  std::optional<std::string> tag, digest;
};

TEST(ParseReference, AcceptedForms) {
  const std::vector<Parsed> cases = {
      {"docker.io/library/ubuntu:24.04", "docker.io", "library/ubuntu", "24.04", {}},
      {"ubuntu", "docker.io", "library/ubuntu", "latest", {}},
      {"org/team/app:latest", "docker.io", "org/team/app", "latest", {}},
      {"127.0.0.1:5000/app:v1", "127.0.0.1:5000", "app", "v1", {}},
      {"127.0.0.1:5000/a/b", "127.0.0.1:5000", "a/b", "latest", {}},
      {"localhost/app", "localhost", "app", "latest", {}},
      {"[::1]:5000/app:v1", "[::1]:5000", "app", "v1", {}},
      {"reg.example/a.b_c__d---e/f:T_ag-1.0", "reg.example", "a.b_c__d---e/f", "T_ag-1.0", {}},
      {"reg.example/app@" + kDigest, "reg.example", "app", {}, kDigest},
      {"reg.example/app:v1@" + kDigest, "reg.example", "app", "v1", kDigest},
      // The grammar takes any algorithm and 32+ hex digits of either case; the
      // stricter digest check comes before use.
      {"reg.example/app@sha512:" + std::string(32, 'F'), "reg.example", "app", {}, "sha512:" + std::string(32, 'F')},
  };
  for (const auto& c : cases) {
    auto r = parse_reference(c.text);
    // An ASSERT rather than an EXPECT, because the lines below read through r and need a value
    // there.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->registry, c.registry) << c.text;
    EXPECT_EQ(r->repository, c.repository) << c.text;
    EXPECT_EQ(r->tag, c.tag) << c.text;
    EXPECT_EQ(r->digest, c.digest) << c.text;
  }
}

TEST(ParseReference, RefusedForms) {
  const std::string lower = "invalid reference format: repository name must be lowercase";
  const std::string bad = "invalid reference format";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "repository name must have at least one component"},
      {"docker.io/library/Ubuntu:latest", lower},
      {"reg.example/App", lower},
      {"Org/app", lower},
      // What normalising "localhost:5000/app" leads to: the port is read as a tag with a '/'.
      {normalize_image_ref("localhost:5000/app"), bad},
      {"reg.example/app:", bad},
      {"reg.example/app:-v1", bad},
      {"reg.example/app:" + std::string(129, 'v'), bad},
      {"reg.example/app@sha256:abc", bad},
      {"reg.example/app@sha256:" + kHex + "g", bad},
      {"reg.example/app@:" + kHex, bad},
      {"reg.example/app@1sha:" + kHex, bad},
      {"reg.example//app", bad},
      {"reg.example/app/", bad},
      {"reg.example/-app", bad},
      {"reg.example/a...b", bad},
      {"reg.example/a___b", bad},
      {"-reg.example/app", bad},
      {"reg.example:port/app", bad},
      {"reg.example/a b", bad},
      {"reg.example/" + std::string(250, 'a'), "repository name must not be more than 255 characters"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = parse_reference(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), reason) << text;
  }
}

TEST(ParseReference, NormalisedReferencesAgreeWithTheDefaultRegistry) {
  // None of these names a registry, so both routes have to arrive at the default one.
  for (const char* passed : {"ubuntu", "ubuntu:24.04", "myorg/app", "org/team/app"}) {
    auto normal = parse_reference(normalize_image_ref(passed));
    auto direct = parse_reference(passed);
    ASSERT_TRUE(normal && direct) << passed;
    EXPECT_EQ(*normal, *direct) << passed;
    EXPECT_EQ(normal->registry, kDefaultRegistryHost);
  }
  EXPECT_EQ(registry_api_host(kDefaultRegistryHost), "registry-1.docker.io");
  EXPECT_EQ(registry_api_host("127.0.0.1:5000"), "127.0.0.1:5000");
}

TEST(ValidateDigest, Table) {
  // An empty ok means the digest must be refused.
  struct Case {
    std::string digest;
    std::optional<DigestAlgorithm> ok;
  };
  // The refusals are mostly near misses: one digit short, one too many, upper case, or a
  // sha256-sized hash under sha512. The entry with "/../" has 60 + 4 = 64 characters, the right
  // length, so only the digit test can refuse it.
  const std::vector<Case> cases = {
      {kDigest, DigestAlgorithm::Sha256},
      {"sha512:" + std::string(128, '0'), DigestAlgorithm::Sha512},
      {"sha256:" + std::string(63, 'a'), {}},
      {"sha256:" + std::string(65, 'a'), {}},
      {"sha256:" + std::string(64, 'A'), {}},
      {"sha256:" + std::string(60, 'a') + "/../", {}},
      {"SHA256:" + kHex, {}},
      {"sha512:" + kHex, {}},
      {"md5:" + std::string(32, 'a'), {}},
      {kHex, {}},
      {"", {}},
      {"sha256:", {}},
  };
  for (const auto& c : cases) {
    auto r = validate_digest(c.digest);
    if (c.ok) {
      ASSERT_TRUE(r) << c.digest << ": " << r.error();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.digest;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix without fixing the rest of the message.
      EXPECT_EQ(r.error().rfind("invalid digest \"", 0), 0u) << r.error();
    }
  }
  EXPECT_EQ(validate_digest("sha256:x").error(), "invalid digest \"sha256:x\": expected 64 lowercase hex digits");
  // The algorithm is judged before the length, so the short hex part is not what gets reported.
  EXPECT_EQ(validate_digest("blake3:x").error(), "invalid digest \"blake3:x\": unsupported algorithm");
}

}  // namespace
}  // namespace kavrik::oci
