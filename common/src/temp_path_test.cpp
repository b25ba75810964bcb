/*
 * Exercises TempPath on the real file system: unique creation under a parent with private modes,
 * and the ways ownership ends, by move, release, explicit removal or leaving scope. Further tests
 * cover the descriptor passed back on request, the error for a missing parent, and how TMPDIR
 * steers temp_directory(). The entry counts rely on the parent starting empty. The TMPDIR test
 * changes process-wide state, so it restores the variable at its end.
 */
#include "vorn_common/temp_path.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace vorn_common {
namespace {

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TempPath, MakesAFreshPathAndRemovesItUnlessReleased) {
  struct Case {
    bool dir;
    mode_t mode;
  };
  for (const Case c : {Case{true, 0700}, Case{false, 0600}}) {
    SCOPED_TRACE(c.dir ? "dir" : "file");
    vorn_test_support::TempDir parent("vorn_temp_path");
    const auto make = [&] {
      return c.dir ? TempPath::make_dir(parent.path(), ".tmp") : TempPath::make_file(parent.path(), ".save-");
    };
    fs::path made;
    {
      auto first = make();
      auto second = make();
      ASSERT_TRUE(first && second);
      made = first->path();
      EXPECT_NE(made, second->path());
      EXPECT_EQ(made.parent_path(), parent.path());
      const std::string name = made.filename().string();
      // The name is the prefix plus six generated characters: 4 + 6 = 10 for ".tmp", 6 + 6 = 12
      // for ".save-".
      EXPECT_EQ(name.size(), (c.dir ? 4u : 6u) + 6u) << name;
      struct stat st {};
      ASSERT_EQ(::lstat(made.c_str(), &st), 0);
      EXPECT_EQ(S_ISDIR(st.st_mode), c.dir);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
      // A directory with something in it can't go with a plain rmdir, so the removal checked below
      // has to take the contents along.
      if (c.dir) std::ofstream(made / "inner") << "x";
      // Moving hands the path over; the moved-from object removes nothing.
      TempPath moved = std::move(*first);
      EXPECT_TRUE(first->path().empty());
      EXPECT_EQ(moved.path(), made);
      // Overwriting the moved-from object with an empty one must leave the path alone, as `moved`
      // owns it now.
      first = TempPath();
      EXPECT_TRUE(fs::exists(made));
      // Assigning over an owner removes what it held.
      moved = std::move(*second);
      EXPECT_FALSE(fs::exists(made));
      // The one entry left is the second path, now held by `moved`; the end of the scope brings
      // the count to zero.
      EXPECT_EQ(entries(parent.path()), 1u);
    }
    EXPECT_EQ(entries(parent.path()), 0u);

    {
      auto kept = make();
      ASSERT_TRUE(kept);
      made = kept->release();
      EXPECT_TRUE(kept->path().empty());
    }
    EXPECT_TRUE(fs::exists(made));

    auto removed = make();
    ASSERT_TRUE(removed);
    made = removed->path();
    EXPECT_TRUE(removed->remove());
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(removed->path().empty());
  }
}

TEST(TempPath, HandsOverTheOpenFileWhenAsked) {
  vorn_test_support::TempDir parent("vorn_temp_path_fd");
  UniqueFd fd;
  auto made = TempPath::make_file(parent.path(), "k-", &fd);
  ASSERT_TRUE(made);
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
  // Reading by path what was written through the descriptor shows that both reach one file.
  // ::write has no user-space buffer, so nothing needs a flush first.
  std::ifstream in(made->path());
  std::string text;
  in >> text;
  EXPECT_EQ(text, "abc");
}

TEST(TempPath, ReportsTheSystemErrorOfAMissingParent) {
  vorn_test_support::TempDir parent("vorn_temp_path_err");
  for (const bool dir : {true, false}) {
    auto made =
        dir ? TempPath::make_dir(parent.path() / "missing", "x") : TempPath::make_file(parent.path() / "missing", "x");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), std::errc::no_such_file_or_directory);
  }
}

TEST(TempPath, TempDirectoryFollowsTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied, since setenv and unsetenv may invalidate what getenv returned; from here on `old` only
  // tells set from unset.
  const std::string saved = old != nullptr ? old : "";
  struct Case {
    const char* value;
    fs::path want;
  };
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/scratch", "/var/scratch"},
      {"rel", fs::current_path() / "rel"},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", c.value, 1);
    }
    EXPECT_EQ(temp_directory(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace vorn_common
