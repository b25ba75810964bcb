/*
 * Checks the configuration reader and the host kernel extraction against files made on the spot.
 * Helpers build gzip members, streams from host tools, ELF-looking bodies and filler; the
 * KernelFiles fixture gives each test a directory of its own and points HostPaths into it. The
 * tests place configurations, boot images and scripts there, then compare the features, the
 * written "vmlinux-host" or the error text. The zstd, xz and lz4 programs must be installed for
 * the cases that use them.
 */
#include "kavrik/kernel/manager.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/process.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

std::string gzip(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so that the single deflate call with Z_FINISH can reach the end of
  // the stream.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts the unused zero bytes, which would otherwise follow the member.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Compresses through a host tool reading standard input.
std::string compress_with(const std::string& tool, std::string_view data, const std::string& extra = "") {
  vorn_common::process::Command cmd({tool, "-c"});
  if (!extra.empty()) cmd.argv.push_back(extra);
  cmd.input = std::string(data);
  auto out = vorn_common::process::run(cmd);
  EXPECT_TRUE(out && out->success()) << tool;
  // The failed expectation above does not stop the test, so a tool that could not be started
  // yields an empty string here.
  return out ? out->out : std::string();
}

// An ELF-looking kernel of `size` bytes whose body compresses, but not to nothing.
std::string fake_elf(std::size_t size) {
  std::string k =
      "\x7f"
      "ELF";
  // The fixed seed gives the same bytes on each run. Four equally likely letters carry two bits
  // each, so 1,200,000 bytes can shrink to about 300,000 and no further.
  std::mt19937 rng(7);
  while (k.size() < size) k.push_back(static_cast<char>('a' + rng() % 4));
  return k;
}

// The byte 0x5a begins none of the magic numbers or markers that the code searches for, so filler
// alone cannot cause a match.
std::string junk(std::size_t size) { return std::string(size, '\x5a'); }

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete when this
  // returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) { return vorn_common::read_file(p).value_or("<missing>"); }

constexpr std::string_view kConfig =
    "# CONFIG_FOO is not set\n"
    "CONFIG_IPV6=m\n"
    "  CONFIG_TUN=y  \r\n"
    "CONFIG_VIRTIO_FS=y\n"
    "CONFIG_FUSE_FS=m\n"
    "CONFIG_VIRTIO_BLK=yes\n"
    "CONFIG_VSOCKETS = y\n";

// Only the line as a whole is trimmed: "B = 2\r\n" gives the key "B " and the value " 2". The
// split is at the first "=", so D keeps "x=y", and the second A replaces the first, which leaves
// three entries.
TEST(KernelConfig, ParsesLinesAsTheyAre) {
  auto map = parse_kernel_config("A=1\nB = 2\r\n#C=3\nnoequals\n\n  D=x=y  \nA=4");
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("A"), "4");
  EXPECT_EQ(map.at("B "), " 2");
  EXPECT_EQ(map.at("D"), "x=y");
}

TEST(KernelConfig, FeaturesTable) {
  struct Case {
    std::string_view text;
    // Filled by position: ipv6, tun, virtio_fs, virtiofs_builtin, virtio_blk, vsock. A field added
    // in between would shift the values in the tables below.
    KernelFeatures want;
  };
  // The third text enables nothing: its TUN name ends in a space, "Y" is not "y", and the last
  // value is empty.
  const Case cases[] = {
      // IPV6 module counts; TUN with spaces around the line counts; FUSE as a
      // module keeps virtiofs from being built in; "yes" and " y" are not y.
      {kConfig, {true, true, true, false, false, false}},
      {"CONFIG_FUSE_FS=y\nCONFIG_VIRTIO_FS=y\nCONFIG_VSOCKETS=m\nCONFIG_VIRTIO_BLK=y\n",
       {false, false, true, true, true, true}},
      {"CONFIG_TUN =y\nCONFIG_IPV6=Y\nCONFIG_VIRTIO_FS=\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_features_from_config(c.text), c.want) << c.text;
}

class KernelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel apart; leftovers under the same
    // name are removed first.
    dir_ = fs::path(::testing::TempDir()) / ("kavrik-kernel-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // These are paths only. A test that writes no configuration, boot image or script finds that
    // source absent, and the fixed release keeps uname from being run.
    host_.proc_config = dir_ / "proc-config.gz";
    host_.boot_dir = dir_ / "boot";
    host_.usr_src_dir = dir_ / "src";
    host_.kernel_release = "6.1.0-fixture";
    kernels_ = dir_ / "kernels";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path kernels_;
  HostPaths host_;
};

TEST_F(KernelFiles, RunningKernelConfigWinsOverTheFile) {
  write(host_.proc_config, gzip("CONFIG_TUN=y\n"));
  KernelFeatures want;
  want.tun = true;
  EXPECT_EQ(check_kernel_features(dir_ / "no-such-kernel", host_), want);
  write(host_.proc_config, gzip("# nothing set\n"));
  // A readable configuration that sets nothing is still an answer, so the result is a value with
  // all fields false, not an absent one.
  EXPECT_EQ(check_kernel_features(dir_ / "no-such-kernel", host_), KernelFeatures{});
}

// A configuration read once is read again when its file changes, however
// long it stood unchanged before.
TEST_F(KernelFiles, AChangedConfigurationIsReadAgain) {
  const fs::path kernel = dir_ / "vmlinux";
  KernelFeatures tun;
  tun.tun = true;
  const KernelFeatures embedded{true, true, true, false, false, false};
  for (int round = 0; round < 2; ++round) {
    write(host_.proc_config, gzip(round == 0 ? "CONFIG_TUN=y\n" : "CONFIG_TUN=n\n"));
    write(kernel, junk(300) + "IKCFG_ST" + gzip(round == 0 ? kConfig : "CONFIG_TUN=y\n") + "IKCFG_ED");
    // features_of_file keeps an answer only when the file's stamp has settled; the pause gives it
    // time, so that the second ask can meet the kept answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int ask = 0; ask < 2; ++ask) {
      // In round 1 the kernel file enables TUN, yet all is false, because the running
      // configuration says "n" and wins.
      EXPECT_EQ(check_kernel_features(kernel, host_), round == 0 ? tun : KernelFeatures{});
    }
  }
  fs::remove(host_.proc_config);
  // Without the file there is no stamp, so its kept answer is not used. The kernel file is now
  // read for the first time and gives the TUN setting from round 1.
  for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(check_kernel_features(kernel, host_), tun);
  write(kernel, junk(300) + "IKCFG_ST" + gzip(kConfig) + "IKCFG_ED");
  EXPECT_EQ(check_kernel_features(kernel, host_), embedded);
}

TEST_F(KernelFiles, EmbeddedConfigWhenTheRunningOneIsUnusable) {
  const fs::path kernel = dir_ / "vmlinux";
  write(kernel, junk(300) + "IKCFG_ST" + gzip(kConfig) + "IKCFG_ED" + junk(50));
  const KernelFeatures want{true, true, true, false, false, false};
  EXPECT_EQ(check_kernel_features(kernel, host_), want);  // no config.gz at all
  write(host_.proc_config, "not gzip");
  EXPECT_EQ(check_kernel_features(kernel, host_), want);
  // This unpacks well, but 0xff never occurs in UTF-8, so the text is refused and the embedded one
  // is used.
  write(host_.proc_config, gzip("\xff\xfe not utf-8"));
  EXPECT_EQ(check_kernel_features(kernel, host_), want);
}

TEST_F(KernelFiles, CannotTellIsNotAllFalse) {
  const fs::path kernel = dir_ / "vmlinux";
  // In the second image the start marker is the last 8 bytes, fewer than the 16 that both markers
  // take, so the scan gives up. In the fourth, 0xc3 needs a continuation byte and "(" is none.
  for (const std::string& image : {junk(100) + "IKCFG_ST" + gzip(kConfig),               // no end marker
                                   junk(100) + "IKCFG_ED" + gzip(kConfig) + "IKCFG_ST",  // end before start
                                   junk(100) + "IKCFG_ST" + "garbage" + "IKCFG_ED",
                                   junk(100) + "IKCFG_ST" + gzip("\xc3(") + "IKCFG_ED", junk(100)}) {
    write(kernel, image);
    EXPECT_EQ(check_kernel_features(kernel, host_), std::nullopt);
  }
  EXPECT_EQ(check_kernel_features(dir_ / "missing", host_), std::nullopt);
}

TEST_F(KernelFiles, ExtractionTable) {
  // The two sizes lie on either side of the 1,000,000 byte minimum.
  const std::string big = fake_elf(1'200'000);
  const std::string small = fake_elf(1000);
  struct Case {
    const char* what;
    std::string image;
    std::string want;  // the kernel written, or the error's display text
    bool ok;
  };
  // The false gzip magic is followed by 0x5a where the method byte 8 belongs, so inflating fails
  // and the search moves on. lz4 needs "-l" because the search knows the legacy magic only. Four
  // bytes are no ELF, since is_elf wants more than the magic itself.
  const Case cases[] = {
      {"plain ELF", big, big, true},
      {"gzip after junk and a false gzip magic", junk(500) + "\x1f\x8b" + junk(10) + gzip(big) + junk(30), big, true},
      {"zstd after junk", junk(700) + compress_with("zstd", big), big, true},
      {"xz after junk", junk(700) + compress_with("xz", big), big, true},
      {"legacy lz4 after junk", junk(700) + compress_with("lz4", big, "-l"), big, true},
      {"ELF below the minimum", junk(20) + gzip(small), "Kernel not found: extracted kernel too small (1000 bytes)",
       false},
      {"four ELF bytes only",
       "\x7f"
       "ELF",
       "Kernel not found: could not extract vmlinux from kernel image", false},
      {"nothing inside", junk(4096), "Kernel not found: could not extract vmlinux from kernel image", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A kernel left by the case before could hide a failure of this one.
    fs::remove_all(kernels_);
    fs::remove_all(host_.boot_dir);
    write(host_.boot_dir / "vmlinuz-6.1.0-fixture", c.image);
    auto got = extract_host_kernel(kernels_, host_);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, (kernels_ / "vmlinux-host").string());
      // With EXPECT_EQ a mismatch would print both strings, each over a megabyte.
      EXPECT_TRUE(read(kernels_ / "vmlinux-host") == c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.want);
      EXPECT_FALSE(fs::exists(kernels_ / "vmlinux-host"));
    }
    // Only the finished file is left: no temporary beside it, none in TMPDIR's place.
    std::size_t entries = 0;
    if (fs::exists(kernels_)) entries = static_cast<std::size_t>(std::distance(fs::directory_iterator(kernels_), {}));
    EXPECT_EQ(entries, c.ok ? 1u : 0u);
  }
}

TEST_F(KernelFiles, BootImageOrderAndMissingImage) {
  auto missing = extract_host_kernel(kernels_, host_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Kernel not found: could not find host kernel image (tried " +
                                           (host_.boot_dir / "vmlinuz-6.1.0-fixture").string() + ")");
  // The boot image is looked for before the directory is made, so this failure leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(kernels_));

  const std::string big = fake_elf(1'100'000);
  // Had this file been picked, the extraction would fail, so success shows that the versioned name
  // came first.
  write(host_.boot_dir / "vmlinuz", "not a kernel");
  write(host_.boot_dir / "vmlinux-6.1.0-fixture", big);  // before the unversioned names
  auto got = extract_host_kernel(kernels_, host_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(read(kernels_ / "vmlinux-host") == big);
}

TEST_F(KernelFiles, HeadersScriptComesBeforeTheInProcessSearch) {
  const std::string big = fake_elf(1'100'000);
  // With 1,000,004 bytes this too is large enough to install, so the content of the result tells
  // which step supplied it.
  const std::string other =
      "\x7f"
      "ELF" +
      std::string(1'000'000, 'q');
  write(host_.boot_dir / "vmlinuz-6.1.0-fixture", junk(10) + gzip(other));
  write(dir_ / "from-script", big);
  write(host_.usr_src_dir / "linux-headers-6.1.0-fixture" / "scripts" / "extract-vmlinux",
        "cat '" + (dir_ / "from-script").string() + "'\n");
  auto got = extract_host_kernel(kernels_, host_);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(read(kernels_ / "vmlinux-host") == big);

  // A failing script falls through to the gzip member.
  write(host_.usr_src_dir / "linux-headers-6.1.0-fixture" / "scripts" / "extract-vmlinux", "exit 3\n");
  // The kernel from the first extraction is still there and gets replaced.
  ASSERT_TRUE(extract_host_kernel(kernels_, host_));
  EXPECT_TRUE(read(kernels_ / "vmlinux-host") == other);
}

// A real kernel is many times the default capture of a program's output; a
// kernel cut there would be installed and boot no guest.
TEST_F(KernelFiles, KernelsLargerThanADefaultCaptureComeOutWhole) {
  // 2,000,000 bytes past the default limit, so the kernel comes out whole only if kernel_command
  // raises the limit for the script and for the decompressor.
  const std::string large = fake_elf(vorn_common::process::kDefaultCaptureLimit + 2'000'000);
  write(dir_ / "from-script", large);
  const fs::path script = host_.usr_src_dir / "linux-headers-6.1.0-fixture" / "scripts" / "extract-vmlinux";
  struct Case {
    const char* what;
    std::string script;  // empty: none
    std::string image;
  };
  const Case cases[] = {
      {"headers script", "cat '" + (dir_ / "from-script").string() + "'\n", junk(4096)},
      {"host decompressor", "", junk(700) + compress_with("zstd", large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kernels_);
    // Removes the script of the first case; otherwise it would answer before the decompressor is
    // tried.
    fs::remove_all(host_.usr_src_dir);
    if (!c.script.empty()) write(script, c.script);
    write(host_.boot_dir / "vmlinuz-6.1.0-fixture", c.image);
    auto got = extract_host_kernel(kernels_, host_);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(read(kernels_ / "vmlinux-host") == large);
  }
}

TEST_F(KernelFiles, OutputBeyondTheKernelSizeLimitIsNoKernel) {
  write(host_.boot_dir / "vmlinuz-6.1.0-fixture", junk(4096));
  // The output starts like an ELF file and has 300,000,004 bytes, more than the 268,435,456 that
  // are kept. After it is refused the search goes on in the boot image, which holds only filler.
  write(host_.usr_src_dir / "linux-headers-6.1.0-fixture" / "scripts" / "extract-vmlinux",
        "printf '\\177ELF'; head -c 300000000 /dev/zero\n");
  auto got = extract_host_kernel(kernels_, host_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "Kernel not found: could not extract vmlinux from kernel image");
  EXPECT_FALSE(fs::exists(kernels_ / "vmlinux-host"));
}

}  // namespace
}  // namespace kavrik
