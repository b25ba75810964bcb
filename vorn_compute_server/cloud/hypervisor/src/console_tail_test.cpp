#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;

// A link in the console's place is never followed: the host file it names
// is not answered.
TEST(ConsoleTail, ALinkInTheConsolesPlaceIsRefused) {
  vorn_test_support::TempDir dir("console_link");
  std::ofstream(dir.path() / "host-secret") << "host secret\n";
  fs::create_symlink(dir.path() / "host-secret", dir.path() / "console.log");
  auto got = cloud::read_console_tail(dir.path() / "console.log", 1024);
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().display(), "IO error: Too many levels of symbolic links");
}

// Bytes that grow once escaped (NUL: six bytes each, ill-formed UTF-8: three)
// are cut so that the answer as sent stays within the cap, from a line start
// where one fits and from a character otherwise.
TEST(ConsoleTail, TheAnswerFitsTheCapOnceEscaped) {
  vorn_test_support::TempDir dir("console_escaped");
  const fs::path file = dir.path() / "console.log";
  struct Case {
    const char* name;
    std::string content;
    std::size_t left_out;
    std::string tail;
  };
  constexpr std::size_t kCap = 1024;
  const std::string nuls(kCap / 6, '\0');
  std::string replaced;
  for (std::size_t i = 0; i < kCap / 3; ++i) replaced += "\xEF\xBF\xBD";
  const Case cases[] = {
      {"NUL bytes only", std::string(4 * kCap, '\0'), 4 * kCap - kCap / 6, nuls},
      {"NUL bytes under the cap", std::string(kCap / 2, '\0'), kCap / 2 - kCap / 6, nuls},
      {"bytes that are not UTF-8", std::string(kCap, '\xff'), kCap - kCap / 3, replaced},
      {"a NUL line, then a short one", std::string(kCap / 2, '\0') + "\nlast\n", kCap / 2 + 1, "last\n"},
      {"quotation marks", std::string(kCap, '"'), kCap / 2, std::string(kCap / 2, '"')},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto got = cloud::read_console_tail(file, kCap);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, "[... " + std::to_string(c.left_out) + " bytes of earlier console output left out ...]\n" + c.tail)
        << c.name;
    EXPECT_LE(cloud::json_escaped_size(c.tail), kCap) << c.name;
  }
}

}  // namespace
