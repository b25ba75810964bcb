/*
 * Exercises atomic replacement, reading, directory creation and leftover removal on real files in
 * temporary directories. Failures that a disk rarely produces come from FaultyFileSystem, which is
 * told which call of a kind should fail or be cut short and also counts the calls. After such a
 * fault the tests look at both the target's content and the directory's listing, since a wrong
 * result in either breaks the promise of an atomic write.
 */
#include "vorn_common/atomic_file.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;
using vorn_common::make_directories;
using vorn_common::read_file;
using vorn_common::write_file_atomic;

// The second text is shorter than the first, so writing in place without truncation would leave a
// tail of the old text. The single directory entry shows that both temporaries were renamed away.
TEST(AtomicFile, ReplacesWholeContentAndLeavesNoTemporary) {
  vorn_test_support::TempDir temp("vorn_atomic_replace");
  const fs::path& dir = temp.path();
  auto file = dir / "obj.pelto";
  ASSERT_TRUE(write_file_atomic(file, "a much longer first text\n"));
  ASSERT_TRUE(write_file_atomic(file, "short"));
  EXPECT_EQ(*read_file(file), "short");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No mode is passed, so this pins the default: readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, ReadErrors) {
  vorn_test_support::TempDir temp("vorn_atomic_read");
  const fs::path& dir = temp.path();
  EXPECT_EQ(read_file(dir / "absent").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir).error(), std::errc::is_a_directory);
  // The write does not create parents; opening the temporary inside the absent directory already
  // fails.
  EXPECT_FALSE(write_file_atomic(dir / "missing_dir" / "x", "x"));
}

TEST(AtomicFile, CreateDirectoriesMakesParentsAndAcceptsExisting) {
  vorn_test_support::TempDir temp("vorn_atomic_mkdir");
  const fs::path& dir = temp.path();
  ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
  // The repeat finds the whole path present and must succeed without creating anything.
  ASSERT_TRUE(make_directories(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  ASSERT_TRUE(write_file_atomic(dir / "f", "x"));
  EXPECT_EQ(make_directories(dir / "f").error(), std::errc::not_a_directory);
}

namespace {
using Call = vorn_common::FaultyFileSystem::Call;

// Sorted because directory iteration has no defined order and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

// Walks the write's steps up to and including the rename, failing one in each case. The injected
// error must come back unchanged, with the old text intact and no second name in the directory.
TEST(AtomicFile, AFailedStepKeepsTheOldContentAndNoTemporary) {
  struct Case {
    const char* what;
    Call call;
    // Counted from 1 among the calls of the same kind.
    std::uint64_t nth;
    int error;
    bool short_first = false;  // the first write is a short one
  };
  const Case cases[] = {
      {"create", Call::open, 1, ENOSPC},
      {"first write", Call::write, 1, EIO},
      {"write after a short one", Call::write, 2, ENOSPC, true},
      {"fsync", Call::fsync, 1, EIO},
      {"close", Call::close, 1, EIO},
      {"rename", Call::rename, 1, EIO},
  };
  vorn_test_support::TempDir temp("vorn_atomic_faults");
  const fs::path& dir = temp.path();
  const auto file = dir / "obj.pelto";
  const std::string old_text = "the previous content\n";
  const std::string new_text(100000, 'n');
  for (const auto& c : cases) {
    // Uses the real file system, so each case starts from the old text whatever the previous one
    // did.
    ASSERT_TRUE(write_file_atomic(file, old_text));
    // A fresh object for each case keeps call counts and planned faults from carrying over.
    vorn_common::FaultyFileSystem faulty;
    if (c.short_first) faulty.short_write_at(1);
    faulty.fail_at(c.call, c.nth, c.error);
    auto r = write_file_atomic(file, new_text, 0600, faulty);
    ASSERT_FALSE(r) << c.what;
    // Compares the exact code and category, so an error replaced during cleanup would show up.
    EXPECT_EQ(r.error(), std::error_code(c.error, std::generic_category())) << c.what;
    EXPECT_EQ(*read_file(file), old_text) << c.what;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"obj.pelto"}) << c.what;
  }
}

TEST(AtomicFile, ShortWritesAreContinuedAndDirectorySyncFailuresReported) {
  vorn_test_support::TempDir temp("vorn_atomic_short");
  const fs::path& dir = temp.path();
  const auto file = dir / "state";
  const std::string text(70001, 'x');
  vorn_common::FaultyFileSystem faulty;
  faulty.short_write_at(1);
  faulty.short_write_at(2);
  ASSERT_TRUE(write_file_atomic(file, text, 0600, faulty));
  EXPECT_EQ(*read_file(file), text);
  // Two writes are cut short and the third takes the remainder, so the count shows that each call
  // resumed where the last one stopped.
  EXPECT_EQ(faulty.calls(Call::write), 3u);
  EXPECT_EQ(faulty.calls(Call::sync_directory), 1u);

  // The rename is done, so the new content stays; only its durability failed.
  faulty.reset();
  faulty.fail_at(Call::sync_directory, 1, EIO);
  auto r = write_file_atomic(file, "after", 0600, faulty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::io_error);
  EXPECT_EQ(*read_file(file), "after");
  // A directory that cannot be synced at all is no failure of the write.
  faulty.reset();
  // EINVAL is one of the errors sync_unsupported accepts, unlike the EIO above.
  faulty.fail_at(Call::sync_directory, 1, EINVAL);
  EXPECT_TRUE(write_file_atomic(file, "unsyncable", 0600, faulty));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"state"});

  faulty.reset();
  faulty.fail_at(Call::read, 1, EIO);
  EXPECT_EQ(read_file(file, faulty).error(), std::errc::io_error);
  // The read fails after a successful open, so the equal counts show that the error path also
  // closes its descriptor.
  EXPECT_EQ(faulty.calls(Call::close), faulty.calls(Call::open)) << "every descriptor closed through the seam";
}

TEST(AtomicFile, RemovesOnlyTemporariesOfItsOwnNaming) {
  vorn_test_support::TempDir temp("vorn_atomic_leftovers");
  const fs::path& dir = temp.path();
  // Each has a target name, 12 characters from the lower-case alphabet and ".tmp"; the middle one
  // has the shortest possible target, a single character.
  const char* ours[] = {".obj.pelto.0123456789az.tmp", ".0.abcdefghijkl.tmp", ".config.zzzzzzzzzzzz.tmp"};
  const char* others[] = {"obj.pelto",
                          ".obj.pelto.0123456789a.tmp",    // 11 random characters
                          ".obj.pelto.0123456789abc.tmp",  // 13
                          ".obj.pelto.0123456789AZ.tmp",   // not our alphabet
                          "obj.pelto.0123456789az.tmp",    // no leading dot
                          "..0123456789az.tmp",            // no target name
                          ".obj.pelto.0123456789az.tmp.x",
                          ".obj.pelto-0123456789az.tmp"};
  for (const char* name : ours) ASSERT_TRUE(write_file_atomic(dir / name, "x"));
  for (const char* name : others) ASSERT_TRUE(write_file_atomic(dir / name, "x"));
  // This name matches the pattern but belongs to a directory, which must survive.
  fs::create_directories(dir / ".sub.0123456789az.tmp");
  fs::create_directories(dir / "below");
  ASSERT_TRUE(write_file_atomic(dir / "below" / ".x.0123456789az.tmp", "x"));

  auto removed = vorn_common::remove_atomic_temporaries(dir);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, std::size(ours));
  std::vector<std::string> expected(std::begin(others), std::end(others));
  expected.push_back(".sub.0123456789az.tmp");
  expected.push_back("below");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_TRUE(fs::exists(dir / "below" / ".x.0123456789az.tmp")) << "only the directory itself is cleared";
  // A missing directory is a success with nothing removed, not an error.
  EXPECT_EQ(vorn_common::remove_atomic_temporaries(dir / "absent"), 0u);

  // The short naming: ".tmp" and 6 of [A-Za-z0-9], nothing else.
  for (const char* name : {".tmpAb3dE9", ".tmpAb3dE", ".tmpAb3dE9x", ".tmpAb-dE9"}) {
    ASSERT_TRUE(write_file_atomic(dir / "below" / name, "x"));
  }
  auto short_removed = vorn_common::remove_atomic_temporaries(dir / "below", vorn_common::TempName::Short);
  ASSERT_TRUE(short_removed);
  EXPECT_EQ(*short_removed, 1u);
  // The hidden-style leftover also stays, because a sweep for one naming must not touch the
  // other's files.
  EXPECT_EQ(names_in(dir / "below"),
            (std::vector<std::string>{".tmpAb-dE9", ".tmpAb3dE", ".tmpAb3dE9x", ".x.0123456789az.tmp"}));

  // The writer's own temporary names pass the check.
  std::string seen;
  // Passes each call on to the real file system and notes the file name given to open. The write
  // opens nothing but its temporary, so that name is what remains in `seen`.
  struct Spy final : vorn_common::FileSystem {
    vorn_common::FileSystem& inner = vorn_common::real_file_system();
    // A local class cannot use the enclosing function's variables, so the string is reached
    // through a pointer set before the write.
    std::string* seen = nullptr;
    int open(const char* p, int f, mode_t m) override {
      *seen = fs::path(p).filename();
      return inner.open(p, f, m);
    }
    ssize_t read(int fd, void* b, std::size_t n) override { return inner.read(fd, b, n); }
    ssize_t write(int fd, const void* d, std::size_t n) override { return inner.write(fd, d, n); }
    int fsync(int fd) override { return inner.fsync(fd); }
    int close(int fd) override { return inner.close(fd); }
    int rename(const char* a, const char* b) override { return inner.rename(a, b); }
    int sync_directory(const char* p) override { return inner.sync_directory(p); }
    int unlink(const char* p) override { return inner.unlink(p); }
  } spy;
  spy.seen = &seen;
  ASSERT_TRUE(write_file_atomic(dir / "obj.pelto", "y", 0600, spy));
  // Ties the name builder to the recogniser: if one changed without the other, real leftovers
  // would no longer be found, even though the handwritten names above still passed.
  EXPECT_TRUE(vorn_common::is_atomic_temporary_name(seen)) << seen;
}
