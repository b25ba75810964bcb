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

}  // namespace
}  // namespace vorn_compute_server::cloud
