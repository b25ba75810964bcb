// Import from a real podman whose whole state lives in the test's temporary
// directory: storage (vfs driver), run root, engine temporary directory,
// configuration, HOME and the XDG directories are pointed there, and the
// test runs in a fresh mount namespace with a tmpfs over /var/lib/containers
// (where podman running as root keeps its blob cache whatever it is told),
// so nothing of the host's container state is read or written.
#include <vorn_common/process.hpp>
#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/namespaces.hpp>
#include <vorn_test_support/podman.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include "kavrik/oci/cache.hpp"
#include "kavrik/oci/docker_import.hpp"
#include "import_test_support.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/layer.hpp"
#include "kavrik/oci/testsupport/layer_builder.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
namespace lt = layertest;

TEST(PodmanImport, ImageLoadedIntoPodmanIsImportedCachedAndUnpacked) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::TempDir tmp("podman_import_test");
  const fs::path root = tmp.path();
  vorn_test_support::run_in_fresh_namespaces([&] {
    const vorn_test_support::PodmanCacheShadow shadow;
    vorn_test_support::Leftovers leftovers;
    for (const auto& [name, value] : vorn_test_support::isolated_podman_env(root / "podman")) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("HOME", (root / "podman/home").c_str(), 1);

    lt::LayoutImage image;
    image.layers = {lt::make_layer({lt::Entry::dir("etc"), lt::Entry::file("etc/motd", "hello\n"),
                                    lt::Entry::symlink("etc/issue", "motd")},
                                   lt::Compression::Gzip),
                    lt::make_layer({lt::Entry::dir("bin"), lt::Entry::file("bin/app", "#!/bin/sh\n", 0755),
                                    lt::Entry::file("etc/.wh.issue", "")})};
    image.ref_name = "localhost/vorn-import:1";
    lt::write_oci_layout(root / "layout", image);
    auto tar = vorn_common::process::run(vorn_common::process::Command(
        {"tar", "-C", (root / "layout").string(), "-cf", (root / "image.tar").string(), "."}));
    ASSERT_TRUE(tar && tar->success());
    auto load = vorn_common::process::run(
        vorn_common::process::Command({"podman", "load", "-i", (root / "image.tar").string()}));
    ASSERT_TRUE(load) << load.error().message;
    ASSERT_TRUE(load->success()) << load->err;

    const fs::path images = root / "vm-home/images";
    auto cache = open_image_cache(images);
    ASSERT_TRUE(cache) << cache.error().display();
    auto imported = import_from_container_runtime("podman", "localhost/vorn-import:1", images);
    ASSERT_TRUE(imported) << imported.error().message;
    EXPECT_EQ(imported->layer_paths.size(), 2u);
    EXPECT_TRUE(import_temporaries(images).empty());
    auto entry = update_cache_entry(*cache, *imported);
    ASSERT_TRUE(entry) << entry.error().display();

    // The image now resolves from the cache and unpacks from its layer files.
    auto found = find_cached_image(*cache, "localhost/vorn-import:1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->digest, imported->digest);
    const fs::path rootfs = images / digest_to_dirname(found->digest) / "rootfs";
    ASSERT_TRUE(extract_layers(found->layer_paths, rootfs));
    EXPECT_EQ(lt::read_file(rootfs / "etc/motd"), "hello\n");
    EXPECT_EQ(lt::read_file(rootfs / "bin/app"), "#!/bin/sh\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(rootfs / "etc/issue")));

    auto missing = import_from_container_runtime("podman", "localhost/not-there:1", images);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("podman save failed: ")) << missing.error().message;
    EXPECT_TRUE(import_temporaries(images).empty());

    leftovers.expect_none();
  });
}

}  // namespace
}  // namespace kavrik::oci
