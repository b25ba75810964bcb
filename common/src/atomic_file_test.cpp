#include "vorn_common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
using vorn_common::make_directories;
using vorn_common::read_file;
using vorn_common::write_file_atomic;

namespace {
fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("vorn_atomic_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TEST(AtomicFile, ReplacesWholeContentAndLeavesNoTemporary) {
  auto dir = fresh_dir("replace");
  auto file = dir / "obj.pelto";
  ASSERT_TRUE(write_file_atomic(file, "a much longer first text\n"));
  ASSERT_TRUE(write_file_atomic(file, "short"));
  EXPECT_EQ(*read_file(file), "short");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

TEST(AtomicFile, ReadErrors) {
  auto dir = fresh_dir("read");
  EXPECT_EQ(read_file(dir / "absent").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir).error(), std::errc::is_a_directory);
  EXPECT_FALSE(write_file_atomic(dir / "missing_dir" / "x", "x"));
  fs::remove_all(dir);
}

TEST(AtomicFile, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  auto dir = fresh_dir("mkdir");
  ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
  ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(write_file_atomic(dir / "f", "x"));
  EXPECT_EQ(make_directories(dir / "f").error(), std::errc::not_a_directory);
  fs::remove_all(dir);
}
