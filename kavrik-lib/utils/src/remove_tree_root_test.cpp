/*
 * Checks, with real mounts and therefore as root, that removing a VM directory does not reach into
 * file systems mounted below it. The tree holds a tmpfs and a bind mount; the first removal must
 * fail yet clear what it can, and the second, after unmounting, must succeed.
 */
#include "kavrik/utils/remove_tree.hpp"

#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/namespaces.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// A mount left in a VM directory (another file system, or a bind mount of
// the same one) keeps its contents; everything around it goes.
TEST(RemoveTreeRoot, StopsAtMounts) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::TempDir dir("kavrik_rmtree_root");
  vorn_test_support::run_in_fresh_namespaces([&] {
    vorn_test_support::Leftovers leftovers;
    const fs::path keep = dir.path() / "keep";
    fs::create_directories(keep);
    std::ofstream(keep / "precious") << "x";
    const fs::path vm = dir.path() / "vm";
    fs::create_directories(vm / "storage" / "tmp");
    fs::create_directories(vm / "storage" / "bind");
    std::ofstream(vm / "state.json") << "{}";
    ASSERT_EQ(::mount("tmpfs", (vm / "storage" / "tmp").c_str(), "tmpfs", 0, nullptr), 0);
    std::ofstream(vm / "storage" / "tmp" / "inside") << "y";
    // The bind mount has the same device number as the tree around it, so comparing device numbers
    // alone would not reveal it.
    ASSERT_EQ(::mount(keep.c_str(), (vm / "storage" / "bind").c_str(), nullptr, MS_BIND, nullptr), 0);

    auto r = remove_tree_one_fs(vm);
    ASSERT_FALSE(r);
    // A directory that is a mount point cannot be removed, hence EBUSY.
    EXPECT_EQ(r.error().code, std::error_code(EBUSY, std::generic_category()));
    EXPECT_TRUE(fs::exists(vm / "storage" / "tmp" / "inside"));
    EXPECT_TRUE(fs::exists(keep / "precious"));
    // The failure must not keep ordinary files outside the mounts from being removed.
    EXPECT_FALSE(fs::exists(vm / "state.json"));

    ASSERT_EQ(::umount((vm / "storage" / "tmp").c_str()), 0);
    ASSERT_EQ(::umount((vm / "storage" / "bind").c_str()), 0);
    // Unmounting leaves plain empty directories, so the same call now finishes the job.
    EXPECT_TRUE(remove_tree_one_fs(vm));
    EXPECT_FALSE(fs::exists(vm));
    leftovers.expect_none();
  });
}

}  // namespace
}  // namespace kavrik
