/*
 * Tests the proc readers against small trees built in temporary directories, and the command line
 * and executable readers also against the running test process. `put` writes one file of such a
 * tree and `stat_line` builds a full stat line around a given name and start time.
 */
#include "vorn_common/procfs.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace vorn_common::procfs {
namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns.
void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// 22 fields: pid (comm) state ppid, 17 more, then starttime.
std::string stat_line(std::string_view comm, std::string_view start) {
  // After the state and parent id come 17 words, then `start` as field 22. The words behind it
  // show that read_stat picks that position and not the last word.
  return "7 (" + std::string(comm) + ") S 3 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " + std::string(start) +
         " 100 1 18446744073709551615\n";
}

// "4x" and "self" are not numbers, "1234567890" has ten digits, one too many, and "007" comes back
// as 7.
TEST(Procfs, ListsOnlyNumericEntriesOfTheRoot) {
  vorn_test_support::TempDir root("vorn_procfs_list");
  for (const char* name : {"1", "42", "self", "4x", "007", "1234567890"}) fs::create_directories(root.path() / name);
  auto pids = list_pids(root.path().string());
  // Directory order is unspecified, so the ids are sorted before comparing.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{1, 7, 42}));
  EXPECT_TRUE(list_pids((root.path() / "missing").string()).empty());
}

TEST(Procfs, ReadsStatAroundAnyCommandName) {
  struct Case {
    std::string stat;
    std::optional<ProcessStat> want;
  };
  // The third line stops after the parent id and still parses, with an empty start time. The last
  // two fail because a parenthesis is missing or the ')' comes before the '('.
  const Case cases[] = {
      {stat_line("sleep", "123"), ProcessStat{"sleep", "S", 3, "123"}},
      {stat_line("a) (b c", "9000"), ProcessStat{"a) (b c", "S", 3, "9000"}},
      {"7 (short) Z 1\n", ProcessStat{"short", "Z", 1, ""}},
      {"7 no name S 1\n", std::nullopt},
      {"7 )x( S 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    vorn_test_support::TempDir root("vorn_procfs_stat");
    put(root.path() / "7" / "stat", c.stat);
    const auto got = read_stat(7, root.path().string());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.stat;
    if (!got) continue;
    EXPECT_EQ(got->comm, c.want->comm) << c.stat;
    EXPECT_EQ(got->state, c.want->state) << c.stat;
    EXPECT_EQ(got->ppid, c.want->ppid) << c.stat;
    EXPECT_EQ(got->start_time, c.want->start_time) << c.stat;
  }
  vorn_test_support::TempDir empty("vorn_procfs_none");
  EXPECT_FALSE(read_stat(7, empty.path().string()));
}

TEST(Procfs, SplitsTheCommandLineAtNulBytes) {
  using namespace std::string_view_literals;
  vorn_test_support::TempDir root("vorn_procfs_cmdline");
  // The sv suffix keeps the embedded NUL bytes, at the first of which a plain literal would end.
  // Two NULs in a row make an empty argument, the final one adds none, and 0xff becomes U+FFFD.
  put(root.path() / "5" / "cmdline", "/bin/sh\0-c\0\0bad\xff\0"sv);
  put(root.path() / "6" / "cmdline", "");
  EXPECT_EQ(read_command_line(root.path().string(), 5),
            (std::vector<std::string>{"/bin/sh", "-c", "", "bad\xEF\xBF\xBD"}));
  // Process 6 has an empty file and gives an empty list; 8 has no file, and 0 is refused before
  // any read.
  EXPECT_EQ(read_command_line(root.path().string(), 6), std::vector<std::string>{});
  EXPECT_FALSE(read_command_line(root.path().string(), 8));
  EXPECT_FALSE(read_command_line(root.path().string(), 0));

  // The real table holds this process.
  const auto self = read_command_line("/proc", static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->empty());
}

TEST(Procfs, ReadsTheExecutableLinkWithoutFollowingIt) {
  vorn_test_support::TempDir root("vorn_procfs_exe");
  fs::create_directories(root.path() / "5");
  // The target need not exist: the link's text is returned as it stands, including the "
  // (deleted)" that Linux appends once the binary is unlinked.
  fs::create_symlink("/usr/bin/cloud-hypervisor (deleted)", root.path() / "5" / "exe");
  EXPECT_EQ(read_executable(5, root.path().string()), "/usr/bin/cloud-hypervisor (deleted)");
  EXPECT_FALSE(read_executable(6, root.path().string()));

  const auto self = read_executable(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(fs::path(*self), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace vorn_common::procfs
