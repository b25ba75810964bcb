// Extraction as root: owners, set-user-id bits and device nodes, and the
// whole tree of a multi-layer image against the reference unpacker's.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vorn_common/process.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/root_test.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <random>

#include "kavrik/oci/layer.hpp"
#include "kavrik/oci/testsupport/layer_builder.hpp"
#include "kavrik/oci/testsupport/tree_snapshot.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
using layertest::Compression;
using layertest::Entry;
using layertest::make_layer;

// Gives the tests a scratch directory and a way to put layer bytes into files there. A skip in
// SetUp also keeps the test body from running, so without root no test of this fixture reaches
// chown or mknod.
class LayerRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  // The counter keeps the names apart when one test writes several layers: layer-0, layer-1 and so
  // on. The suffix is the same whatever the bytes are, which does no harm because the decoder is
  // chosen by the leading bytes of the file.
  std::string layer(std::string_view bytes) {
    const fs::path p = tmp_.path() / ("layer-" + std::to_string(count_++) + ".tar.gz");
    layertest::write_file(p, bytes);
    return p.string();
  }
  vorn_test_support::TempDir tmp_{"layer_root_test"};
  int count_ = 0;
};

// Checks what needs privilege: foreign owners, the set-user-id, set-group-id and sticky bits, and
// device numbers. The two set-id files would lose those bits if the writer changed the owner after
// the mode.
TEST_F(LayerRootTest, OwnersSetUserIdBitsAndDeviceNodesAreKept) {
  const fs::path dest = tmp_.path() / "rootfs";
  const std::string l =
      make_layer({Entry::dir("bin", 0755).owner(0, 0), Entry::file("bin/su", "su", 04755).owner(0, 0),
                  Entry::file("bin/wall", "w", 02755).owner(1234, 5678), Entry::dir("shared", 02775).owner(42, 43),
                  Entry::dir("tmp", 01777), Entry::symlink("bin/link", "su").owner(7, 8),
                  Entry::device(Entry::Kind::CharDevice, "null", 1, 3, 0666),
                  Entry::device(Entry::Kind::BlockDevice, "loop", 7, 0, 0660).owner(0, 6)},
                 Compression::Gzip);
  ASSERT_TRUE(extract_layers({layer(l)}, dest));
  const auto s = layertest::tree_snapshot(dest);
  // The fields are type, mode, owner, size and content digest; the 2 is the length of "su".
  // substr(7) cuts the "sha256:" prefix off the expected digest.
  EXPECT_EQ(s.at("bin/su"), "file 4755 0:0 2 " + layertest::sha256_digest("su").substr(7));
  // The first 20 characters are exactly the type, mode and owner with the space after them, so
  // size and digest are left out of this comparison.
  EXPECT_EQ(s.at("bin/wall").substr(0, 20), "file 2755 1234:5678 ");
  EXPECT_EQ(s.at("shared"), "dir 2775 42:43");
  EXPECT_EQ(s.at("tmp"), "dir 1777 0:0");
  // The owner 7:8 is the link's own; bin/su, which it points at, is still expected as 0:0 above.
  EXPECT_EQ(s.at("bin/link"), "link 0777 7:8 -> su");
  // Write permission for group and others shows that the mode is set explicitly, since a usual
  // umask of 022 would have left 0644 from the creation alone.
  EXPECT_EQ(s.at("null"), "char 0666 0:0 1,3");
  EXPECT_EQ(s.at("loop"), "block 0660 0:6 7,0");
}

// Repeatable filler: the same length and seed give the same letters on each run. Random letters
// compress far less than a run of zeros, so the layers stay large even when packed. A length of 0
// gives an empty string.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

// Unpacks one three-layer image twice, with umoci and with extract_layers, and compares the
// snapshots of both trees. The layers are built so that the later ones delete, replace and hide
// what the base put there.
TEST_F(LayerRootTest, MultiLayerImageGivesTheSameTreeAsTheReferenceUnpacker) {
  // The "./" entry is the root itself and takes the writer's separate path for it. The rest gives
  // the next layer something to act on: a file to delete, a link to replace and a directory with
  // old children to hide.
  const std::string base = make_layer({Entry::dir("./", 0755),
                                       Entry::dir("bin"),
                                       Entry::file("bin/tool", "#!/bin/sh\necho tool\n", 0755),
                                       Entry::file("bin/su", "su", 04755),
                                       Entry::dir("etc"),
                                       Entry::file("etc/passwd", "root:x:0:0::/root:/bin/sh\n"),
                                       Entry::file("etc/shadow", "root:*::::::\n", 0640).owner(0, 42),
                                       Entry::symlink("etc/alt", "passwd"),
                                       Entry::symlink("etc/abs", "/etc/passwd"),
                                       Entry::dir("usr"),
                                       Entry::dir("usr/lib"),
                                       Entry::file("usr/lib/libz.so.1", noise(40'000, 1), 0755),
                                       Entry::hardlink("usr/lib/libz.so", "usr/lib/libz.so.1"),
                                       Entry::dir("home"),
                                       Entry::dir("home/user", 0700).owner(1000, 1000),
                                       Entry::file("home/user/.profile", "PS1='$ '\n", 0600).owner(1000, 1000),
                                       Entry::dir("tmp", 01777),
                                       Entry::dir("opt"),
                                       Entry::dir("opt/data"),
                                       Entry::file("opt/data/a", "a"),
                                       Entry::dir("opt/data/sub"),
                                       Entry::file("opt/data/sub/b", "b"),
                                       Entry::dir("dev"),
                                       Entry::device(Entry::Kind::CharDevice, "dev/null", 1, 3, 0666),
                                       Entry::device(Entry::Kind::Fifo, "dev/pipe", 0, 0, 0600),
                                       Entry::dir("lib", 0755),
                                       Entry::symlink("lib64", "lib")},
                                      Compression::Gzip);
  // bin/.wh.tool deletes the base's bin/tool, and lib/.wh.missing names something that was not
  // there. The opaque marker hides what lower layers left in opt/data, but not what this layer
  // wrote: early comes before the marker and new after it, and both stay. etc/alt was a link to
  // passwd and must become a file without passwd being written through it.
  const std::string middle =
      make_layer({Entry::file("etc/passwd", "root:x:0:0::/root:/bin/bash\n"), Entry::file("bin/.wh.tool", ""),
                  Entry::file("opt/data/early", "before the marker"), Entry::dir("opt/data/sub"),
                  Entry::file("opt/data/.wh..wh..opq", ""), Entry::file("opt/data/new", "new"),
                  Entry::dir("srv", 0750).owner(5, 5), Entry::file("srv/index.html", "<p>hi</p>", 0640).owner(5, 5),
                  Entry::file("etc/alt", "now a file"), Entry::file("lib/.wh.missing", "")});
  // The top layer as several gzip members, as some registries serve them.
  std::vector<Entry> top_entries{Entry::dir("var"), Entry::dir("var/log", 0751),
                                 Entry::file("var/log/big", noise(300'000, 2), 0644)};
  // Sizes run from 0 bytes for f0 to 703 for f19 (19 * 37), so an empty file and files on both
  // sides of tar's 512-byte block are covered.
  for (int i = 0; i < 20; ++i) top_entries.push_back(Entry::file("var/log/f" + std::to_string(i), noise(i * 37, i)));
  const std::string top_tar = make_layer(top_entries);
  // The cut at 100,000 bytes falls inside the 300,000 bytes of var/log/big, so that file comes out
  // right only if decoding carries on from the first gzip member into the second.
  const std::string top = layertest::compress(top_tar.substr(0, 100'000), Compression::Gzip) +
                          layertest::compress(top_tar.substr(100'000), Compression::Gzip);

  const fs::path layout = tmp_.path() / "layout";
  layertest::LayoutImage image;
  image.layers = {base, middle, top};
  image.ref_name = "test";
  layertest::write_oci_layout(layout, image);
  const fs::path bundle = tmp_.path() / "bundle";
  // umoci has to be installed: when it cannot be started or reports failure, the test fails and is
  // not skipped.
  auto umoci = vorn_common::process::run(
      vorn_common::process::Command({"umoci", "unpack", "--image", layout.string() + ":test", bundle.string()}));
  ASSERT_TRUE(umoci) << umoci.error().message;
  ASSERT_TRUE(umoci->success()) << umoci->err;

  const fs::path dest = tmp_.path() / "rootfs";
  ASSERT_TRUE(extract_layers({layer(base), layer(middle), layer(top)}, dest));
  const auto ours = layertest::tree_snapshot(dest);
  const auto reference = layertest::tree_snapshot(bundle / "rootfs");
  EXPECT_EQ(ours, reference);
  // These name the outcomes that matter on their own, so an empty or equally wrong pair of trees
  // would not pass. The directory sub stays because the middle layer has it too, while its file b
  // came from the base alone and is hidden.
  EXPECT_EQ(ours.count("bin/tool"), 0u);
  EXPECT_EQ(ours.count("opt/data/a"), 0u);
  EXPECT_EQ(ours.count("opt/data/early"), 1u);
  EXPECT_EQ(ours.count("opt/data/sub"), 1u);
  EXPECT_EQ(ours.count("opt/data/sub/b"), 0u);
  EXPECT_EQ(ours.count("var/log/f19"), 1u);
}

// A tmpfs mounted for the length of a scope.
struct SmallTmpfs {
  SmallTmpfs(const fs::path& at, const std::string& options) : point(at) {
    fs::create_directories(point);
    // A constructor cannot use a fatal assertion, so the result is kept for the test to check, and
    // the destructor unmounts only what was mounted.
    mounted = ::mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    // A lazy unmount detaches the mount at once even if something in it is still open, where a
    // plain one would fail with EBUSY.
    if (mounted) ::umount2(point.c_str(), MNT_DETACH);
  }
  fs::path point;
  bool mounted = false;
};

// A write the file system refuses for want of space or because it cannot
// write at all ends the extraction: the tree would otherwise hold truncated
// or missing files and still be taken for complete. Later layers are not
// applied.
TEST(LayerFullDisk, WritesTheFileSystemRefusesEndTheExtraction) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::run_root_test("layer_full_disk", [&](const fs::path& scratch) {
    std::vector<Entry> many;
    // 40 directories with one file each need 80 inodes, well over the 24 the tmpfs is given, while
    // the empty files take no data space. The limit met is therefore inodes, not bytes.
    for (int i = 0; i < 40; ++i) {
      many.push_back(Entry::dir("d" + std::to_string(i)));
      many.push_back(Entry::file("d" + std::to_string(i) + "/f", ""));
    }
    struct Case {
      const char* name;
      std::string options;  // of the tmpfs holding the destination
      std::string layer;
      bool read_only;
      std::string error;
    };
    // The first two cases overflow the same 2 MiB: 16 MiB of zeros, which pack into a very small
    // layer, and 3 MiB of noise. The packed size of a layer thus says nothing about whether it
    // fits.
    const Case cases[] = {
        {"a small layer that unpacks to more than the space", "size=2m",
         make_layer({Entry::file("zeros", std::string(std::size_t{16} << 20, '\0'))}, Compression::Gzip), false,
         "No space left on device"},
        {"a file larger than the space", "size=2m", make_layer({Entry::file("big", noise(3 << 20, 3))}), false,
         "No space left on device"},
        {"no inodes left for files and directories", "nr_inodes=24", make_layer(many, Compression::Zstd), false,
         "No space left on device"},
        {"a read-only file system", "size=2m", make_layer({Entry::dir("etc"), Entry::file("etc/hostname", "h")}), true,
         "Read-only file system"},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path dir = scratch / std::to_string(n++);
      const fs::path layer = dir / "layer.tar.gz";
      const fs::path after = dir / "after.tar";
      fs::create_directories(dir);
      layertest::write_file(layer, c.layer);
      // A valid second layer whose one file must not appear: finding it would mean that extraction
      // went on after the failure.
      layertest::write_file(after, make_layer({Entry::file("after", "x")}));
      SmallTmpfs disk(dir / "disk", c.options);
      ASSERT_TRUE(disk.mounted) << c.options;
      // The destination is made while the file system is still writable, so in the read-only case
      // the refusal comes from a layer's entry and not from making the destination.
      fs::create_directory(disk.point / "rootfs");
      if (c.read_only) {
        ASSERT_EQ(::mount(nullptr, disk.point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
      }
      vorn_test_support::LogCapture log("kavrik_lib::oci::layer");
      auto extracted = extract_layers({layer.string(), after.string()}, disk.point / "rootfs");
      ASSERT_FALSE(extracted);
      // The message is the system's text alone. Extraction of layers passes a refused write on as
      // it is, where unpack_archive would put the entry's path in front.
      EXPECT_EQ(extracted.error().message, c.error);
      EXPECT_FALSE(fs::exists(disk.point / "rootfs/after"));
      // The closing message must be missing as well, as a reader of the log would take it for a
      // complete tree.
      for (const auto& line : log.take()) EXPECT_EQ(line.find("Rootfs extracted"), std::string::npos) << line;
    }
  });
}

}  // namespace
}  // namespace kavrik::oci
