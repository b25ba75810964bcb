/*
 * Checks, without root, the pure decisions a VM directory's release rests on: whether a path lies
 * in the directory, what an escaped mountinfo field spells, and whether a process may be one of
 * the directory's. Each test walks a table of inputs and answers. The first two only handle
 * strings; the last builds a small proc tree in a temporary directory and passes its root in, so
 * no real process is consulted.
 */
#include "kavrik/vm/release_vm_dir.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kavrik {
namespace {

TEST(ReleaseVmDir, AtOrBeneathComparesWholeComponents) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/h/vms/abc", true},
      {"/h/vms/abc/", true},
      {"/h/vms/abc/storage/overlay/merged", true},
      {"/h/vms/abc/./storage/../rootfs.mnt", true},
      {"/h/vms/abcd", false},  // a sibling whose name begins alike
      {"/h/vms/abcd/storage/overlay/merged", false},
      {"/h/vms/abc.old/x", false},
      {"/h/vms", false},
      {"/h/vms/abc/../abcd/x", false},
      {"/", false},
      {"/other/h/vms/abc", false},
  };
  // Both sides are normalised before comparison, so "/h/vms/abc/../abcd/x" counts as
  // "/h/vms/abcd/x" and falls outside.
  for (const auto& c : cases) EXPECT_EQ(is_at_or_beneath(c.path, "/h/vms/abc"), c.inside) << c.path;
  // A trailing slash on the base must not leave an empty last component, which would match no
  // child.
  EXPECT_TRUE(is_at_or_beneath("/h/vms/abc/x", "/h/vms/abc/"));
  EXPECT_FALSE(is_at_or_beneath("/h/vms/abcd", "/h/vms/abc/"));
}

TEST(ReleaseVmDir, MountinfoEscapesAreDecoded) {
  struct Case {
    const char* field;
    const char* path;
  } cases[] = {
      {"/h/vms/abc/odd\\040dir", "/h/vms/abc/odd dir"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/plain", "/plain"},
      {"/short\\04", "/short\\04"},  // not three octal digits: kept
      {"/not\\089octal", "/not\\089octal"},
  };
  // Three octal digits make one byte: \040 is 4 * 8 = 32, a space. A decoded backslash (\134) is
  // output and not read again as the start of an escape.
  for (const auto& c : cases) EXPECT_EQ(decode_mountinfo_path(c.field), c.path) << c.field;
}

// Judged from the process's name (the kernel keeps its first 15 bytes) and
// its executable's file name, never from a directory on the way.
TEST(ReleaseVmDir, WhichProcessesCanBeOursByNameOrExecutable) {
  struct Case {
    const char* comm;  // null: no stat
    const char* exe;   // null: no link
    // Either source is enough: "ch" passes by its executable alone, and the search within the file
    // name tolerates the " (deleted)" suffix.
    bool ours;
  } cases[] = {
      {"cloud-hyperviso", nullptr, true},
      {"ch", "/opt/ch/cloud-hypervisor (deleted)", true},
      {"virtiofsd", "/usr/libexec/virtiofsd", true},
      {"my-virtiofsd-bu", nullptr, true},
      {"bash", "/usr/bin/bash", false},
      {"reader", "/opt/cloud-hypervisor/bin/reader", false},
      {nullptr, nullptr, false},
  };
  vorn_test_support::TempDir proc("release_proc");
  std::int32_t pid = 100;
  // The number is raised before use, so each case gets its own directory, from 101 on.
  for (const auto& c : cases) {
    const std::filesystem::path dir = proc.path() / std::to_string(++pid);
    std::filesystem::create_directories(dir);
    if (c.comm != nullptr) {
      std::ofstream(dir / "stat") << pid << " (" << c.comm << ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42 0 0\n";
    }
    // The link's target need not exist, as only its text matters.
    if (c.exe != nullptr) std::filesystem::create_symlink(c.exe, dir / "exe");
    EXPECT_EQ(can_be_vm_dir_process(proc.path().string(), pid), c.ours)
        << (c.comm ? c.comm : "-") << " " << (c.exe ? c.exe : "-");
  }
}

}  // namespace
}  // namespace kavrik
