/*
 * Checks how a create request, an optional image configuration and the manager's settings turn
 * into a VmConfig, along with small hash, encoding and peer-list helpers. The fixture builds a
 * private directory tree that stands in for the host: boot directory, program search path and
 * running-kernel configuration all point inside it. Table tests plant kernel files, a virtiofsd
 * stub or a compressed configuration, call build and compare the result. Rows of a table share one
 * fixture, so the kernel and storage loops clear what the previous row left before planting their
 * own files. Warnings are captured around a build where a fallback has to be reported.
 */
#include "kavrik/vm/build_config.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// Compresses through the external gzip program, so the tests need it installed. A failed run marks
// the test as failed without stopping it, and if no result came back at all the caller gets an
// empty string.
std::string gzip(std::string_view text) {
  vorn_common::process::Command cmd({"gzip", "-c"});
  cmd.input = std::string(text);
  auto out = vorn_common::process::run(cmd);
  EXPECT_TRUE(out && out->success());
  return out ? out->out : std::string();
}

constexpr std::string_view kFullConfig =
    "CONFIG_IPV6=y\nCONFIG_TUN=y\nCONFIG_FUSE_FS=y\nCONFIG_VIRTIO_FS=y\nCONFIG_VSOCKETS=y\n";
// Lacks CONFIG_TUN but keeps IPv6, so a vmlinux carrying it is passed over for ovalnet when a
// better kernel can be had, yet is still accepted for tap.
constexpr std::string_view kNoTunConfig = "CONFIG_IPV6=y\nCONFIG_FUSE_FS=y\nCONFIG_VIRTIO_FS=y\n";
// Uses the "is not set" comment form, so merely finding the option's name in the text is not
// enough to count virtiofs as built in.
constexpr std::string_view kNoVirtiofsConfig = "CONFIG_IPV6=y\nCONFIG_TUN=y\n# CONFIG_VIRTIO_FS is not set\n";

// A kernel file carrying `config` the way a kernel embeds it; an empty
// config gives a file whose features cannot be told.
std::string kernel_with(std::string_view config) {
  if (config.empty()) return std::string(2000, 'k');
  // The compressed text sits between the two IKCFG markers with filler on both sides, so a reader
  // has to search for the markers and cannot rely on a fixed offset.
  return std::string(200, 'k') + "IKCFG_ST" + gzip(config) + "IKCFG_ED" + std::string(100, 'k');
}

// Collects Warn messages for as long as the object lives. The capture hook holds a pointer to this
// object, so the destructor must clear it before the members go away, and a second live instance
// would replace the first one's hook.
struct Warnings {
  Warnings() {
    vorn_common::log::set_capture([this](vorn_common::log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex);
      if (level == vorn_common::log::Level::Warn) lines.emplace_back(message);
    });
  }
  ~Warnings() { vorn_common::log::set_capture({}); }
  // Guards lines inside the hook, which may run on whichever thread logs. The tests read lines
  // after build has returned.
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Gives each test its own fake host and data directory. Settings are plain members, so a test can
// change them between builds, and the change stays in force for the later builds of that test.
class BuildConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel runs apart. Leftovers from an earlier process with
    // the same id are removed before the tree is created.
    dir_ = fs::path(::testing::TempDir()) / ("kavrik-build-config-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    paths_ = DataPaths::from_base(dir_ / "home");
    // Points at a file that does not exist, so the configuration of the machine running the tests
    // cannot influence a result. StorageTable replaces this path with one it controls.
    settings_.host.proc_config = dir_ / "no-proc-config.gz";
    settings_.host.boot_dir = dir_ / "boot";
    settings_.host.usr_src_dir = dir_ / "src";
    settings_.host.kernel_release = "6.1.0-fixture";
    // With the search path limited to this directory and the fallback list empty, virtiofsd is
    // found if a test has planted the stub and not otherwise, even on a machine that has it
    // installed.
    settings_.host.search_path = (dir_ / "bin").string();
    settings_.host.virtiofsd_fallbacks = {};
    vm_dir_ = paths_.vms / "0123456789ab";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates the kernels directory on demand, so a test that never calls this runs without one. The
  // temporary stream closes at the end of its statement, which means the file is complete before
  // build reads it.
  void kernel(const std::string& name, std::string_view config) {
    fs::create_directories(paths_.kernels);
    std::ofstream(paths_.kernels / name, std::ios::binary) << kernel_with(config);
  }
  // Plants a stub that can be found as a program. A stream creates the file without execute
  // permission, hence the mode change after the write.
  void virtiofsd() {
    std::ofstream(dir_ / "bin/virtiofsd") << "#!/bin/sh\n";
    ::chmod((dir_ / "bin/virtiofsd").c_str(), 0755);
  }
  // Fixes the id, name and root filesystem path for every build. The id equals the last component
  // of vm_dir_, so the expected CID, log path and state directory all belong to the same machine.
  tl::expected<VmConfig, Error> build(const CreateVmRequest& request, const std::optional<ImageConfig>& image = {}) {
    return build_vm_config(settings_, paths_, "0123456789ab", "web", request, "/images/x/rootfs", image, vm_dir_);
  }

  fs::path dir_;
  fs::path vm_dir_;
  DataPaths paths_;
  ManagerSettings settings_;
};

// The hash is reduced modulo 4294967292 and then raised by 3, giving values from 3 to 4294967294.
// That skips the reserved ids 0, 1 and 2 as well as the all-ones wildcard.
TEST(VsockCid, FnvHashShiftedPastTheReservedIds) {
  EXPECT_EQ(vsock_cid("abc"), 440920334u);
  EXPECT_EQ(vsock_cid("0123456789ab"), 759979348u);
  // Empty input leaves the FNV offset basis unchanged. It is already below the modulus, so the
  // result is 2166136261 + 3 = 2166136264.
  EXPECT_EQ(vsock_cid(""), 2166136261u % 4294967292u + 3u);
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // Covers the two symbols that differ in the URL-safe alphabet. The bits of fb ff split into 62,
  // 63 and 60 (the last padded with two zero bits), which encode as +, / and 8, followed by one
  // padding sign.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(OverlayPeers, DefaultsOnlyForAnEmptyList) {
  EXPECT_EQ(default_overlay_peers({"tcp://192.0.2.1:9651"}), std::vector<std::string>{"tcp://192.0.2.1:9651"});
  const auto builtin = default_overlay_peers({});
  ASSERT_EQ(builtin.size(), 2u);
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  for (const auto& p : builtin) EXPECT_EQ(p.rfind("tcp://", 0), 0u) << p;
}

// Covers which kernel file is picked for each network mode when the request names none. Tap
// prefers vmlinux whatever its features. Ovalnet keeps vmlinux unless its configuration is
// readable and lacks something needed, then tries vmlinux-ovalnet, vmlinux-host and extraction
// from the host, and finally settles for vmlinux after all.
TEST_F(BuildConfig, KernelChoiceTable) {
  struct Case {
    const char* what;
    NetworkMode mode;
    std::vector<std::pair<std::string, std::string_view>> kernels;  // created in this order
    bool boot_image;                                                // a host kernel to extract
    std::string want;                                               // the chosen file's name, or the error text
    bool ok;
  };
  // The same text is expected for a missing directory and for one without usable files. The
  // ovalnet row that has a host image but no kernels expects it too, so extraction does not rescue
  // an empty start.
  const std::string none = "Kernel not found: no kernels found in " + paths_.kernels.string() +
                           ". Run 'kavrik setup all' or 'kavrik kernel extract-host'";
  const Case cases[] = {
      {"tap takes vmlinux",
       NetworkMode::Tap,
       {{"zz", kNoTunConfig}, {"vmlinux", kNoTunConfig}},
       false,
       "vmlinux",
       true},
      {"tap without vmlinux takes the only entry", NetworkMode::Tap, {{"zz-any-name", ""}}, false, "zz-any-name", true},
      {"ovalnet vmlinux with IPv6 and TUN",
       NetworkMode::Ovalnet,
       {{"vmlinux", kFullConfig}, {"vmlinux-ovalnet", ""}},
       false,
       "vmlinux",
       true},
      {"ovalnet vmlinux that cannot be told",
       NetworkMode::Ovalnet,
       {{"vmlinux", ""}, {"vmlinux-ovalnet", ""}},
       false,
       "vmlinux",
       true},
      {"ovalnet vmlinux without TUN",
       NetworkMode::Ovalnet,
       {{"vmlinux", kNoTunConfig}, {"vmlinux-ovalnet", ""}, {"vmlinux-host", ""}},
       false,
       "vmlinux-ovalnet",
       true},
      {"ovalnet then vmlinux-host",
       NetworkMode::Ovalnet,
       {{"vmlinux", kNoTunConfig}, {"vmlinux-host", ""}},
       false,
       "vmlinux-host",
       true},
      {"ovalnet extracts the host kernel",
       NetworkMode::Ovalnet,
       {{"vmlinux", kNoTunConfig}},
       true,
       "vmlinux-host",
       true},
      {"ovalnet falls back when extraction fails",
       NetworkMode::Ovalnet,
       {{"vmlinux", kNoTunConfig}},
       false,
       "vmlinux",
       true},
      {"ovalnet with an empty directory", NetworkMode::Ovalnet, {}, true, none, false},
      {"no kernels directory", NetworkMode::Tap, {}, false, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Extraction leaves a vmlinux-host behind in this directory. Without the wipe, the next row,
    // which expects plain vmlinux after a failed extraction, would find that file and choose it.
    fs::remove_all(paths_.kernels);
    fs::remove_all(settings_.host.boot_dir);
    for (const auto& [name, config] : c.kernels) kernel(name, config);
    if (c.boot_image) {
      fs::create_directories(settings_.host.boot_dir);
      // The file name must end in the kernel_release set by the fixture. The literal is split
      // after \x7f because E is a hex digit and would otherwise be read as part of the escape.
      std::ofstream(settings_.host.boot_dir / "vmlinuz-6.1.0-fixture", std::ios::binary) << "\x7f"
                                                                                            "ELF"
                                                                                         << std::string(1'000'000, 'e');
    }
    CreateVmRequest request;
    request.network = c.mode;
    // An explicit storage type keeps the virtiofs default and its host checks out of a test about
    // kernels.
    request.storage = "block";
    auto got = build(request);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->kernel.path, (paths_.kernels / c.want).string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), c.want);
    }
  }

  // Only sub-directories count as no kernel; a requested kernel must exist.
  fs::remove_all(paths_.kernels);
  fs::create_directories(paths_.kernels / "sub");
  EXPECT_EQ(build({}).error().display(), none);
  CreateVmRequest request;
  // A path that was asked for by name gets a shorter error, without the advice on installing
  // kernels, and no other kernel is tried in its place.
  request.kernel = (dir_ / "missing").string();
  EXPECT_EQ(build(request).error().display(), "Kernel not found: " + (dir_ / "missing").string());
  request.kernel = (dir_ / "bin").string();  // exists; taken as written
  EXPECT_EQ(build(request)->kernel.path, (dir_ / "bin").string());
}

// Covers the choice between virtiofs and block storage. An explicit request is obeyed without
// checking the host, while the default needs both virtiofsd and a kernel believed to support
// virtiofs, and otherwise falls back to block with a warning.
TEST_F(BuildConfig, StorageTable) {
  struct Case {
    const char* what;
    // No value means the default applies. An empty string is a request like any other, and as only
    // the exact lowercase "virtiofs" selects virtiofs, it yields block with no warning.
    std::optional<std::string> requested;
    std::string kernel_name;
    // Empty gives a kernel file without readable features. The file name then decides:
    // vmlinux-host is taken to lack virtiofs, vmlinux-kavrik to have it.
    std::string_view kernel_config;
    bool have_virtiofsd;
    std::optional<std::string_view> running_config;  // the host's own, when readable
    RootfsType want;
    bool warns;
  };
  const Case cases[] = {
      {"requested virtiofs without virtiofsd",
       "virtiofs",
       "vmlinux",
       kNoVirtiofsConfig,
       false,
       {},
       RootfsType::Virtiofs,
       false},
      {"requested Virtiofs is block", "Virtiofs", "vmlinux", kFullConfig, true, {}, RootfsType::VirtioBlock, false},
      {"requested empty is block", "", "vmlinux", kFullConfig, true, {}, RootfsType::VirtioBlock, false},
      {"default with built-in virtiofs", std::nullopt, "vmlinux", kFullConfig, true, {}, RootfsType::Virtiofs, false},
      {"default without virtiofsd", std::nullopt, "vmlinux", kFullConfig, false, {}, RootfsType::VirtioBlock, true},
      {"default with a kernel lacking virtiofs",
       std::nullopt,
       "vmlinux",
       kNoVirtiofsConfig,
       true,
       {},
       RootfsType::VirtioBlock,
       true},
      {"cannot tell, vmlinux-host", std::nullopt, "vmlinux-host", "", true, {}, RootfsType::VirtioBlock, true},
      {"cannot tell, a kavrik kernel", std::nullopt, "vmlinux-kavrik", "", true, {}, RootfsType::Virtiofs, false},
      // The configured running-kernel configuration decides, whatever the file says.
      {"configured host config says yes", std::nullopt, "vmlinux", kNoVirtiofsConfig, true, kFullConfig,
       RootfsType::Virtiofs, false},
      {"configured host config says no", std::nullopt, "vmlinux", kFullConfig, true, kNoVirtiofsConfig,
       RootfsType::VirtioBlock, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(paths_.kernels);
    fs::remove(dir_ / "bin/virtiofsd");
    kernel(c.kernel_name, c.kernel_config);
    if (c.have_virtiofsd) virtiofsd();
    settings_.host.proc_config = dir_ / "proc-config.gz";
    // Removing the file first makes a row without running_config see an unreadable host
    // configuration, not the one written by an earlier row.
    fs::remove(settings_.host.proc_config);
    if (c.running_config) std::ofstream(settings_.host.proc_config, std::ios::binary) << gzip(*c.running_config);
    CreateVmRequest request;
    request.network = NetworkMode::Tap;
    request.storage = c.requested;
    // Rows that exercise the default name their kernel outright, so the outcome depends on that
    // file and not on the kernel search.
    if (!c.requested) request.kernel = (paths_.kernels / c.kernel_name).string();
    // Must exist before build runs, since messages logged earlier are not collected. It is
    // destroyed at the end of each row, so lines never carry over.
    Warnings warnings;
    auto got = build(request);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->rootfs.type, c.want);
    const bool warned =
        !warnings.lines.empty() &&
        warnings.lines[0] == "Default virtiofs storage unavailable on this host, falling back to block kernel=" +
                                 (paths_.kernels / c.kernel_name).string();
    EXPECT_EQ(warned, c.warns);
    // A different warning would also leave warned false, so quiet rows additionally require that
    // nothing was logged at Warn level.
    if (!c.warns) {
      EXPECT_TRUE(warnings.lines.empty());
    }
  }
}

// Follows request, image and settings into the finished configuration. A request command replaces
// the image's entry point and arguments together, while request variables are appended after the
// image's. With neither command present, /bin/sh is used.
TEST_F(BuildConfig, RequestToConfigTable) {
  kernel("vmlinux", kFullConfig);
  virtiofsd();
  settings_.default_disk_size_mb = 2048;
  settings_.default_ovalnet_peers = {"tcp://192.0.2.7:9651"};
  ImageConfig image;
  image.entrypoint = {"/entry"};
  image.cmd = {"--flag", "run"};
  image.env = {"A=1", "B=2"};
  image.working_dir = "/srv/app";

  struct Case {
    const char* what;
    CreateVmRequest request;
    std::optional<ImageConfig> image;
    std::string cmdline;
    std::vector<std::string> cmd;
    std::vector<std::string> env;
    std::string workdir;
    std::vector<std::string> peers;
    bool warns;
  };
  CreateVmRequest bare;
  CreateVmRequest block_tap;
  block_tap.storage = "block";
  block_tap.network = NetworkMode::Tap;
  block_tap.env = {"C=3"};
  block_tap.cmd = {"echo", "hi"};
  block_tap.vcpu = 4;
  block_tap.memory_mb = 2048;
  block_tap.block_disk_size_bytes = 12345;
  block_tap.writable_quota_bytes = 777;
  block_tap.port_forwards = {{8080, 80, "tcp"}};
  CreateVmRequest tap_default_peers;
  settings_.default_network = "tap";  // not the request's network: peers still default
  ImageConfig spaced = image;
  // On a kernel command line a space ends a parameter, so this directory would cut the path short
  // and add a second kavrik.cmd. The rows expect "/" and a warning instead.
  spaced.working_dir = "/srv/my app kavrik.cmd=ZXZpbA==";
  ImageConfig quoted = image;
  // A double quote groups words on a kernel command line and could swallow the parameters after
  // it, so it is refused in the same way as a space.
  quoted.working_dir = "/srv/\"app";
  ImageConfig empty_image;

  const std::string v = " root=rootfs rootfstype=virtiofs";
  const std::string head = "console=hvc0 rw init=/kavrik-init";
  const std::vector<std::string> dflt = {"tcp://192.0.2.7:9651"};
  const Case cases[] = {
      {"bare request",
       bare,
       std::nullopt,
       head + v + " kavrik.cmd=L2Jpbi9zaA== kavrik.workdir=/",
       {"/bin/sh"},
       {},
       "/",
       dflt,
       false},
      {"image entry point and arguments",
       bare,
       image,
       head + v + " kavrik.cmd=L2VudHJ5AC0tZmxhZwBydW4= kavrik.env=QT0xAEI9Mg== kavrik.workdir=/srv/app",
       {"/entry", "--flag", "run"},
       {"A=1", "B=2"},
       "/srv/app",
       dflt,
       false},
      {"request command and env on block",
       block_tap,
       image,
       head + " root=/dev/vda kavrik.cmd=ZWNobwBoaQ== kavrik.env=QT0xAEI9MgBDPTM= kavrik.workdir=/srv/app",
       {"echo", "hi"},
       {"A=1", "B=2", "C=3"},
       "/srv/app",
       {},
       false},
      {"empty image config",
       bare,
       empty_image,
       head + v + " kavrik.cmd=L2Jpbi9zaA== kavrik.workdir=/",
       {"/bin/sh"},
       {},
       "/",
       dflt,
       false},
      {"working directory with spaces",
       bare,
       spaced,
       head + v + " kavrik.cmd=L2VudHJ5AC0tZmxhZwBydW4= kavrik.env=QT0xAEI9Mg== kavrik.workdir=/",
       {"/entry", "--flag", "run"},
       {"A=1", "B=2"},
       "/",
       dflt,
       true},
      {"working directory with a quote",
       bare,
       quoted,
       head + v + " kavrik.cmd=L2VudHJ5AC0tZmxhZwBydW4= kavrik.env=QT0xAEI9Mg== kavrik.workdir=/",
       {"/entry", "--flag", "run"},
       {"A=1", "B=2"},
       "/",
       dflt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Warnings warnings;
    auto got = build(c.request, c.image);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->kernel.cmdline, c.cmdline);
    EXPECT_EQ(got->init.cmd, c.cmd);
    EXPECT_EQ(got->init.env, c.env);
    EXPECT_EQ(got->init.working_dir, c.workdir);
    EXPECT_EQ(got->network.ovalnet_peers, c.peers);
    EXPECT_EQ(!warnings.lines.empty(), c.warns);
    EXPECT_EQ(got->kernel.path, (paths_.kernels / "vmlinux").string());
    const auto& mac = *got->network.mac_address;
    // Six two-digit bytes and five colons make 17 characters. The first nine are the fixed prefix,
    // which leaves three bytes that vary.
    ASSERT_EQ(mac.size(), 17u);
    EXPECT_EQ(mac.substr(0, 9), "52:54:00:");
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef:"), std::string::npos);
  }

  // Resources, sizes and the fixed members.
  auto tap = build(block_tap, image);
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->id, "0123456789ab");
  EXPECT_EQ(tap->name, "web");
  EXPECT_EQ(tap->vcpu, 4u);
  EXPECT_EQ(tap->memory_mb, 2048u);
  EXPECT_EQ(tap->rootfs.block_disk_size_bytes, 12345u);
  EXPECT_EQ(tap->rootfs.writable_quota_bytes, 777u);
  EXPECT_EQ(tap->network.mode, NetworkMode::Tap);
  EXPECT_EQ(tap->network.port_forwards, block_tap.port_forwards);
  // Same value as the hash test gives for this id, so the CID follows from the id alone and not
  // from the name or the request.
  EXPECT_EQ(tap->vsock_cid, 759979348u);
  EXPECT_EQ(tap->log_path, (vm_dir_ / "console.log").string());
  EXPECT_EQ(tap->state_dir, vm_dir_.string());
  EXPECT_EQ(tap->rootfs.source, "/images/x/rootfs");
  auto dflt_cfg = build(bare);
  ASSERT_TRUE(dflt_cfg);
  EXPECT_EQ(dflt_cfg->vcpu, 1u);
  EXPECT_EQ(dflt_cfg->memory_mb, 512u);
  EXPECT_EQ(dflt_cfg->network.mode, NetworkMode::Tap);  // the settings' default network
  // The setting is in MiB and the result in bytes: 2048 * 1048576 = 2147483648, which still fits
  // 32-bit unsigned arithmetic. A setting of 4096 would make this expression wrap to 0.
  EXPECT_EQ(dflt_cfg->rootfs.block_disk_size_bytes, 2048u * 1048576u);
  EXPECT_EQ(dflt_cfg->rootfs.writable_quota_bytes, std::nullopt);
  EXPECT_NE(dflt_cfg->network.mac_address, tap->network.mac_address);  // fresh bytes per creation (2^-24 to collide)

  // An unrecognised default network does not fail the build; ovalnet is used instead.
  settings_.default_network = "bogus";
  EXPECT_EQ(build(bare)->network.mode, NetworkMode::Ovalnet);
}

}  // namespace
}  // namespace kavrik
