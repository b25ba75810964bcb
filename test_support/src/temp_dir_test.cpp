/*
 * Checks the naming, uniqueness and recursive removal of temporary directories.
 */
#include "vorn_test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

TEST(TempDir, IsAFreshDirectoryRemovedWithItsContents) {
  fs::path kept;
  {
    vorn_test_support::TempDir a("temp_dir_test");
    vorn_test_support::TempDir b("temp_dir_test");
    // A copy of the path, needed after the object is gone.
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), "/tmp");
    EXPECT_EQ(a.path().filename().string().rfind("temp_dir_test.", 0), 0u) << a.path();
    // Nested content makes sure that removal is recursive; a plain rmdir would fail here.
    fs::create_directories(a.path() / "x" / "y");
    std::ofstream(a.path() / "x" / "y" / "f") << "data";
  }
  EXPECT_FALSE(fs::exists(kept));
}
