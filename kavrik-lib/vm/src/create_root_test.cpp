// VM creation from real image sources: a registry on 127.0.0.1 with TLS
// (pulled with the product's settings, so the test runs itself again in a
// private mount namespace where the test CA is trusted), and podman, whose
// whole state lives in the test's directory, for a reference no registry
// answers. The second creation of an image takes the unpacked tree of the
// first. Needs root (skipped otherwise).
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/testsupport/layer_builder.hpp"
#include "kavrik/oci/testsupport/local_registry.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/resolve_image.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/podman.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <random>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using namespace oci::testsupport;
using ::testing::Contains;
using ::testing::Not;

void run_ok(const std::vector<std::string>& argv) {
  auto r = vorn_common::process::run(vorn_common::process::Command(argv));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->success()) << argv[0] << " " << argv[1] << ": " << r->err;
}

// A plain tar layer of the directory's content.
std::string tar_layer(const fs::path& dir) {
  auto r = vorn_common::process::run(vorn_common::process::Command(
      {"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", dir.string(), "-cf", "-", "."}));
  EXPECT_TRUE(r && r->success());
  return r ? r->out : std::string();
}

void checks(const fs::path& t) {
  const vorn_test_support::PodmanCacheShadow shadow;
  fs::create_directories(t / "registry");
  LocalRegistry registry(t / "registry");

  write_file(t / "tree/etc/os-release", "NAME=fixture\n");
  write_file(t / "tree/bin/hello", "#!/bin/sh\necho hello\n");
  OciLayout layout(t / "layout");
  const auto image = layout.image("amd64", {tar_layer(t / "tree")});
  layout.tags({{"v1", image.digest, "application/vnd.oci.image.manifest.v1+json", image.size}});
  registry.push(layout.dir(), "v1", "test/app:v1");

  write_file(t / "home/kernels/vmlinux", "fixture kernel");
  ManagerSettings settings;
  settings.host.search_path = (t / "nothing").string();
  settings.host.virtiofsd_fallbacks = {};
  auto opened = VmManager::open(settings, DataPaths::from_base(t / "home"));
  ASSERT_TRUE(opened) << opened.error().display();
  VmManager& m = *opened;
  const fs::path images = t / "home/images";

  auto request = [](const std::string& name, const std::string& ref) {
    CreateVmRequest r;
    r.name = name;
    r.image_ref = ref;
    r.network = NetworkMode::None;
    r.storage = "block";
    return r;
  };

  // From the registry: pulled, recorded, unpacked into the image's "rootfs".
  vorn_test_support::LogCapture cache_log("kavrik_lib::oci::cache");
  const std::string ref = registry.host() + "/test/app:v1";
  auto pulled = m.create(request("from-registry", ref));
  ASSERT_TRUE(pulled) << pulled.error().display();
  const fs::path rootfs = images / digest_to_dirname(image.digest) / "rootfs";
  EXPECT_EQ(pulled->image_digest, image.digest);
  EXPECT_EQ(pulled->vm_config.rootfs.source, rootfs.string());
  EXPECT_EQ(read_file(rootfs / "etc/os-release"), "NAME=fixture\n");
  EXPECT_EQ(cache_log.take().size(), 1u);

  // Again: the unpacked tree is taken as it is (a file added to it stays).
  write_file(rootfs / "marker", "kept");
  auto reused = m.create(request("again", ref));
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->vm_config.rootfs.source, rootfs.string());
  EXPECT_EQ(read_file(rootfs / "marker"), "kept");
  EXPECT_TRUE(cache_log.take().empty());

  // From podman, for a reference whose registry does not answer.
  for (const auto& [name, value] : vorn_test_support::isolated_podman_env(t / "podman")) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ::setenv("HOME", (t / "podman/home").c_str(), 1);
  write_file(t / "tree/etc/os-release", "NAME=from-podman\n");
  OciLayout local(t / "local-layout");
  const auto local_image = local.image("amd64", {tar_layer(t / "tree")});
  local.tags({{"v2", local_image.digest, "application/vnd.oci.image.manifest.v1+json", local_image.size}});
  run_ok(
      {"skopeo", "copy", "--quiet", "oci:" + local.dir().string() + ":v2", "containers-storage:localhost/podonly:2"});
  vorn_test_support::LogCapture manager_log("kavrik_lib::vm::manager");
  auto imported = m.create(request("from-podman", "localhost/podonly:2"));
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_THAT(manager_log.take(),
              Contains("Registry pull failed, importing from local podman image=localhost/podonly:2 runtime=podman"));
  ASSERT_TRUE(imported->image_digest);
  EXPECT_EQ(read_file(fs::path(imported->vm_config.rootfs.source) / "etc/os-release"), "NAME=from-podman\n");
  auto imported_again = m.create(request("from-podman-again", "localhost/podonly:2"));
  ASSERT_TRUE(imported_again) << imported_again.error().display();
  EXPECT_EQ(imported_again->vm_config.rootfs.source, imported->vm_config.rootfs.source);
  EXPECT_THAT(manager_log.take(), Not(Contains(::testing::HasSubstr("Pulling image"))));

  // Neither the registry nor a runtime has it: the pull's error, nothing imported.
  auto missing = m.create(request("missing", "localhost/not-there:1"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Error::Kind::OciError);
  run_ok({"podman", "rmi", "--all", "--force"});
}

TEST(VmCreateRoot, FromTheRegistryAndFromPodman) {
  if (in_private_mount_namespace()) {
    const fs::path t = make_temp_dir("vm_create_root");
    checks(t);
    std::error_code ec;
    fs::remove_all(t, ec);
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto [ok, output] = run_in_private_mount_namespace({"--gtest_filter=VmCreateRoot.FromTheRegistryAndFromPodman"},
                                                     std::chrono::milliseconds(240'000));
  EXPECT_TRUE(ok) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

// Bytes in use on the file system holding `dir`.
std::uint64_t used_bytes(const fs::path& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// An images directory on a small tmpfs: an image that does not fit fails to
// unpack with the file system's error, leaves nothing of its tree and is not
// recorded; once there is room, the same image unpacks in full.
TEST(VmCreateRoot, AnImageThatDoesNotFitIsNotUnpackedAndGivesTheSpaceBack) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("resolve_full_disk", [&](const fs::path& scratch) {
    namespace lt = oci::layertest;
    std::mt19937 gen(5);
    std::string noise(std::size_t{6} << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    struct Case {
      const char* name;
      std::string digest;
      std::string layer;  // one file "f" of `size` bytes
      std::size_t size;
    };
    const Case cases[] = {
        {"a small layer that unpacks to more than the space", "sha256:" + std::string(64, 'b'),
         lt::make_layer({lt::Entry::file("f", std::string(std::size_t{24} << 20, '\0'))}, lt::Compression::Gzip),
         std::size_t{24} << 20},
        {"a file larger than the space", "sha256:" + std::string(64, 'c'),
         lt::make_layer({lt::Entry::file("f", noise)}), noise.size()},
    };

    const fs::path images = scratch / "home/images";
    fs::create_directories(images);
    ASSERT_EQ(::mount("tmpfs", images.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0);
    struct Unmount {
      fs::path point;
      ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{images};

    ImageServices services = default_image_services();
    services.pull = [](const std::string&, const fs::path&, const std::optional<RegistryCredentials>&) {
      return tl::expected<PulledImage, std::string>(tl::unexpect, "no registry here");
    };
    auto cache = open_image_cache(images);
    ASSERT_TRUE(cache) << cache.error().display();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path layer = scratch / (digest_to_dirname(c.digest) + ".tar.gz");
      lt::write_file(layer, c.layer);
      ASSERT_TRUE(update_cache_entry(*cache, PulledImage{c.digest, c.digest, {layer.string()}, std::nullopt}));
      const std::uint64_t before = used_bytes(images);

      CreateVmRequest request;
      request.image_ref = c.digest;
      auto resolved = resolve_image(*cache, request, std::nullopt, services);
      ASSERT_FALSE(resolved) << resolved->rootfs_source;
      EXPECT_EQ(resolved.error().display(), "OCI error: failed to extract layers: No space left on device");
      EXPECT_EQ(used_bytes(images), before);
      for (const auto& e : fs::directory_iterator(images / digest_to_dirname(c.digest))) {
        EXPECT_FALSE(fs::is_directory(e.symlink_status())) << e.path();
      }
      EXPECT_FALSE(read_cache_index(images)->images.at(digest_to_dirname(c.digest)).rootfs_path);
    }

    // Room enough: each image unpacks afresh, in full.
    ASSERT_EQ(::mount(nullptr, images.c_str(), nullptr, MS_REMOUNT, "size=64m"), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      CreateVmRequest request;
      request.image_ref = c.digest;
      auto resolved = resolve_image(*cache, request, std::nullopt, services);
      ASSERT_TRUE(resolved) << resolved.error().display();
      EXPECT_EQ(resolved->rootfs_source, (images / digest_to_dirname(c.digest) / "rootfs").string());
      EXPECT_EQ(fs::file_size(fs::path(resolved->rootfs_source) / "f"), c.size);
    }
    EXPECT_EQ(read_file(images / digest_to_dirname(cases[1].digest) / "rootfs/f"), noise);
  });
}

}  // namespace
}  // namespace kavrik
