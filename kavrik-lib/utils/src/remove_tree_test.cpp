/*
 * Checks that removing a tree deletes nested content and the symbolic links themselves but not
 * what they point to, and that a missing path or a single file is accepted as well.
 */
#include "kavrik/utils/remove_tree.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesEverythingAndFollowsNoLink) {
  vorn_test_support::TempDir dir("kavrik_rmtree");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "x";
  const fs::path vm = dir.path() / "vm";
  fs::create_directories(vm / "storage" / "overlay" / "upper" / "deep");
  std::ofstream(vm / "state.json") << "{}";
  std::ofstream(vm / "storage" / "overlay" / "upper" / "deep" / "f") << "y";
  // Both kinds of link lead out of the tree; a removal that followed either one would delete
  // "outside/keep/file", which is checked below.
  fs::create_directory_symlink(outside, vm / "link-to-dir");
  fs::create_symlink(outside / "keep" / "file", vm / "storage" / "link-to-file");

  auto r = remove_tree_one_fs(vm);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(vm));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  // The first call already removed the tree, so this one meets a path that no longer exists and
  // must still succeed.
  EXPECT_TRUE(remove_tree_one_fs(vm)) << "a missing tree is no error";

  std::ofstream(dir.path() / "plain") << "z";
  EXPECT_TRUE(remove_tree_one_fs(dir.path() / "plain"));
  EXPECT_FALSE(fs::exists(dir.path() / "plain"));
}

}  // namespace
}  // namespace kavrik
