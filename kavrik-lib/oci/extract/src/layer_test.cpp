/*
 * Runs `extract_layers` and `unpack_archive` on real files and checks the tree they leave, the
 * error text and the log lines. Tests build tar bytes in memory from `Entry` lists, `layer` stores
 * them under a temporary directory, and extraction goes into a sibling directory, `rootfs` in most
 * tests. `LayerTest` holds those paths and sets up logging; `EscapeTest` adds a canary tree beside
 * the destination and compares snapshots of it around each extraction. Where log lines matter, the
 * `LogCapture` is made before the extraction and read with `take` after it.
 */
#include "kavrik/oci/layer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <vorn_common/log.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "kavrik/oci/testsupport/layer_builder.hpp"
#include "kavrik/oci/testsupport/tree_snapshot.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
using layertest::Compression;
using layertest::Entry;
using layertest::make_layer;

// Tests that only check that a line is absent would still pass if this were not the extractor's
// log target. `EdgesOfTheLayerList` also expects lines to be present, which pins the name.
constexpr const char* kTarget = "kavrik_lib::oci::layer";

// Entries owned by the test's own user, so that these tests need no root.
Entry mine(Entry e) { return e.owner(::getuid(), ::getgid()); }
Entry file(std::string path, std::string data, mode_t mode = 0644) {
  return mine(Entry::file(std::move(path), std::move(data), mode));
}
Entry dir(std::string path, mode_t mode = 0755) { return mine(Entry::dir(std::move(path), mode)); }
// The target is the link's own text, read from the link's directory: "etc/alias" to "hostname"
// means etc/hostname.
Entry symlink(std::string path, std::string target) { return mine(Entry::symlink(std::move(path), std::move(target))); }
// Unlike a symlink's, this target is a path from the root of the layer: "locked/again" names
// "locked/tool", not "tool".
Entry hardlink(std::string path, std::string target) {
  return mine(Entry::hardlink(std::move(path), std::move(target)));
}

// The same seed gives the same bytes, so a test can compute the expected content again instead of
// keeping it. Random bytes hardly compress, so a compressed layer stays about as large as its
// data.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string slurp(const fs::path& p) { return layertest::read_file(p); }

// Uses `lstat`, so a symlink is not followed. The mask drops the file type but keeps the
// set-user-ID, set-group-ID and sticky bits. A failed call gives 0, a mode that no test expects,
// so a missing file fails the comparison.
mode_t mode_bits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Matches by prefix because fields follow the message on the same line, as in "Extracting layer
// layer=0 path=...".
bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

class LayerTest : public ::testing::Test {
 protected:
  // Debug level is needed because failures of single entries are logged at that level; at a higher
  // one the checks that no such line appears would prove nothing. `dest_` is left out on purpose:
  // `extract_layers` has to make it, while the `unpack_archive` test creates its own.
  void SetUp() override {
    vorn_common::log::init({{"", vorn_common::log::Level::Debug}}, false);
    fs::create_directories(layers_);
  }

  // A layer file named as the cache names them, whatever its content.
  std::string layer(std::string_view bytes) {
    // The counter keeps the files of one test apart. The name ends in .tar.gz for zstd and plain
    // tar content as well, so a reader that trusted the name would fail.
    const fs::path p = layers_ / ("layer-" + std::to_string(count_++) + "-x.tar.gz");
    layertest::write_file(p, bytes);
    return p.string();
  }

  // Members are initialised in the order they are declared: `base_` reads `tmp_`, and `layers_`
  // and `dest_` read `base_`, so this order must stay.
  vorn_test_support::TempDir tmp_{"layer_test"};
  const fs::path base_ = tmp_.path();
  const fs::path layers_ = base_ / "layers";
  const fs::path dest_ = base_ / "rootfs";
  int count_ = 0;
};

TEST_F(LayerTest, FormatIsToldByTheFirstBytesNotTheName) {
  const std::vector<Entry> entries{dir("etc"), file("etc/hostname", "box\n"), symlink("etc/alias", "hostname")};
  for (auto compression : {Compression::Gzip, Compression::Zstd, Compression::None}) {
    SCOPED_TRACE(static_cast<int>(compression));
    // A destination per format, so that files left by an earlier pass cannot make a later one
    // succeed.
    const fs::path dest = dest_ / std::to_string(static_cast<int>(compression));
    ASSERT_TRUE(extract_layers({layer(make_layer(entries, compression))}, dest));
    EXPECT_EQ(slurp(dest / "etc/hostname"), "box\n");
    EXPECT_EQ(fs::read_symlink(dest / "etc/alias"), "hostname");
  }
}

TEST_F(LayerTest, GzipLayerOfSeveralMembersGivesEveryFile) {
  std::vector<Entry> entries;
  // An entry takes a 512-byte header and 50,000 bytes padded to 50,176. Two of the six come to
  // 101,376 bytes, so a plain third of the tar would fall close to an entry boundary; the odd
  // offsets added below move the cuts away from round positions.
  for (int i = 0; i < 6; ++i) entries.push_back(file("f" + std::to_string(i), noise(50'000, i)));
  const std::string tar = make_layer(entries);
  // Members cut at arbitrary byte offsets, not at entry boundaries.
  const std::size_t a = tar.size() / 3 + 17;
  // The three pieces are [0, a), [a, b) and [b, end), so decoding the members one after another
  // gives back the tar with no gap or overlap.
  const std::size_t b = 2 * tar.size() / 3 + 5;
  const std::string gz = layertest::compress(tar.substr(0, a), Compression::Gzip) +
                         layertest::compress(tar.substr(a, b - a), Compression::Gzip) +
                         layertest::compress(tar.substr(b), Compression::Gzip);
  vorn_test_support::LogCapture log(kTarget);
  ASSERT_TRUE(extract_layers({layer(gz)}, dest_));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(slurp(dest_ / ("f" + std::to_string(i))), noise(50'000, i)) << i;
  // A reader that lost or repeated bytes at a seam would take file data for a header, which would
  // show here.
  EXPECT_FALSE(has_line(log.take(), "Skipping invalid tar entry"));
}

// A layer that cannot be read to its end would leave a tree without the
// rest of that layer, taken for complete by every VM of the image: the
// extraction ends with the reader's error and the later layers are not
// applied.
TEST_F(LayerTest, ALayerThatCannotBeReadToItsEndEndsTheExtraction) {
  // Text compresses into coded blocks, so damage in the middle of the
  // stream is met there and not only at its final check.
  std::vector<Entry> entries{file("first", "one")};
  // About 6 KB of text per file and some 260 KB in all, no two lines alike. That leaves plenty of
  // stream on both sides of the middle, where the cases below cut or damage it.
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int line = 0; line < 400; ++line) text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    entries.push_back(file("f" + std::to_string(i), text));
  }
  // Stands behind every cut and every damaged range, so finding it in the tree would mean that
  // reading went on past the fault.
  entries.push_back(file("last", "three"));
  const std::string tar = make_layer(entries);
  const std::string gz = layertest::compress(tar, Compression::Gzip);
  const std::string zst = layertest::compress(tar, Compression::Zstd);
  // Inverts 64 bytes from the middle on; a complement always differs from the original, so no byte
  // is left unchanged by chance. The argument is a copy, so `gz` and `zst` stay intact for the
  // other cases. The input must have at least 128 bytes, or the range would run past its end.
  auto damaged_in_the_middle = [](std::string bytes) {
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string layer;
    std::string error;  // the decoder's or the tar reader's
  };
  const Case cases[] = {
      {"gzip cut short", gz.substr(0, gz.size() * 3 / 4), "unexpected end of file"},
      {"zstd cut short", zst.substr(0, zst.size() / 2), "incomplete zstd frame"},
      {"plain tar cut inside a file's data", tar.substr(0, tar.size() / 2 + 100), "Truncated tar archive"},
      {"gzip with a corrupt stream in the middle", damaged_in_the_middle(gz), "incorrect data check"},
      {"zstd with a corrupt stream in the middle", damaged_in_the_middle(zst), "Data corruption detected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dest_ / std::to_string(n++);
    vorn_test_support::LogCapture log(kTarget);
    // The bad layer stands between two good ones: "below" shows that work done before the failure
    // stays, "next" that nothing after it is applied.
    auto r = extract_layers({layer(make_layer({file("below", "b")})), layer(c.layer),
                             layer(make_layer({file("next", "four")}, Compression::Gzip))},
                            dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(slurp(dest / "below"), "b");
    EXPECT_FALSE(fs::exists(dest / "last"));
    EXPECT_FALSE(fs::exists(dest / "next"));
    const auto lines = log.take();
    // Damage has to come back as the error of the whole call, not be passed over as one bad entry,
    // and the closing success line must not be logged.
    EXPECT_FALSE(has_line(lines, "Skipping invalid tar entry"));
    EXPECT_FALSE(has_line(lines, "Rootfs extracted"));
  }
}

TEST_F(LayerTest, OpaqueDirectoryAndWhiteouts) {
  const std::string lower =
      make_layer({dir("etc"), file("etc/a", "a"), dir("etc/b"), file("etc/b/f", "f"), symlink("etc/c", "a"), dir("usr"),
                  dir("usr/share"), dir("usr/share/doc"), file("usr/share/doc/x", "x"), file("usr/keep", "k")},
                 Compression::Gzip);
  // The marker stands between two files of its own layer, and both must survive it while a, b and
  // c from below go. ".wh.share" removes a directory with content; ".wh.missing" names nothing and
  // must pass without a warning.
  const std::string upper =
      make_layer({file("etc/early", "stays"), file("etc/.wh..wh..opq", ""), file("etc/late", "stays"),
                  file("usr/.wh.share", ""), file("usr/.wh.missing", "")},
                 Compression::Gzip);
  vorn_test_support::LogCapture log(kTarget);
  ASSERT_TRUE(extract_layers({layer(lower), layer(upper)}, dest_));
  std::vector<std::string> etc;
  for (const auto& e : fs::directory_iterator(dest_ / "etc")) etc.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(etc.begin(), etc.end());
  EXPECT_EQ(etc, (std::vector<std::string>{"early", "late"}));
  // `symlink_status` does not follow links, so a dangling link left at this place would count as
  // existing too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "usr/share")));
  EXPECT_EQ(slurp(dest_ / "usr/keep"), "k");
  // Markers are instructions to the extractor and must not turn up as files anywhere in the tree.
  for (const auto& e : fs::recursive_directory_iterator(dest_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".wh.")) << e.path();
  }
  const auto lines = log.take();
  EXPECT_FALSE(has_line(lines, "Failed to apply whiteout"));
  EXPECT_FALSE(has_line(lines, "Failed to remove entry"));
}

// An opaque marker hides what lower layers put in its directory; what its
// own layer writes there stays, wherever the marker stands among the
// layer's entries (a layer whose names are sorted puts ".bashrc" before it).
TEST_F(LayerTest, AnOpaqueMarkerKeepsTheEntriesOfItsOwnLayer) {
  const std::string lower =
      make_layer({dir("etc"), dir("etc/apt"), file("etc/apt/sources.list", "lower"), file("etc/apt/old", "o"),
                  dir("etc/apt/old.d"), file("etc/apt/old.d/x", "x"), dir("etc/apt/keys.d"),
                  file("etc/apt/keys.d/lower.gpg", "l"), file("etc/other", "kept")});
  const Entry marker = file("etc/apt/.wh..wh..opq", "");
  // There is no entry for etc/apt itself, so the directory is the lower layer's and the marker has
  // to sort out its content name by name.
  const std::vector<Entry> same_layer{
      file("etc/apt/.bashrc", "b"),
      file("etc/apt/sources.list", "upper"),
      hardlink("etc/apt/sources.list.bak", "etc/apt/sources.list"),
      dir("etc/apt/new.d"),
      file("etc/apt/new.d/f", "f"),
      // In a directory of its own layer: nothing of a lower one is there.
      file("etc/apt/new.d/.wh..wh..opq", ""),
      // Over a directory of the lower layer: its lower content goes all the same.
      dir("etc/apt/old.d"),
      // Into a directory that the lower layer made, without an entry of its own.
      file("etc/apt/keys.d/upper.gpg", "u"),
  };
  struct Case {
    const char* name;
    std::size_t marker_at;  // the marker's place among the layer's entries
  };
  // Position 3 puts the marker after .bashrc, sources.list and the hard link, and before new.d, so
  // it meets entries already written as well as entries still to come.
  const Case cases[] = {{"marker first", 0}, {"marker between", 3}, {"marker last", same_layer.size()}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> upper = same_layer;
    upper.insert(upper.begin() + static_cast<std::ptrdiff_t>(c.marker_at), marker);
    const fs::path dest = dest_ / std::to_string(n++);
    vorn_test_support::LogCapture log(kTarget);
    ASSERT_TRUE(extract_layers({layer(lower), layer(make_layer(upper))}, dest));
    std::vector<std::string> names;
    for (const auto& [path, what] : layertest::tree_snapshot(dest / "etc")) names.push_back(path);
    // From below, old, old.d/x and keys.d/lower.gpg are gone. old.d stays because the upper layer
    // lists it, keys.d because upper.gpg lies in it, and other because it is outside the marked
    // directory.
    EXPECT_EQ(names, (std::vector<std::string>{".", "apt", "apt/.bashrc", "apt/keys.d", "apt/keys.d/upper.gpg",
                                               "apt/new.d", "apt/new.d/f", "apt/old.d", "apt/sources.list",
                                               "apt/sources.list.bak", "other"}));
    // When the link is missing, the comparison of names has already failed; the guard avoids a
    // possible exception from `fs::equivalent`, so the remaining cases still run.
    if (fs::exists(dest / "etc/apt/sources.list.bak")) {
      EXPECT_EQ(slurp(dest / "etc/apt/sources.list"), "upper");
      EXPECT_TRUE(fs::equivalent(dest / "etc/apt/sources.list", dest / "etc/apt/sources.list.bak"));
    }
    const auto lines = log.take();
    EXPECT_FALSE(has_line(lines, "Failed to"));
  }
}

TEST_F(LayerTest, EdgesOfTheLayerList) {
  {
    vorn_test_support::LogCapture log(kTarget);
    ASSERT_TRUE(extract_layers({}, dest_ / "empty"));
    EXPECT_TRUE(fs::is_directory(dest_ / "empty"));
    // Compares the whole list: with no layers, the closing line is the only one logged.
    EXPECT_EQ(log.take(), std::vector<std::string>{"Rootfs extracted dest=" + (dest_ / "empty").string()});
  }
  {
    // A file of fewer than four bytes ends the call; the layer before it stays.
    vorn_test_support::LogCapture log(kTarget);
    const std::string first = layer(make_layer({file("before", "b")}));
    // These three bytes begin like gzip, but the format is told from four, so the file is refused
    // before a decoder is chosen.
    const std::string tiny = layer("\x1f\x8b\x08");
    auto r = extract_layers({first, tiny, layer(make_layer({file("after", "a")}))}, dest_ / "short");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to fill whole buffer");
    EXPECT_TRUE(fs::exists(dest_ / "short/before"));
    EXPECT_FALSE(fs::exists(dest_ / "short/after"));
    const auto lines = log.take();
    // Layers are numbered from 0, and the line is expected for the layer that fails as well, so
    // the log tells which file ended the call.
    EXPECT_TRUE(has_line(lines, "Extracting layer layer=0 path=" + first));
    EXPECT_TRUE(has_line(lines, "Extracting layer layer=1 path=" + tiny));
    EXPECT_FALSE(has_line(lines, "Rootfs extracted"));
  }
  {
    auto r = extract_layers({(layers_ / "missing.tar.gz").string()}, dest_ / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No such file or directory");
  }
}

TEST_F(LayerTest, NamesWithTwoDotsAndEntriesAfterTheEndAreNotWritten) {
  const std::string first = make_layer({file("usr/lib/libx..so", "x"), file("ok", "1")});
  // A complete archive of its own, joined behind the first one below. Reading ends with the first
  // archive, so this entry is never reached.
  const std::string second = make_layer({file("after-the-end", "2")});
  vorn_test_support::LogCapture log(kTarget);
  ASSERT_TRUE(extract_layers({layer(first + second)}, dest_));
  EXPECT_FALSE(fs::exists(dest_ / "usr/lib/libx..so"));
  EXPECT_TRUE(fs::exists(dest_ / "ok"));
  EXPECT_FALSE(fs::exists(dest_ / "after-the-end"));
  // `LayerWriter::entry` passes over a path that contains two dots in a row and counts it as done,
  // so libx..so is neither written nor reported as a failure.
  EXPECT_FALSE(has_line(log.take(), "Failed to extract entry"));
}

TEST_F(LayerTest, ExistingEntriesAreReplacedNotWrittenThrough) {
  fs::create_directories(dest_);
  layertest::write_file(dest_ / "untouched", "u");
  layertest::write_file(dest_ / "shared", "original");
  // alias and shared are now one inode. Opening alias and writing into it would change shared too;
  // the old name has to be removed first.
  fs::create_hard_link(dest_ / "shared", dest_ / "alias");
  // The subdirectory makes was-dir non-empty, so a plain `rmdir` could not clear the place for the
  // file.
  fs::create_directories(dest_ / "was-dir/sub");
  ASSERT_TRUE(extract_layers({layer(make_layer({file("alias", "new"), file("was-dir", "now a file")}))}, dest_));
  EXPECT_EQ(slurp(dest_ / "alias"), "new");
  EXPECT_EQ(slurp(dest_ / "shared"), "original");
  EXPECT_EQ(slurp(dest_ / "untouched"), "u");
  EXPECT_EQ(slurp(dest_ / "was-dir"), "now a file");
}

TEST_F(LayerTest, ModesTimesAndLinksFromTheHeaders) {
  // Mode 0555 would stop an ordinary user from creating locked/tool if it were set as soon as the
  // directory is made, so the test needs directory modes to be put off until the entries are
  // written.
  Entry locked = dir("locked", 0555);
  locked.mtime = 1'500'000'000;
  Entry tool = file("locked/tool", "#!/bin/sh\n", 04755);
  tool.mtime = 1'400'000'000;
  ASSERT_TRUE(
      extract_layers({layer(make_layer({locked, tool, file("plain", "p", 0640), hardlink("locked/again", "locked/tool"),
                                        mine(Entry::device(Entry::Kind::Fifo, "pipe", 0, 0, 0620))}))},
                     dest_));
  struct stat st {};
  ASSERT_EQ(::lstat((dest_ / "locked/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'400'000'000);
  // Two names, tool and again, for one inode; a copy would leave the count at 1.
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::lstat((dest_ / "locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  // Set after the directory's own entries were written.
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  ASSERT_EQ(::lstat((dest_ / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::lstat((dest_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // With the common umask of 022, a mode given only at creation would come out as 0600, so the
  // header's mode has to be set explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0620u);
}

TEST_F(LayerTest, SaveArchiveIsUnpackedWithoutTheArchivesModesAndStopsAtTheFirstFailure) {
  fs::create_directories(dest_);
  // An archive is no layer: ".wh.marker" is an ordinary file here, the modes in the headers give
  // way to 0644 and 0755, and "../escaped" is passed over without an error.
  const std::string archive =
      layer(make_layer({dir("blobs", 0700), dir("blobs/sha256", 0777), file("blobs/sha256/abc", "blob", 04755),
                        file("index.json", "{}", 0600), symlink("legacy", "blobs/sha256/abc"),
                        file(".wh.marker", "kept"), file("../escaped", "x")}));
  ASSERT_TRUE(unpack_archive(archive, dest_));
  EXPECT_EQ(mode_bits(dest_ / "blobs/sha256/abc"), 0644u);
  EXPECT_EQ(mode_bits(dest_ / "blobs/sha256"), 0755u);
  EXPECT_EQ(slurp(dest_ / "legacy"), "blob");
  EXPECT_EQ(slurp(dest_ / ".wh.marker"), "kept");
  EXPECT_FALSE(fs::exists(base_ / "escaped"));

  const fs::path second = base_ / "second";
  fs::create_directories(second);
  // The link itself may be written; going through it may not. `extract_layers` carries on after
  // such an entry, while `unpack_archive` returns the error at once, so "after" is not written.
  auto r = unpack_archive(layer(make_layer({symlink("out", "/tmp"), file("out/x", "x"), file("after", "a")})), second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "out/x: refusing to go through a symbolic link that leaves the destination");
  EXPECT_FALSE(fs::exists(second / "after"));

  // Noise keeps the gzip stream near 100,000 bytes, so its first 500 end well inside the file's
  // data.
  auto cut =
      unpack_archive(layer(make_layer({file("big", noise(100'000, 3))}, Compression::Gzip).substr(0, 500)), second);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "unexpected end of file");
}

// ---- escapes ---------------------------------------------------------------

struct EscapeCase {
  std::string name;
  // The layers; `out` is the absolute path of the canary tree.
  std::function<std::vector<std::vector<Entry>>(const std::string& out)> layers;
  // What must hold inside the destination afterwards.
  std::function<void(const fs::path& dest, const std::string& out)> check = [](const fs::path&, const std::string&) {};
};

// Adds files outside the destination that no layer may change. The base `SetUp` runs first because
// it makes the directories and sets up logging.
class EscapeTest : public LayerTest {
 protected:
  void SetUp() override {
    LayerTest::SetUp();
    fs::create_directories(outside_ / "sub");
    layertest::write_file(outside_ / "canary.txt", "canary");
    layertest::write_file(outside_ / "sub/deep.txt", "deep");
    // Differs from the 0777 that several cases try to put on this directory, so a mode that got
    // through would be a real change.
    fs::permissions(outside_ / "sub", fs::perms(0750));
  }
  // A sibling of rootfs, so "../outside" read from the destination leads exactly here.
  const fs::path outside_ = base_ / "outside";
};

TEST_F(EscapeTest, NothingOutsideTheDestinationChanges) {
  const std::vector<EscapeCase> cases{
      {"dot-dot paths",
       [](const std::string&) {
         return std::vector<std::vector<Entry>>{{file("../outside/canary.txt", "pwned"),
                                                 file("a/../../outside/new", "pwned"), dir("../outside/sub", 0777)}};
       }},
      {"absolute path stays inside",
       [](const std::string& out) { return std::vector<std::vector<Entry>>{{file(out + "/canary.txt", "inside")}}; },
       [](const fs::path& dest, const std::string& out) {
         // `relative_path` drops the leading slash: an entry /x/outside/canary.txt belongs at
         // rootfs/x/outside/canary.txt.
         EXPECT_EQ(slurp(dest / fs::path(out).relative_path() / "canary.txt"), "inside");
       }},
      {"absolute symlink as parent",
       [](const std::string& out) {
         return std::vector<std::vector<Entry>>{{symlink("evil", out), file("evil/canary.txt", "pwned"),
                                                 file("evil/new", "pwned"), dir("evil/sub", 0777),
                                                 symlink("evil/link", "/etc/passwd")}};
       }},
      {"relative symlink as parent",
       [](const std::string&) {
         return std::vector<std::vector<Entry>>{{symlink("evil", "../outside"), file("evil/canary.txt", "pwned")}};
       }},
      {"chain of symlinks",
       [](const std::string&) {
         // a leads to b and b to c/d. Read from rootfs/c, the last link climbs two levels to the
         // base directory and enters outside, so checking just the first link would not be enough.
         return std::vector<std::vector<Entry>>{{symlink("a", "b"), symlink("b", "c/d"), dir("c"),
                                                 symlink("c/d", "../../outside"), file("a/canary.txt", "pwned"),
                                                 file("a/sub/deep.txt", "pwned")}};
       }},
      {"symlink planted by a lower layer",
       [](const std::string& out) {
         // The link comes from an earlier layer, so the second layer meets it on disk and has no
         // entry of its own for it.
         return std::vector<std::vector<Entry>>{{symlink("evil", out)}, {file("evil/canary.txt", "pwned")}};
       }},
      {"file over a symlink to outside",
       [](const std::string& out) {
         return std::vector<std::vector<Entry>>{{symlink("link", out + "/canary.txt")}, {file("link", "inside")}};
       },
       [](const fs::path& dest, const std::string&) { EXPECT_EQ(slurp(dest / "link"), "inside"); }},
      {"directory over a symlink to outside",
       [](const std::string& out) {
         // If the link were kept as the directory, its mode would go to outside/sub and f would be
         // written there.
         return std::vector<std::vector<Entry>>{{symlink("d", out + "/sub")}, {dir("d", 0777), file("d/f", "x")}};
       },
       [](const fs::path& dest, const std::string&) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "d")));
         EXPECT_EQ(slurp(dest / "d/f"), "x");
       }},
      {"hard links to outside files",
       [](const std::string& out) {
         // h1 and h3 are written again afterwards: had the links been made, writing in place would
         // reach the canary. h2 gets no later file, so its absence shows that an absolute target
         // is not taken from the host.
         return std::vector<std::vector<Entry>>{
             {hardlink("h1", "../outside/canary.txt"), hardlink("h2", out + "/canary.txt"), symlink("evil", out),
              hardlink("h3", "evil/canary.txt"), hardlink("h4", "x/../../outside/canary.txt"), file("h1", "inside"),
              file("h3", "inside")}};
       },
       [](const fs::path& dest, const std::string&) {
         EXPECT_EQ(slurp(dest / "h1"), "inside");
         EXPECT_FALSE(fs::exists(dest / "h2"));
       }},
      {"hard link to a symlink, then written",
       [](const std::string& out) {
         // h may share the symlink's inode, so writing to h has to replace the name and not follow
         // it to the canary.
         return std::vector<std::vector<Entry>>{
             {symlink("l", out + "/canary.txt"), hardlink("h", "l"), file("h", "inside")}};
       },
       [](const fs::path& dest, const std::string&) { EXPECT_EQ(slurp(dest / "h"), "inside"); }},
      {"symlinks named . and /",
       [](const std::string& out) {
         // These names have no component left once "." and empty parts are dropped, so they mean
         // the destination itself, which must remain a directory.
         return std::vector<std::vector<Entry>>{
             {symlink(".", out), symlink("./", out), symlink("/", out), file(".", "x"), file("after", "a")}};
       },
       [](const fs::path& dest, const std::string&) {
         EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest)));
         EXPECT_EQ(slurp(dest / "after"), "a");
       }},
      {"whiteouts naming the parent or above",
       [](const std::string&) {
         // After the prefix, ".wh." leaves an empty name, ".wh.." leaves "." and ".wh..." leaves
         // "..". Carried out, they would remove the marker's own directory or the one above it.
         return std::vector<std::vector<Entry>>{
             {dir("keep"), file("keep/a", "a"), file("top", "t")},
             {file(".wh.", ""), file(".wh..", ""), file(".wh...", ""), file("keep/.wh.", ""), file("keep/.wh..", ""),
              file("keep/.wh...", ""), file("../.wh.outside", ""), file("../outside/.wh.canary.txt", ""),
              file("../outside/.wh..wh..opq", "")}};
       },
       [](const fs::path& dest, const std::string&) {
         EXPECT_EQ(slurp(dest / "keep/a"), "a");
         EXPECT_EQ(slurp(dest / "top"), "t");
       }},
      {"whiteouts through a symlink to outside",
       [](const std::string& out) {
         return std::vector<std::vector<Entry>>{{symlink("evil", out), symlink("rel", "../outside")},
                                                {file("evil/.wh.canary.txt", ""), file("evil/.wh..wh..opq", ""),
                                                 file("rel/.wh.sub", ""), file("rel/.wh..wh..opq", "")}};
       }},
      {"long names",
       [](const std::string&) {
         // Over 400 characters, more than the 100-byte name field of a tar header can hold, so the
         // path must be put together from an extended form before it is judged. In the first entry
         // the third ".." is the one that leaves the destination.
         const std::string deep = std::string(200, 'a') + "/" + std::string(200, 'b');
         return std::vector<std::vector<Entry>>{
             {file(deep + "/../../../outside/canary.txt", "pwned"), file(deep + "/ok", "fine")}};
       },
       [](const fs::path& dest, const std::string&) {
         EXPECT_EQ(slurp(dest / std::string(200, 'a') / std::string(200, 'b') / "ok"), "fine");
       }},
  };

  // rootfs and layers are left out because they change in every case. The snapshot is taken once,
  // so damage done by one case shows up in the later ones as well.
  const auto before = layertest::tree_snapshot(base_, {"rootfs", "layers"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files;
    for (const auto& entries : c.layers(outside_.string())) {
      files.push_back(layer(make_layer(entries, Compression::Gzip)));
    }
    // Entries that are refused do not fail the call; the layer goes on without them.
    ASSERT_TRUE(extract_layers(files, dest_));
    EXPECT_EQ(layertest::tree_snapshot(base_, {"rootfs", "layers"}), before);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest_)));
    c.check(dest_, outside_.string());
    // The next case starts without a destination, so no link planted here can affect it.
    // `remove_all` removes symlinks without following them.
    fs::remove_all(dest_);
  }
}

}  // namespace
}  // namespace kavrik::oci
