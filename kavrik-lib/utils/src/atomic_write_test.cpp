#include "kavrik/utils/atomic_write.hpp"

#include <vorn_common/atomic_file.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("kavrik_atomic_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesTheTargetWithMode0600AndLeavesNoTemporary) {
  auto dir = fresh_dir("replace");
  const auto target = dir / "state.json";
  ASSERT_TRUE(vorn_common::write_file_atomic(target, "old and longer", 0644));
  auto r = write_file_atomic(target, "new");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*vorn_common::read_file(target), "new");
  EXPECT_THAT(names_in(dir), testing::ElementsAre("state.json"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

TEST(WriteFileAtomic, FailuresNameTheTemporaryAndRemoveIt) {
  auto dir = fresh_dir("fail");
  // Creation in a missing directory: the system text and the temporary path.
  auto missing = write_file_atomic(dir / "absent" / "state.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_THAT(missing.error().display(),
              testing::MatchesRegex(".* at path \"" + (dir / "absent").string() + "/\\.tmp[A-Za-z0-9]{6}\""));

  // A rename over a non-empty directory fails; the old content stays and no
  // temporary file is left.
  fs::create_directories(dir / "state.json" / "inside");
  auto rename_failed = write_file_atomic(dir / "state.json", "x");
  ASSERT_FALSE(rename_failed);
  EXPECT_THAT(names_in(dir), testing::ElementsAre("state.json"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrik
