// Pulls from a real registry: the distribution registry server on
// 127.0.0.1 with TLS from a CA this test makes, fed with skopeo from OCI
// layouts this test writes. The client trusts only the system's roots, so
// the test runs itself again inside a private mount namespace (unshare -m)
// where a bundle holding the test CA is bind-mounted over the system bundle;
// nothing on the host changes, and the mount ends with the namespace.
// Needs root (skipped otherwise).
#include <unistd.h>

#include <gtest/gtest.h>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_common/log.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kavrik/oci/cache.hpp"
#include "kavrik/oci/pull.hpp"
#include "kavrik/oci/testsupport/local_registry.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The pull's log lines.
struct LogCapture : vorn_test_support::LogCapture {
  LogCapture() : vorn_test_support::LogCapture("kavrik_lib::oci::pull") {}
};

// Everything inside the private mount namespace.
void checks(const fs::path& t) {
  LocalRegistry registry(t);
  const std::string& host = registry.host();

  // Fixture images: a two-layer amd64 image and a two-platform index.
  OciLayout layout(t / "layout");
  const auto single = layout.image("amd64", {random_bytes(300'000, 1), random_bytes(5'000, 2)});
  const auto arm = layout.image("arm64", {random_bytes(7'000, 3)});
  const auto amd = layout.image("amd64", {random_bytes(9'000, 4)});
  const std::string multi = layout.index({{arm, "arm64"}, {amd, "amd64"}});
  layout.tags({{"v1", single.digest, "application/vnd.oci.image.manifest.v1+json", single.size},
               {"multi", multi, "application/vnd.oci.image.index.v1+json", layout.size_of(multi)}});
  registry.push(layout.dir(), "v1", "test/app:v1");
  registry.push(layout.dir(), "multi", "test/app:multi", true);

  // The pull, with the product's settings: HTTPS and the system's trust.
  const fs::path images = t / "images";
  const std::string ref = host + "/test/app:v1";
  LogCapture capture;
  auto pulled = pull_image(ref, images, std::nullopt);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->digest, single.digest);
  ASSERT_EQ(pulled->layer_paths.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(pulled->layer_paths[i], (images / single.digest.substr(7) /
                                       ("layer-" + std::to_string(i) + "-" + single.layers[i].substr(7) + ".tar.gz"))
                                          .string());
    EXPECT_EQ(sha256_digest(read_file(pulled->layer_paths[i])), single.layers[i]);
  }
  ASSERT_TRUE(pulled->config);
  EXPECT_EQ(pulled->config->cmd, std::vector<std::string>{"/bin/amd64"});
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{"Pulling image image=" + ref, "Got manifest digest=" + single.digest,
                                      "Downloading layer layer=1 total=2", "Downloading layer layer=2 total=2"}));
  auto cache = open_image_cache(images);
  ASSERT_TRUE(cache);
  ASSERT_TRUE(update_cache_entry(*cache, *pulled));
  auto reread = open_image_cache(images);
  ASSERT_TRUE(reread);
  auto found = find_cached_image(*reread, ref);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->digest, single.digest);

  auto again = pull_image(ref, images, std::nullopt);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->layer_paths, pulled->layer_paths);
  EXPECT_EQ(capture.take(),
            (std::vector<std::string>{"Pulling image image=" + ref, "Got manifest digest=" + single.digest,
                                      "Layer already cached layer=0", "Layer already cached layer=1"}));

  auto platform = pull_image(host + "/test/app:multi", images, std::nullopt);
  ASSERT_TRUE(platform) << platform.error().message;
  EXPECT_EQ(platform->digest, amd.digest);
  ASSERT_EQ(platform->layer_paths.size(), 1u);
  EXPECT_EQ(sha256_digest(read_file(platform->layer_paths[0])), amd.layers[0]);

  // Without the test CA in the system's bundle the same registry is not trusted.
  registry.untrust();
  auto untrusted = pull_image(ref, t / "other-images", std::nullopt);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message.rfind("registry request failed: ", 0), 0u) << untrusted.error().message;
}

void inner() {
  const fs::path t = make_temp_dir("realreg");
  checks(t);
  std::error_code ec;
  fs::remove_all(t, ec);
}

TEST(RealRegistry, PullFromLocalRegistryOverTls) {
  if (in_private_mount_namespace()) {
    inner();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto [ok, output] = run_in_private_mount_namespace({"--gtest_filter=RealRegistry.PullFromLocalRegistryOverTls"},
                                                     std::chrono::milliseconds(240'000));
  EXPECT_TRUE(ok) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

}  // namespace
}  // namespace kavrik::oci
