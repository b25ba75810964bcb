/*
 * Exercises the atomic write against real temporary directories and, through an injectable file
 * system, against failures at chosen steps, then checks which kinds of path the text reader
 * accepts. Each write scenario looks at the returned error, the target's content and the directory
 * listing together, since a failed write must neither damage the old file nor leave a temporary
 * behind. Targets are seeded and read back with the vorn_common helpers where the result must not
 * depend on the function under test.
 */
#include "kavrik/utils/atomic_write.hpp"

#include <vorn_common/atomic_file.hpp>

#include <gmock/gmock.h>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// Hidden entries are listed too, so a leftover ".tmp" file shows up. Iteration order is
// unspecified, hence the sort: ElementsAre compares by position.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomic, ReplacesTheTargetWithMode0600AndLeavesNoTemporary) {
  vorn_test_support::TempDir temp("kavrik_atomic_replace");
  const fs::path& dir = temp.path();
  const auto target = dir / "state.json";
  // The seed is longer than "new" and has mode 0644, so a write in place would show up as a
  // leftover tail or an inherited mode.
  ASSERT_TRUE(vorn_common::write_file_atomic(target, "old and longer", 0644));
  auto r = write_file_atomic(target, "new");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*vorn_common::read_file(target), "new");
  EXPECT_THAT(names_in(dir), testing::ElementsAre("state.json"));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, FailuresNameTheTemporaryAndRemoveIt) {
  vorn_test_support::TempDir temp("kavrik_atomic_fail");
  const fs::path& dir = temp.path();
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
}

TEST(WriteFileAtomic, InjectedFaultsKeepTheTargetAndNameTheFailingFile) {
  using Call = vorn_common::FaultyFileSystem::Call;
  vorn_test_support::TempDir temp("kavrik_atomic_faults");
  const fs::path& dir = temp.path();
  const auto target = dir / "index.json";
  const std::string eio = std::error_code(EIO, std::generic_category()).message();
  const std::string tmp_re = "\"" + dir.string() + "/\\.tmp[A-Za-z0-9]{6}\"";
  struct Case {
    Call call;
    int error;
    // MatchesRegex must match the whole text, so the rows with `eio` alone also assert that no
    // path follows the system message, unlike open and write.
    std::string message_re;
  } cases[] = {
      {Call::open, ENOSPC, std::error_code(ENOSPC, std::generic_category()).message() + " at path " + tmp_re},
      {Call::write, EIO, eio + " at path " + tmp_re},
      {Call::fsync, EIO, eio},
      {Call::close, EIO, eio},
      {Call::rename, EIO, eio},
  };
  for (const auto& c : cases) {
    // Goes through the default file system, so each round starts from known content and uses up
    // none of the injected faults.
    ASSERT_TRUE(write_file_atomic(target, "before"));
    // A new instance for each case, so call number 1 is the first of its kind in this write.
    vorn_common::FaultyFileSystem faulty;
    faulty.fail_at(c.call, 1, c.error);
    auto r = write_file_atomic(target, "after", faulty);
    ASSERT_FALSE(r) << static_cast<int>(c.call);
    EXPECT_EQ(r.error().code.value(), c.error);
    EXPECT_THAT(r.error().display(), testing::MatchesRegex(c.message_re)) << static_cast<int>(c.call);
    EXPECT_EQ(*vorn_common::read_file(target), "before");
    EXPECT_THAT(names_in(dir), testing::ElementsAre("index.json"));
  }
  // A short write is continued; a failed directory sync is reported after
  // the rename, with the new content in place.
  vorn_common::FaultyFileSystem faulty;
  faulty.short_write_at(1);
  ASSERT_TRUE(write_file_atomic(target, "a longer text", faulty));
  EXPECT_EQ(*vorn_common::read_file(target), "a longer text");
  faulty.reset();
  faulty.fail_at(Call::sync_directory, 1, EIO);
  // A failed result therefore doesn't prove that the old content is still there: here the rename
  // has already happened.
  EXPECT_FALSE(write_file_atomic(target, "synced?", faulty));
  EXPECT_EQ(*vorn_common::read_file(target), "synced?");
  EXPECT_THAT(names_in(dir), testing::ElementsAre("index.json"));
}

// Only a regular file is read, and whatever else stands at its path is
// refused at once: a FIFO without a writer never holds the reader.
TEST(ReadTextFile, OnlyARegularFileIsRead) {
  vorn_test_support::TempDir temp("kavrik_read_text");
  const fs::path& dir = temp.path();
  ASSERT_TRUE(vorn_common::write_file_atomic(dir / "regular", "{}", 0600));
  fs::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "regular", dir / "link");
  struct Case {
    std::string name;
    int code;  // 0: read
  };
  // The link points at the readable "regular" file and is still refused with ELOOP, so it is the
  // path itself that is judged, not what it leads to.
  const std::vector<Case> cases = {
      {"regular", 0}, {"directory", EISDIR}, {"fifo", EINVAL}, {"link", ELOOP}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    auto text = read_text_file(dir / c.name);
    if (c.code == 0) {
      ASSERT_TRUE(text) << c.name << ": " << text.error().display();
      EXPECT_EQ(*text, "{}");
      continue;
    }
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().code.value(), c.code) << c.name << ": " << text.error().display();
  }
  EXPECT_EQ(read_text_file(dir / "fifo").error().display(), "not a regular file: " + (dir / "fifo").string());
}

}  // namespace
}  // namespace kavrik
