#include "vorn_compute_server/cloud/service/log_lines.hpp"

#include <gtest/gtest.h>

namespace vorn_compute_server::cloud {
namespace {

std::vector<std::string> numbered(std::size_t n) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::to_string(i));
  return v;
}

TEST(VmLogCap, KeepsTheNewestFiveHundred) {
  struct Case {
    std::size_t before;
    std::size_t after;
    const char* oldest_after;
  } cases[] = {{0, 1, "new"}, {499, 500, "0"}, {500, 500, "1"}, {600, 500, "101"}};
  for (const auto& c : cases) {
    auto logs = numbered(c.before);
    append_log_line(logs, "new");
    EXPECT_EQ(logs.size(), c.after) << c.before;
    EXPECT_EQ(logs.front(), c.oldest_after) << c.before;
    EXPECT_EQ(logs.back(), "new");
  }
}

TEST(VmLogSection, SeparatorOnlyAfterEarlierLines) {
  std::vector<std::string> logs;
  append_log_section(logs, "Deploying");
  EXPECT_EQ(logs, (std::vector<std::string>{"Deploying"}));
  append_log_section(logs, "Starting");
  EXPECT_EQ(logs, (std::vector<std::string>{"Deploying", "---", "Starting"}));

  auto full = numbered(500);
  append_log_section(full, "Stopping");
  EXPECT_EQ(full.size(), 502u);  // not capped here ...
  append_log_line(full, "next");
  EXPECT_EQ(full.size(), 500u);  // ... but by the next ordinary line
}

// Whichever step writes an entry: line ends, terminal controls, C1 controls,
// NUL and ill-formed UTF-8 are shown, never kept; the daemon's own lines and
// text shown before come back as they were.
TEST(VmLogEntry, HoldsNoControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"Health: Ping fd00::7: OK | Exec (vsock): OK", "Health: Ping fd00::7: OK | Exec (vsock): OK"},
      {"Ovalnet IP not available yet \u2014 soon", "Ovalnet IP not available yet \u2014 soon"},
      {"a\tb\r\n2030-01-01T00:00:00.000000Z ERROR x", "a\\tb\\r\\n2030-01-01T00:00:00.000000Z ERROR x"},
      {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
      {"\xc2\x9b"
       "31m",
       "\\u{9b}31m"},
      {"bad \xff", "bad \\xff"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\\x1b[31m shown before", "\\x1b[31m shown before"},
  };
  for (const auto& [line, entry] : cases) {
    EXPECT_EQ(vm_log_entry(line), entry) << line;
    EXPECT_EQ(vm_log_entry(entry), entry) << entry;  // never shown twice
    std::vector<std::string> logs;
    append_log_section(logs, line);
    append_log_line(logs, line);
    EXPECT_EQ(logs, (std::vector<std::string>{entry, entry}));
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
