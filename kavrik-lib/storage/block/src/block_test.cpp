// The image builds need root (a fresh mount namespace, root-owned files);
// the size rules do not.
#include "kavrik/storage/block.hpp"

#include "kavrik/hypervisor/testsupport/standin_host.hpp"
#include "kavrik/storage/cleanup.hpp"
#include "kavrik/storage/virtiofs.hpp"
#include "kavrik/utils/recording_runner.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/text.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/root_test.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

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
    // An old init in the init program's place gives way to it; the image's
    // link in the place of the programs' directory stays, and leads them to
    // the image's /etc (never the host's).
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
    EXPECT_THAT(debugfs(image, "stat /kavrik-bin"), ::testing::HasSubstr("Fast link dest: \"/etc\""));
    EXPECT_EQ(debugfs(image, "cat /etc/busybox").size(), fs::file_size("/bin/busybox"));
    EXPECT_THAT(debugfs(image, "stat /etc/ip"), ::testing::HasSubstr("Fast link dest: \"busybox\""));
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

// Where the system installed `program` on the search path (/sbin when it is
// not there).
std::string search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
}

fs::path installed(const std::string& program) {
  const std::string path = search_path();
  for (const auto dir : vorn_common::text::split_at(path, ':')) {
    const fs::path candidate = fs::path(std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fs::path("/sbin") / program;
}

// The image tools run as root on files the daemon builds: they load only
// what the system installed (no library preloaded or searched for beyond
// the system's directories). Each tool is reached through a wrapper first
// on the search path, which writes down the environment it is given.
TEST(BlockImage, ImageToolsLoadOnlyWhatTheSystemInstalled) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("block_env", [](const fs::path& scratch) {
    Fixture f(scratch);
    const fs::path wrappers = scratch / "wrappers";
    fs::create_directories(wrappers);
    for (const std::string tool : {"mkfs.ext4", "debugfs"}) {
      write(wrappers / tool, "#!/bin/sh\nenv > \"$0.env\"\nexec " + installed(tool).string() + " \"$@\"\n");
      fs::permissions(wrappers / tool, fs::perms::owner_all);
    }
    ::setenv("PATH", (wrappers.string() + ":" + search_path()).c_str(), 1);
    auto r = BlockBackend(system_command_runner(), f.host).setup(f.context());
    ASSERT_TRUE(r) << r.error().display();
    const auto system_dir = [](std::string_view dir) {
      for (const std::string_view lib : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/"}) {
        if ((std::string(dir) + "/").rfind(lib, 0) == 0) return true;
      }
      return false;
    };
    for (const std::string tool : {"mkfs.ext4", "debugfs"}) {
      auto env = vorn_common::read_file(wrappers / (tool + ".env"));
      ASSERT_TRUE(env) << tool << " did not run";
      for (const auto line : vorn_common::text::split_lines(*env)) {
        for (const std::string_view name : {"LD_PRELOAD=", "LD_LIBRARY_PATH=", "LD_AUDIT="}) {
          if (line.rfind(name, 0) != 0) continue;
          for (const auto item : vorn_common::text::split_at(line.substr(name.size()), ':')) {
            EXPECT_TRUE(item.empty() || system_dir(item)) << tool << ": " << line;
          }
        }
      }
    }
  });
}

// The staged programs are named to debugfs relative to its working
// directory, so the VM's directory (under the VM-manager home) may have any
// name, quotes and line breaks included.
TEST(BlockImage, AVmDirectoryOfAnyNameIsFilled) {
  VORN_SKIP_UNLESS_ROOT();
  for (const std::string name : {"a \"quoted\" home", "a\nline\rbreak", "tab\tand \\ backslash"}) {
    SCOPED_TRACE(name);
    vorn_test_support::run_root_test("block_name", [&](const fs::path& scratch) {
      Fixture f(scratch);
      auto ctx = f.context();
      ctx.vm_dir = scratch / name / "vms/vm1";
      fs::create_directories(ctx.vm_dir);
      auto r = BlockBackend(system_command_runner(), f.host).setup(ctx);
      ASSERT_TRUE(r) << r.error().display();
      const fs::path image = ctx.vm_dir / "rootfs.img";
      EXPECT_EQ(debugfs(image, "cat /kavrik-init").size(), fs::file_size(KAVRIK_INIT_STANDIN));
      EXPECT_EQ(debugfs(image, "cat /usr/bin/ovalnet").size(), fs::file_size(OVALNET_STANDIN));
      EXPECT_EQ(debugfs(image, "cat /lib/modules/vsock.ko"), "vsock module");
      EXPECT_EQ(entries(ctx.vm_dir), Argv{"rootfs.img"});
    });
  }
}

// What a tree holds, entry by entry (links not followed): type, mode,
// owner, and a file's content or a link's target. Times are left out.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel == "lost+found") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      tree[rel] = "unreadable";
      continue;
    }
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      what += " " + std::to_string(std::hash<std::string>{}(std::string(std::istreambuf_iterator<char>(in), {})));
    }
    tree[rel] = what;
  }
  return tree;
}

// The file `rel` names in `root` as the guest reaches it: every link
// followed inside the root (an absolute one from the root).
std::optional<std::string> read_in_root(const fs::path& root, const fs::path& rel) {
  const vorn_common::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT;
  const long fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
  if (fd < 0) return std::nullopt;
  const vorn_common::UniqueFd file(static_cast<int>(fd));
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(file.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// An image's links stay as they are on the block root: the guest programs
// and modules go where they lead, resolved inside the image, as on the
// virtiofs root, and the two roots hold the same tree (but for the modules,
// which only the block root gets). A link that leads out of the image keeps
// the program it leads out of the image, with a WARN.
TEST(BlockImage, ProgramsGoWhereTheImagesLinksLead) {
  VORN_SKIP_UNLESS_ROOT();
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // the image's links: place, target
    std::vector<fs::path> dirs;                        // its directories
    const char* modules;                               // where the modules go; none: left out
    const char* ovalnet;                               // where the overlay daemon goes; none: left out
  };
  const Case cases[] = {
      {"merged /usr",
       {{"lib", "usr/lib"}, {"bin", "usr/bin"}, {"sbin", "usr/bin"}},
       {"usr/lib/x86_64-linux-gnu", "usr/bin"},
       "usr/lib/modules",
       "usr/bin/ovalnet"},
      {"absolute links",
       {{"lib", "/usr/lib"}, {"sbin", "/usr/bin"}},
       {"usr/lib/x86_64-linux-gnu", "usr/bin"},
       "usr/lib/modules",
       "usr/bin/ovalnet"},
      {"usr/bin -> ../bin",
       {{"usr/bin", "../bin"}, {"lib", "usr/lib"}},
       {"usr/lib/x86_64-linux-gnu", "bin"},
       "usr/lib/modules",
       "bin/ovalnet"},
      {"links out of the image",
       {{"lib", "../../lib"}, {"usr/bin", "../../../usr/bin"}},
       {"usr/lib/x86_64-linux-gnu"},
       nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test_support::run_root_test("block_links", [&](const fs::path& scratch) {
      Fixture f(scratch);
      for (const auto& d : c.dirs) fs::create_directories(f.root / d);
      write(f.root / "usr/lib/x86_64-linux-gnu/libc.so.6", "the image's libc");
      for (const auto& [place, target] : c.links) fs::create_symlink(target, f.root / place);
      const auto image_tree = tree_of(f.root);
      vorn_test_support::LogCapture log("kavrik_lib::storage::image");

      auto block = BlockBackend(system_command_runner(), f.host).setup(f.context());
      ASSERT_TRUE(block) << block.error().display();
      const auto block_log = log.take();
      const fs::path mnt = scratch / "mnt";
      fs::create_directories(mnt);
      auto mounted = proc::run(
          proc::Command({"mount", "-o", "loop,ro,nosuid,nodev", (f.vm_dir / "rootfs.img").string(), mnt.string()}));
      ASSERT_TRUE(mounted && mounted->success());
      auto block_tree = tree_of(mnt);
      const auto libc = read_in_root(mnt, "lib/x86_64-linux-gnu/libc.so.6");
      const auto module = read_in_root(mnt, "lib/modules/vsock.ko");
      const auto ovalnet = read_in_root(mnt, "usr/bin/ovalnet");
      ASSERT_TRUE(proc::run(proc::Command({"umount", mnt.string()})));

      auto ctx = f.context();
      ctx.vm_dir = scratch / "vms/vm2";
      auto host = f.host;
      host.search_path = VIRTIOFSD_STANDIN_DIR;
      host.virtiofsd_fallbacks = {};
      auto virtiofs = VirtiofsBackend(system_command_runner(), host).setup(ctx);
      ASSERT_TRUE(virtiofs) << virtiofs.error().display();
      const auto virtiofs_tree = tree_of(ctx.vm_dir / "storage/overlay/merged");
      const auto virtiofs_log = log.take();
      RuntimeState state;
      state.storage_state = *virtiofs;
      cleanup_vm_storage(state);

      // The image's own entries are all there as they were, its links too.
      for (const auto& [path, what] : image_tree) EXPECT_EQ(block_tree[path], what) << path;
      // The programs, and the modules, are reached through the links.
      EXPECT_EQ(module.has_value(), c.modules != nullptr);
      if (c.modules != nullptr) {
        EXPECT_EQ(libc.value_or("(unreachable)"), "the image's libc");
        EXPECT_EQ(block_tree.count(std::string(c.modules) + "/vsock.ko"), 1u);
        EXPECT_EQ(module.value_or(""), "vsock module");
        EXPECT_EQ(ovalnet.value_or("(unreachable)"), vorn_common::read_file(OVALNET_STANDIN).value_or(""));
        EXPECT_EQ(block_tree.count(c.ovalnet), 1u);
      } else {
        EXPECT_FALSE(ovalnet);
        for (const auto* lines : {&block_log, &virtiofs_log}) {
          EXPECT_THAT(*lines, ::testing::Contains(::testing::HasSubstr("No place in the image for ovalnet")));
        }
        EXPECT_THAT(block_log, ::testing::Contains(::testing::HasSubstr("Failed to create kernel modules directory")));
      }
      EXPECT_EQ(block_tree.count("kavrik-bin/ip"), 1u);
      // The same tree on both roots, but for the block root's modules.
      if (c.modules != nullptr) {
        for (auto it = block_tree.begin(); it != block_tree.end();) {
          it = it->first.rfind(c.modules, 0) == 0 ? block_tree.erase(it) : std::next(it);
        }
      }
      EXPECT_EQ(block_tree, virtiofs_tree);
    });
  }
}

}  // namespace
}  // namespace kavrik
