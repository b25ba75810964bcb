/*
 * Pins the text rules for image references and digest names with two tables of input and expected
 * output. The rows include empty input and non-ASCII bytes, which pass through unchanged.
 */
#include "kavrik/oci/image_ref.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavrik {
namespace {

TEST(NormalizeImageRef, Table) {
  // The expected values are built from the constant, so the rows do not repeat the host's text.
  // The row that starts with it shows that a completed reference comes back unchanged.
  const std::string h(kDefaultRegistryHost);
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"ubuntu", h + "/library/ubuntu:latest"},
      {"ubuntu:24.04", h + "/library/ubuntu:24.04"},
      {"ubuntu@sha256:ab12", h + "/library/ubuntu@sha256:ab12"},
      {"myorg/app", h + "/myorg/app:latest"},
      {"org/team/app", "org/team/app:latest"},
      {"ghcr.example/app", "ghcr.example/app:latest"},
      {"ghcr.example/app:1", "ghcr.example/app:1"},
      {"localhost:5000/app", h + "/localhost:5000/app"},
      {"localhost/app", h + "/localhost/app:latest"},
      {"reg.example:5000/team/app", "reg.example:5000/team/app"},
      {"", h + "/library/:latest"},
      {"/app", h + "//app:latest"},
      {h + "/library/ubuntu:latest", h + "/library/ubuntu:latest"},
      {"caf\xc3\xa9", h + "/library/caf\xc3\xa9:latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_image_ref(c.in), c.out) << c.in;
}

TEST(DigestToDirname, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"sha256:ab12", "ab12"},
      {"sha256:sha256:ab12", "ab12"},
      {"sha512:ab12", "sha512-ab12"},
      {"SHA256:ab12", "SHA256-ab12"},
      {"ubuntu:24.04", "ubuntu-24.04"},
      {"myorg/app:1", "myorg/app-1"},
      {"sha256:", ""},
      {"", ""},
      {"ab:sha256:cd", "ab-sha256-cd"},
  };
  // "sha256:" is dropped only at the front, however often it repeats; in "ab:sha256:cd" it stays
  // and its colons become dashes.
  for (const auto& c : cases) EXPECT_EQ(digest_to_dirname(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavrik
