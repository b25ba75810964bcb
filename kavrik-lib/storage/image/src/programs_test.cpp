/*
 * Checks the program lookup against a directory tree made afresh for each test, with home and
 * working directory pointed into it through HostPaths so that the host's own do not decide the
 * results. The last test is different: it changes the process environment and reads the host's
 * user database.
 */
#include "kavrik/storage/programs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // tree.
    dir_ = fs::path(::testing::TempDir()) / ("kavrik-programs-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    host_.home = (dir_ / "home").string();
    // Only named here; the directory comes into being when a test puts a file under "cwd/".
    host_.working_dir = dir_ / "cwd";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes the parents, writes a small script and then sets the mode by chmod, since the mode a
  // stream creates a file with depends on the umask and has no execute bit.
  fs::path file(const fs::path& rel, mode_t mode) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }

  fs::path dir_;
  HostPaths host_;
};

TEST_F(Programs, IsExecutableFile) {
  EXPECT_EQ(is_executable_file(file("x", 0755)), dir_ / "x");
  // Execute permission for the owner alone is enough, as the test process owns the file.
  EXPECT_EQ(is_executable_file(file("u", 0100)), dir_ / "u");
  EXPECT_EQ(is_executable_file(file("plain", 0644)), std::nullopt);
  fs::create_directories(dir_ / "d");
  ::chmod((dir_ / "d").c_str(), 0755);
  EXPECT_EQ(is_executable_file(dir_ / "d"), std::nullopt);
  EXPECT_EQ(is_executable_file(dir_ / "missing"), std::nullopt);
  fs::create_symlink(dir_ / "x", dir_ / "link");
  // The link is followed for the test, but the path returned is the link's own.
  EXPECT_EQ(is_executable_file(dir_ / "link"), dir_ / "link");
  // The length of 3 keeps the NUL and the "y" in the string; without it the literal would end at
  // "x".
  EXPECT_EQ(is_executable_file(fs::path(std::string("x\0y", 3))), std::nullopt);
}

TEST_F(Programs, ExpandHomePath) {
  const std::string home = *host_.home;
  EXPECT_EQ(expand_home_path("~/bin", host_), fs::path(home) / "bin");
  EXPECT_EQ(expand_home_path("~", host_), fs::path(home));
  EXPECT_EQ(expand_home_path("~user/bin", host_), fs::path("~user/bin"));
  EXPECT_EQ(expand_home_path("/usr/~/bin", host_), fs::path("/usr/~/bin"));
  HostPaths no_home = host_;
  // Empty rather than reset: a reset value would bring in HOME from the environment.
  no_home.home = "";
  EXPECT_EQ(expand_home_path("~/bin", no_home), fs::path("~/bin"));
}

TEST_F(Programs, FindInPathTable) {
  file("home/bin/tool", 0755);
  file("usr/bin/tool", 0755);
  file("usr/bin/notexec", 0644);
  file("cwd/bin/local", 0755);
  file("cwd/bin/local-noexec", 0644);
  file("cwd/here", 0755);
  const fs::path fallback = file("fallback/tool", 0644);  // fallbacks need no execute bit
  fs::create_directories(dir_ / "plain-dir" / "tool");    // a directory is no program
  const std::string usr = (dir_ / "usr/bin").string();
  const std::string plain = (dir_ / "plain-dir").string();

  // One lookup: `search` becomes the search path, `want` is the exact path expected, and `what`
  // labels a failure.
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> search;
    std::vector<fs::path> fallbacks;
    std::optional<fs::path> want;
  };
  // In "path names skip the search path", the entry "~" joined with "bin/tool" would give the
  // executable home/bin/tool. Getting the fallback instead shows that the entry was not tried, and
  // cwd/bin/tool does not exist.
  const Case cases[] = {
      {"home entry first", "tool", "~/bin:" + usr, {fallback}, dir_ / "home/bin/tool"},
      {"a directory is skipped", "tool", plain + ":" + usr, {}, dir_ / "usr/bin/tool"},
      {"not executable falls back", "notexec", usr, {fallback}, fallback},
      {"nothing at all", "nothing", usr, {dir_ / "nope"}, std::nullopt},
      {"relative path from the working directory", "./bin/local", usr, {}, dir_ / "cwd/bin/local"},
      {"path names skip the search path", "bin/tool", "~", {fallback}, fallback},
      {"non-executable path falls back", "./bin/local-noexec", usr, {fallback}, fallback},
      {"absolute path", (dir_ / "usr/bin/tool").string(), "", {}, dir_ / "usr/bin/tool"},
      {"empty entry is the working directory", "here", ":" + usr, {}, dir_ / "cwd/here"},
  };
  for (const auto& c : cases) {
    HostPaths h = host_;
    // Each case sets a search path, even if an empty one, so PATH is not read.
    h.search_path = c.search;
    EXPECT_EQ(find_in_path(c.name, c.fallbacks, h), c.want) << c.what;
  }
}

// Both variables are cleared first, because the tests may themselves run under sudo or doas. The
// root step expects the user database to give /root as root's home.
TEST_F(Programs, InvokingUserHome) {
  ::unsetenv("SUDO_USER");
  ::unsetenv("DOAS_USER");
  EXPECT_EQ(invoking_user_home(host_), fs::path(*host_.home));
  // An unknown invoking user without a /home directory leaves the current user's home.
  ::setenv("SUDO_USER", "no-such-user-kavrik-test", 1);
  EXPECT_EQ(invoking_user_home(host_), fs::path(*host_.home));
  ::setenv("SUDO_USER", "root", 1);
  EXPECT_EQ(invoking_user_home(host_), fs::path("/root"));
  ::unsetenv("SUDO_USER");
}

}  // namespace
}  // namespace kavrik
