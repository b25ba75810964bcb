// The image builds need root (a fresh mount namespace, root-owned files);
// the size rules do not.
#include "kavrik/storage/block.hpp"

#include "kavrik/hypervisor/testsupport/standin_host.hpp"
#include "kavrik/utils/recording_runner.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/root_test.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;
using kavrik::testing::Outcome;
using kavrik::testing::RecordingRunner;
using Argv = std::vector<std::string>;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(BlockImageSize, CountsRegularFilesOncePerName) {
  vorn_test_support::TempDir dir("block_size");
  const fs::path root = dir.path() / "root";
  write(root / "a", std::string(1000, 'a'));
  write(root / "sub/deeper/b", std::string(234, 'b'));
  fs::create_hard_link(root / "a", root / "sub/a-again");
  fs::create_symlink("a", root / "link-to-a");
  fs::create_symlink("sub", root / "link-to-sub");
  fs::create_symlink("/etc/passwd", root / "outside");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  auto total = rootfs_content_size(root);
  ASSERT_TRUE(total) << total.error();
  EXPECT_EQ(*total, 2234u);
  EXPECT_EQ(rootfs_content_size(dir.path() / "missing"), 0u);
  EXPECT_EQ(rootfs_content_size(root / "a"), 0u);
}

TEST(BlockImageSize, NeededIsOneAndAHalfTimesAtLeast512MiB) {
  EXPECT_EQ(needed_image_size(0), 536870912u);
  EXPECT_EQ(needed_image_size(357913941), 536870912u);
  EXPECT_EQ(needed_image_size(1000000000), 1500000000u);
  EXPECT_EQ(needed_image_size(1000000001), 1500000001u);
  EXPECT_EQ(needed_image_size(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
}

TEST(BlockImage, ARequestedSizeBelowTheNeedIsRefusedBeforeAnythingIsWritten) {
  vorn_test_support::TempDir dir("block_small");
  StorageSetupContext ctx;
  ctx.rootfs_source = (dir.path() / "root").string();
  ctx.vm_dir = dir.path() / "vm";
  fs::create_directories(ctx.vm_dir);
  ctx.block_disk_size_bytes = 536870911;
  RecordingRunner runner;
  auto r = BlockBackend(runner).setup(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "requested disk size 536870911 bytes is too small; need at least 536870912 bytes");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(fs::is_empty(ctx.vm_dir));
}

TEST(BlockImage, AnExistingImageIsTakenUnchanged) {
  vorn_test_support::TempDir dir("block_existing");
  StorageSetupContext ctx;
  ctx.vm_dir = dir.path();
  ctx.block_disk_size_bytes = 1;  // would be refused if it were looked at
  write(dir.path() / "rootfs.img", "old");
  RecordingRunner runner;
  auto r = BlockBackend(runner).setup(ctx);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->block_device, (dir.path() / "rootfs.img").string());
  EXPECT_EQ(*r, (StorageState{std::nullopt, std::nullopt, (dir.path() / "rootfs.img").string(), {}, {}}));
  EXPECT_TRUE(runner.calls().empty());
}

TEST(Ext4Image, SizesTheFileAndRunsMkfs) {
  const std::string kLazyInit = "lazy_itable_init=1,lazy_journal_init=1,nodiscard";
  vorn_test_support::TempDir dir("ext4_image");
  const fs::path image = dir.path() / "disk.img";
  RecordingRunner runner;
  ASSERT_TRUE(create_ext4_image(image, 123456789, "kavrik-upper", runner));
  ASSERT_TRUE(create_ext4_image(image, 1000, "rootfs", runner, dir.path() / "tree"));
  EXPECT_EQ(runner.calls(),
            (std::vector<Argv>{{"mkfs.ext4", "-F", "-L", "kavrik-upper", "-E", kLazyInit, image.string()},
                               {"mkfs.ext4", "-F", "-L", "rootfs", "-E", kLazyInit, "-d",
                                (dir.path() / "tree").string(), image.string()}}));
  EXPECT_EQ(fs::file_size(image), 1000u);

  RecordingRunner failing([](const Argv&) { return std::optional(RecordingRunner::exit_with(1, "", "bad \xff\n")); });
  auto r = create_ext4_image(image, 1000, "rootfs", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkfs.ext4 failed: bad \xEF\xBF\xBD\n");
  EXPECT_TRUE(fs::exists(image));  // left in place
  RecordingRunner missing([](const Argv&) { return std::optional(RecordingRunner::cannot_start(ENOENT)); });
  EXPECT_EQ(create_ext4_image(image, 1000, "rootfs", missing).error(), "No such file or directory");
  EXPECT_EQ(create_ext4_image(dir.path() / "no/dir/disk.img", 1000, "rootfs", runner).error(),
            "No such file or directory");
}

// The image tools' syncs are left out: a sync the system refuses (of
// /dev/null) fails `sync` run as a program, and succeeds run as an image
// tool is.
TEST(Ext4Image, ImageToolsRunWithoutSyncs) {
  proc::Command plain({"sync", "/dev/null"});
  auto refused = proc::run(plain);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->success());
  proc::Command tool = plain;
  tool.env = image_tool_env();
  auto skipped = proc::run(tool);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_TRUE(skipped->success()) << skipped->err;
}

// The fixture: a root tree, host programs in "./bin" and a module tree.
struct Fixture {
  explicit Fixture(const fs::path& scratch) {
    root = scratch / "rootfs";
    write(root / "etc/hello", "hello from the image\n");
    write(root / "usr/share/doc/readme", std::string(5000, 'r'));
    fs::create_symlink("hello", root / "etc/hello-link");
    host = testsupport::write_standin_host(scratch, scratch / "home");
    vm_dir = scratch / "vms/vm1";
    fs::create_directories(vm_dir);
  }
  [[nodiscard]] StorageSetupContext context() const {
    StorageSetupContext ctx;
    ctx.vm_id = "vm1";
    ctx.rootfs_source = root.string();
    ctx.vm_dir = vm_dir;
    ctx.ovalnet_enabled = true;
    return ctx;
  }
  fs::path root, vm_dir;
  HostPaths host;
};

std::string debugfs(const fs::path& image, const std::string& request) {
  auto out = proc::run(proc::Command({"debugfs", "-R", request, image.string()}));
  return out && out->success() ? out->out : "(debugfs failed)";
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BlockImage, HoldsTheTreeAndTheInjectedProgramsUnderItsLabel) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("block_root", [](const fs::path& scratch) {
    Fixture f(scratch);
    // What the image's own tree has in the places of the guest programs
    // gives way to them: an old init, and a link that would lead the
    // programs' directory elsewhere (on the host, to the host's /etc).
    write(f.root / "kavrik-init", "an old init");
    fs::create_symlink("/etc", f.root / "kavrik-bin");
    RecordingRunner runner([](const Argv&) { return RecordingRunner::pass_through(); });
    auto r = BlockBackend(runner, f.host).setup(f.context());
    ASSERT_TRUE(r) << r.error().display();
    const fs::path image = f.vm_dir / "rootfs.img";
    EXPECT_EQ(r->block_device, image.string());
    EXPECT_EQ(fs::file_size(image), 536870912u);
    // The host's disk holds what the image holds, not the journal's zeros.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 4 << 20);
    // Filled without a mount; no temporary image, no staged programs left.
    std::vector<std::string> programs;
    for (const auto& call : runner.calls()) programs.push_back(call.at(0));
    EXPECT_EQ(programs, (Argv{"mkfs.ext4", "debugfs"}));
    EXPECT_EQ(entries(f.vm_dir), Argv{"rootfs.img"});

    const std::string stats = debugfs(image, "stats");
    EXPECT_THAT(stats, ::testing::ContainsRegex("Filesystem volume name: +rootfs\n"));
    EXPECT_THAT(stats, ::testing::ContainsRegex("Filesystem features: +has_journal "));
    EXPECT_EQ(debugfs(image, "cat /etc/hello"), "hello from the image\n");
    EXPECT_EQ(debugfs(image, "cat /usr/share/doc/readme"), std::string(5000, 'r'));
    EXPECT_THAT(debugfs(image, "stat /etc/hello-link"), ::testing::HasSubstr("Fast link dest: \"hello\""));
    EXPECT_EQ(debugfs(image, "cat /kavrik-init").size(), fs::file_size(KAVRIK_INIT_STANDIN));
    EXPECT_THAT(debugfs(image, "stat /kavrik-init"), ::testing::HasSubstr("Mode:  0755"));
    EXPECT_EQ(debugfs(image, "cat /usr/bin/ovalnet").size(), fs::file_size(OVALNET_STANDIN));
    EXPECT_THAT(debugfs(image, "stat /kavrik-bin"), ::testing::HasSubstr("Type: directory"));
    EXPECT_EQ(debugfs(image, "cat /kavrik-bin/busybox").size(), fs::file_size("/bin/busybox"));
    EXPECT_THAT(debugfs(image, "stat /kavrik-bin/ip"), ::testing::HasSubstr("Fast link dest: \"busybox\""));
    EXPECT_THAT(debugfs(image, "ls /etc"), ::testing::Not(::testing::HasSubstr("busybox")));
    EXPECT_EQ(debugfs(image, "cat /lib/modules/vsock.ko"), "vsock module");

    // The next start takes the image as it is.
    RecordingRunner again_runner;
    auto again = BlockBackend(again_runner, f.host).setup(f.context());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again_runner.calls().empty());
  });
}

TEST(BlockImage, FailuresLeaveNoImageAndNothingStaged) {
  VORN_SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    const char* fails;  // the program whose run fails; none: nothing fails
    Outcome outcome;
    bool missing_source;
    std::string error_text;  // its beginning
  };
  const Case cases[] = {
      {"mkfs fails", "mkfs.ext4", RecordingRunner::exit_with(1, "", "scripted\n"), false,
       "mkfs.ext4 failed: scripted\n"},
      {"debugfs fails", "debugfs", RecordingRunner::exit_with(1, "", "scripted\n"), false,
       "debugfs failed: scripted\n"},
      {"debugfs cannot start", "debugfs", RecordingRunner::cannot_start(ENOENT), false,
       "debugfs failed: No such file or directory"},
      // A failed command is told on standard error only, under the banner.
      {"a debugfs command fails", "debugfs",
       RecordingRunner::exit_with(0, "", "debugfs 1.47.0 (5-Feb-2023)\nwrite: Could not allocate block \n"), false,
       "debugfs failed: write: Could not allocate block \n"},
      {"a missing source", nullptr, {}, true, "root file system source is not a directory: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test_support::run_root_test("block_fail", [&](const fs::path& scratch) {
      Fixture f(scratch);
      RecordingRunner runner([&](const Argv& argv) -> std::optional<Outcome> {
        if (c.fails != nullptr && argv[0] == c.fails) return c.outcome;
        return RecordingRunner::pass_through();
      });
      auto ctx = f.context();
      if (c.missing_source) ctx.rootfs_source = (scratch / "missing").string();
      auto r = BlockBackend(runner, f.host).setup(ctx);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().rfind(c.error_text, 0), 0u) << r.error().display();
      EXPECT_TRUE(fs::is_empty(f.vm_dir)) << ::testing::PrintToString(entries(f.vm_dir));
    });
  }
}

}  // namespace
}  // namespace kavrik
