#include "vorn_compute_server/cloud/guest/shell_word.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vorn_compute_server::cloud {
namespace {

namespace fs = std::filesystem;

// A POSIX shell must read each quoted text back as exactly one word, unchanged,
// and run nothing that is inside it.
TEST(ShellQuote, EveryTextIsOneUnchangedWordAndRunsNothing) {
  vorn_test_support::TempDir temp("shell_quote");
  const fs::path dir = temp.path();
  const std::string marker = (dir / "ran").string();
  const std::string cases[] = {
      "",
      "plain",
      "two words",
      "it's",
      "''",
      "a'b'c",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "x; touch " + marker,
      "-rf",
      "\"double\" \\back\\slash $HOME *",
      "line\nbreak\ttab",
      "\xC3\xBF unicode",
  };
  for (const auto& text : cases) {
    // printf writes the number of words it got, then each word between markers.
    vorn_common::process::Command c({"sh", "-c", "printf '%s|' \"$#\"; printf '<%s>' " + shell_quote(text), "sh"});
    auto out = vorn_common::process::run(c);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_TRUE(out->success()) << text;
    // The count is of the outer shell's own arguments (none); the word is checked whole.
    EXPECT_EQ(out->out, "0|<" + text + ">") << text;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ShellQuote, Form) {
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace vorn_compute_server::cloud
