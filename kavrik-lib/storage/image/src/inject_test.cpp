#include "kavrik/storage/inject.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/log_capture.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

// A file that cannot be read gives "<missing>", so a comparison fails with a readable text instead
// of stopping the test.
std::string read(const fs::path& p) { return vorn_common::read_file(p).value_or("<missing>"); }

// Permission bits of the entry itself, links not followed; 0 when there is no entry.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// What a path is on the host, without following a last link: absent, a
// link with its target, or a file with its content's hash and mode.
std::string fingerprint(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) return "link:" + fs::read_symlink(p).string();
  if (S_ISDIR(st.st_mode)) return "dir";
  // The whole `st_mode` goes in, so a change of permissions or file type shows even when the
  // content is the same.
  return "file:" + std::to_string(std::hash<std::string>{}(read(p))) + ":" + std::to_string(st.st_mode);
}

// Removes the plain file afterwards, so the module exists only in its compressed form and the
// injection has to unpack it.
void compress(const std::string& tool, const fs::path& plain) {
  auto out = proc::run(proc::Command({tool, "-q", "-k", "-f", plain.string()}));
  ASSERT_TRUE(out && out->success()) << tool;
  fs::remove(plain);
}

class Inject : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::path(::testing::TempDir()) / ("kavrik-inject-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The programs' "./bin/..." candidates come first in their lists, so these copies are taken
    // before anything installed on the machine.
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(cwd / "bin");
    fs::copy_file(KAVRIK_INIT_STANDIN, cwd / "bin/kavrik-init");
    fs::copy_file(OVALNET_STANDIN, cwd / "bin/ovalnet");
    fs::copy_file("/bin/busybox", cwd / "bin/busybox");
    ::chmod((cwd / "bin/ovalnet").c_str(), 0700);  // the copy ends up 0755 whatever the source had

    host_.working_dir = cwd;
    host_.home = (dir_ / "home").string();
    host_.modules_dir = dir_ / "modules";
    host_.kernel_release = "6.1.0-fixture";
    const fs::path tree = host_.modules_dir / "6.1.0-fixture/kernel";
    // Runs parallel to `kGuestKernelModules`: vsock.ko stays plain, the transport's common module
    // becomes ".zst", the transport itself ".xz" and virtiofs.ko ".gz". A module added to that
    // list needs an entry here, as the loop below indexes both.
    const char* tools[] = {nullptr, "zstd", "xz", "gzip"};  // one module per form
    for (std::size_t i = 0; i < std::size(kGuestKernelModules); ++i) {
      const fs::path p = tree / kGuestKernelModules[i];
      fs::create_directories(p.parent_path());
      // Keyed by file name alone, since that is the name a module has in the guest's modules
      // directory. The text holds the module's path, so a mix-up between two modules would show.
      module_text_[p.filename().string()] = std::string("module ") + kGuestKernelModules[i] + std::string(3000, 'm');
      std::ofstream(p, std::ios::binary) << module_text_[p.filename().string()];
      if (tools[i] != nullptr) compress(tools[i], p);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call gets a bare path, which converts to a `GuestRoot` with an empty `image`: the tree's
  // own links decide where things go.
  void inject_all(const fs::path& root) {
    inject_binary(root, guest_init_program(), host_);
    inject_busybox(root, host_);
    inject_kernel_modules(root, host_);
    inject_binary(root, overlay_daemon_program(), host_);
  }

  fs::path dir_;
  HostPaths host_;
  std::map<std::string, std::string> module_text_;
};

TEST_F(Inject, EveryProgramAtItsPlace) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root / "kavrik-bin");
  std::ofstream(root / "kavrik-bin/ip") << "an image's own file";  // replaced by the link
  inject_all(root);

  EXPECT_EQ(read(root / "kavrik-init"), read(KAVRIK_INIT_STANDIN));
  EXPECT_EQ(read(root / "usr/bin/ovalnet"), read(OVALNET_STANDIN));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries.
  EXPECT_TRUE(read(root / "kavrik-bin/busybox") == read("/bin/busybox"));
  for (const char* p : {"kavrik-init", "usr/bin/ovalnet", "kavrik-bin/busybox"})
    EXPECT_EQ(mode_of(root / p), 0755u) << p;
  for (const char* applet : kBusyboxApplets) {
    const fs::path link = root / "kavrik-bin" / applet;
    ASSERT_TRUE(fs::is_symlink(link)) << applet;
    EXPECT_EQ(fs::read_symlink(link), "busybox");
  }
  for (const auto& [name, text] : module_text_) EXPECT_EQ(read(root / "lib/modules" / name), text) << name;
  // One entry for each of the four modules; a leftover ".zst", ".xz" or ".gz" file would raise the
  // count.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "lib/modules"), {}), 4);  // no compressed copy left

  // Running the copy shows that it is complete and executable, beyond having the right bytes and
  // mode.
  auto init = proc::run(proc::Command({(root / "kavrik-init").string()}));
  ASSERT_TRUE(init && init->success());
  EXPECT_NE(init->out.find("kavrik-init stand-in"), std::string::npos);
  // Busybox picks its applet from the name it was started by, so this goes through the link. The
  // exit status is left unchecked and both output streams are searched, as only the banner
  // matters.
  auto bb = proc::run(proc::Command({(root / "kavrik-bin/ip").string(), "-V"}));
  ASSERT_TRUE(bb);
  EXPECT_NE((bb->out + bb->err).find("BusyBox"), std::string::npos);
}

TEST_F(Inject, NoModuleTreeOrNoCandidateIsNotAFailure) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  // The fixture has modules for "6.1.0-fixture" only, so the function finds no tree for this
  // release and returns before it makes "lib".
  host_.kernel_release = "9.9.9-none";
  inject_kernel_modules(root, host_);
  EXPECT_FALSE(fs::exists(root / "lib"));

  // A candidate that is a directory passes the existence test, fails to copy,
  // and the next candidate is taken.
  fs::create_directories(dir_ / "dir-candidate");
  InjectedProgram p{"x/prog", "prog", {dir_ / "dir-candidate", fs::path(OVALNET_STANDIN)}, std::nullopt};
  inject_binary(root, p, host_);
  EXPECT_EQ(read(root / "x/prog"), read(OVALNET_STANDIN));
}

TEST_F(Inject, HostileRootLeavesTheHostAlone) {
  const fs::path root = dir_ / "root";
  const fs::path sentinel = dir_ / "sentinel";
  fs::create_directories(root);
  fs::create_directories(sentinel);
  std::ofstream(sentinel / "busybox") << "host file";
  std::ofstream(sentinel / "ip") << "host file";
  std::ofstream(sentinel / "init") << "host file";
  fs::create_symlink("/lib", root / "lib");
  // Inside the root "/" is the root itself, so "usr/bin/ovalnet" leads to "bin", whose link in
  // turn leads to "/outside", which the root does not have.
  fs::create_symlink("/", root / "usr");
  fs::create_symlink("/outside", root / "bin");
  fs::create_symlink(sentinel, root / "kavrik-bin");
  // This link is the program's own entry, not a directory on the way to it, so it is replaced
  // where the others are left alone.
  fs::create_symlink(sentinel / "init", root / "kavrik-init");

  // Host paths that would be written if the root's links were followed from the host's own "/".
  // Many may not exist beforehand; "absent" is then their fingerprint, so a newly created file is
  // caught as well as a changed one.
  std::vector<fs::path> targets = {"/lib/modules",     "/bin/ovalnet",    "/usr/bin/ovalnet",   "/outside",
                                   "/kavrik-bin",      "/kavrik-init",    sentinel / "busybox", sentinel / "ip",
                                   sentinel / "route", sentinel / "init", sentinel / "modules"};
  for (const auto& [name, text] : module_text_) {
    targets.push_back(fs::path("/lib/modules") / name);
    targets.push_back(sentinel / name);
  }
  std::vector<std::string> before;
  // Taken before the injection, in the order of `targets`, because the comparison afterwards goes
  // by index.
  for (const auto& t : targets) before.push_back(fingerprint(t));

  inject_all(root);

  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(fingerprint(targets[i]), before[i]) << targets[i];
  // The link at the init program's place was replaced inside the root.
  EXPECT_FALSE(fs::is_symlink(root / "kavrik-init"));
  EXPECT_EQ(read(root / "kavrik-init"), read(KAVRIK_INIT_STANDIN));
  EXPECT_EQ(read(sentinel / "init"), "host file");
}

// The programs go where the root's own links lead, followed inside the
// root as the guest follows them; no link of the root is replaced. A way
// out of the root (".." above it), to nothing, through a file or round a
// loop leaves the program out, with a WARN, and makes nothing.
TEST_F(Inject, ProgramsGoWhereTheRootsLinksLead) {
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::path>> links;  // place, target
    std::vector<fs::path> dirs;
    const char* modules;  // where vsock.ko goes; none: left out
    const char* ovalnet;  // where the overlay daemon goes; none: left out
    const char* warning;  // a WARN that says so
  };
  // In the chain, "usr/bin" goes through "sys/usr/bin" to "/opt/usr/bin", which is "opt/usr/bin"
  // in the root. In "out of the root", the first ".." of "../../../bin" leads from "usr" to the
  // root and the next two go above it. That root has a "bin" of its own, so merely stopping at the
  // top would show as a "bin/ovalnet".
  const Case cases[] = {
      {"lib -> usr/lib", {{"lib", "usr/lib"}}, {"usr/lib"}, "usr/lib/modules", "usr/bin/ovalnet", nullptr},
      {"/lib -> /usr/lib", {{"lib", "/usr/lib"}}, {"usr/lib"}, "usr/lib/modules", "usr/bin/ovalnet", nullptr},
      {"usr/bin -> ../bin", {{"usr/bin", "../bin"}}, {"usr", "bin"}, "lib/modules", "bin/ovalnet", nullptr},
      {"a chain of links",
       {{"usr", "sys/usr"}, {"sys", "/opt"}},
       {"opt/usr/bin"},
       "lib/modules",
       "opt/usr/bin/ovalnet",
       nullptr},
      {"out of the root",
       {{"usr/bin", "../../../bin"}},
       {"usr", "bin"},
       "lib/modules",
       nullptr,
       "No place in the image for ovalnet, skipping injection"},
      {"to nothing",
       {{"usr", "nowhere/usr"}},
       {},
       "lib/modules",
       nullptr,
       "No place in the image for ovalnet, skipping injection"},
      {"round a loop",
       {{"usr", "a"}, {"a", "/usr"}},
       {},
       "lib/modules",
       nullptr,
       "No place in the image for ovalnet, skipping injection"},
      {"through a file", {}, {}, "lib/modules", nullptr, "No place in the image for ovalnet, skipping injection"},
      {"modules out of the root",
       {{"lib", "../lib"}},
       {},
       nullptr,
       "usr/bin/ovalnet",
       "Failed to create kernel modules directory, skipping module injection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / "root";
    // Every case starts from an empty root, so links and programs of the case before cannot affect
    // it.
    fs::remove_all(root);
    fs::create_directories(root);
    // Directories come before links because a link such as "usr/bin" needs its parent "usr" to
    // exist.
    for (const auto& d : c.dirs) fs::create_directories(root / d);
    for (const auto& [place, target] : c.links) fs::create_symlink(target, root / place);
    // The table has no column for plain files, so this case is picked out by its name: "usr"
    // becomes a file that the way to "usr/bin" cannot pass through.
    if (std::string_view(c.name) == "through a file") std::ofstream(root / "usr") << "a file";
    std::map<fs::path, std::string> before;
    // The iterator does not descend into linked directories, so a link is recorded as a link, with
    // its target.
    for (const auto& e : fs::recursive_directory_iterator(root)) before[e.path()] = fingerprint(e.path());

    // Captures the target that the injection logs to, and is made anew for each case so that
    // `lines` holds this case's messages alone.
    vorn_test_support::LogCapture log("kavrik_lib::storage::image");
    inject_all(root);
    const auto lines = log.take();

    // What the root held is still there as it was: only the programs and
    // the directories on their way are new.
    for (const auto& [path, what] : before) EXPECT_EQ(fingerprint(path), what) << path;
    if (c.modules != nullptr) {
      EXPECT_EQ(read(root / c.modules / "vsock.ko"), module_text_["vsock.ko"]);
      EXPECT_FALSE(fs::is_symlink(root / c.modules / "vsock.ko"));
    }
    if (c.ovalnet != nullptr) {
      EXPECT_EQ(read(root / c.ovalnet), read(OVALNET_STANDIN));
    } else {
      // Searches the whole tree rather than the usual place, so a daemon put somewhere unexpected
      // is found too.
      for (const auto& e : fs::recursive_directory_iterator(root)) EXPECT_NE(e.path().filename(), "ovalnet");
    }
    // A refused destination concerns only its own program: the init program still arrives in every
    // case.
    EXPECT_EQ(read(root / "kavrik-init"), read(KAVRIK_INIT_STANDIN));
    if (c.warning != nullptr) {
      EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr(c.warning)));
    } else {
      EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("No place"))));
      EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("Failed"))));
    }
    // With "lib -> ../lib" followed as the host would, the modules would land in `dir_`/lib, right
    // beside the root.
    EXPECT_FALSE(fs::exists(dir_ / "bin") || fs::exists(dir_ / "lib"));  // nothing beside the root
  }
}

}  // namespace
}  // namespace kavrik
