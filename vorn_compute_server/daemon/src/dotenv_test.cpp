/*
 * Tests the .env parser, the upward file search and the loading order. Parsing runs on in-memory
 * text with a table in place of the environment, so those cases do not depend on the machine. The
 * search and load tests build directory trees in a temporary directory, and the load test changes
 * the real process environment under names with their own prefix.
 */
#include "vorn_compute_server/daemon/dotenv.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace d = vorn_compute_server::daemon;
namespace fs = std::filesystem;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// Binary mode keeps the bytes exactly as given. The stream is a temporary, so the file is flushed
// and closed before the function returns.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps an unset variable apart from one set to an empty string, and copies the value so that
// later changes to the environment cannot affect it.
std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

TEST(DotenvParse, Syntax) {
  struct Case {
    std::string text;
    Vars want;
    // Empty when the whole text must parse; otherwise the 1-based line where the failing entry
    // starts.
    std::optional<std::size_t> error_line;
  };
  // In the substitution case, ${A} and $A both give 1, $OUTSIDE gives out from the table, $UNKNOWN
  // gives nothing and so leaves two dashes together, and the final dollar sign has no name after
  // it and stays: 1-1-out--$.
  const Case cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}, std::nullopt},
      {"\xEF\xBB\xBF"
       "A=1\n",
       {{"A", "1"}},
       std::nullopt},
      {"# comment\n\n   \n  # indented comment\nA=1", {{"A", "1"}}, std::nullopt},
      {"export A=1\nexport\tB = 2 \n", {{"A", "1"}, {"B", "2"}}, std::nullopt},
      {"A=x # trailing comment\nB=x#not-a-comment\n", {{"A", "x"}, {"B", "x#not-a-comment"}}, std::nullopt},
      {"A=\nB= \n", {{"A", ""}, {"B", ""}}, std::nullopt},
      {"A='lit $HOME \\n'\n", {{"A", "lit $HOME \\n"}}, std::nullopt},
      {"A=\"tab\\there\\n\\\"q\\\" \\$x\"\n", {{"A", "tab\there\n\"q\" $x"}}, std::nullopt},
      {"A=\"line one\nline two\"\nB=3\n", {{"A", "line one\nline two"}, {"B", "3"}}, std::nullopt},
      {"A='multi\nline' # c\n", {{"A", "multi\nline"}}, std::nullopt},
      {"A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}, std::nullopt},
      {"A=a\\ b\\#c\n", {{"A", "a b#c"}}, std::nullopt},
      {"my.key_2=v\n", {{"my.key_2", "v"}}, std::nullopt},
      // Substitution from the file's own earlier lines and from the environment.
      {"A=1\nB=${A}-$A-$OUTSIDE-$UNKNOWN-$\n", {{"A", "1"}, {"B", "1-1-out--$"}}, std::nullopt},
      {"B=\"${OUTSIDE}x\"\n", {{"B", "outx"}}, std::nullopt},
      // The first bad line ends the file; earlier lines stand.
      {"A=1\nB=2\nthis line is bad\nC=3\n", {{"A", "1"}, {"B", "2"}}, 3},
      {"A=1\nB\n", {{"A", "1"}}, 2},
      {"=1\n", {}, 1},
      {"A=\"open\nB=2\n", {}, 1},
      {"A='open\n", {}, 1},
      {"A=\"bad \\q escape\"\n", {}, 1},
      {"A=\"x\" junk\n", {}, 1},
      {"A=${unterminated\n", {}, 1},
      {"A=1\nB=\xff\xfe\nC=3\n", {{"A", "1"}}, 2},
  };
  const auto env = d::table_env({{"OUTSIDE", "out"}});
  for (const auto& c : cases) {
    auto got = d::parse_dotenv(c.text, env);
    EXPECT_EQ(got.vars, c.want) << c.text;
    // Only the line is compared, so error messages can be reworded without touching the table.
    EXPECT_EQ(got.error ? std::optional<std::size_t>(got.error->line) : std::nullopt, c.error_line) << c.text;
  }
}

TEST(DotenvParse, EnvironmentValueWinsInSubstitution) {
  // A=file is not applied when A is set, so ${A} must expand to what A really is.
  auto got = d::parse_dotenv("A=file\nB=$A\n", d::table_env({{"A", "env"}}));
  // The parser still reports A=file, because leaving out names that are already set is the
  // loader's job, not the parser's.
  EXPECT_EQ(got.vars, (Vars{{"A", "file"}, {"B", "env"}}));
}

TEST(DotenvSearch, NearestRegularFileUpward) {
  vorn_test_support::TempDir t("vorn_dotenv_test");
  const auto deep = t.path() / "a" / "b" / "c";
  fs::create_directories(deep);
  EXPECT_EQ(d::find_env_file(deep), std::nullopt);  // assumes no .env above /tmp
  write(t.path() / ".env", "X=1\n");
  // The search starts three levels down, so it must pass c, b and a before it reaches the file.
  EXPECT_EQ(d::find_env_file(deep), t.path() / ".env");
  fs::create_directories(t.path() / "a" / "b" / ".env");  // a directory is passed over
  EXPECT_EQ(d::find_env_file(deep), t.path() / ".env");
  write(t.path() / "a" / ".env", "X=2\n");
  // Both files exist now, and the one in a is met first on the way up.
  EXPECT_EQ(d::find_env_file(deep), t.path() / "a" / ".env");
}

TEST(DotenvLoad, EnvironmentThenWorkingDirectoryThenHome) {
  vorn_test_support::TempDir t("vorn_dotenv_test");
  // The file is written one level above this directory, so loading it also exercises the upward
  // search.
  const auto cwd = t.path() / "work" / "sub";
  const auto home = t.path() / "home";
  fs::create_directories(cwd);
  // The fourth line has a name but no equals sign, which stops the parser there: the three
  // assignments above it apply and the one below it does not.
  write(t.path() / "work" / ".env",
        "VORN_DOTENV_T_ENV=from-cwd\nVORN_DOTENV_T_BOTH=from-cwd\nVORN_DOTENV_T_CWD=from-cwd\nbad line\n"
        "VORN_DOTENV_T_AFTER_BAD=from-cwd\n");
  write(home / ".env", "VORN_DOTENV_T_BOTH=from-home\nVORN_DOTENV_T_HOME=from-home\nVORN_DOTENV_T_NOTUTF8=from-home\n");
  ::setenv("VORN_DOTENV_T_ENV", "from-env", 1);
  ::setenv("VORN_DOTENV_T_NOTUTF8", "\xff", 1);  // set but not UTF-8: a file may replace it
  // Clears values inherited from the caller's environment, which would otherwise win over the
  // files and break the checks below.
  for (const char* n : {"VORN_DOTENV_T_BOTH", "VORN_DOTENV_T_CWD", "VORN_DOTENV_T_HOME", "VORN_DOTENV_T_AFTER_BAD"}) {
    ::unsetenv(n);
  }

  d::load_env_files(cwd, home.string());

  EXPECT_EQ(getenv_opt("VORN_DOTENV_T_ENV"), "from-env");
  // Both files assign this name; the working directory's is loaded first, so the home file finds
  // it already set.
  EXPECT_EQ(getenv_opt("VORN_DOTENV_T_BOTH"), "from-cwd");
  EXPECT_EQ(getenv_opt("VORN_DOTENV_T_CWD"), "from-cwd");
  EXPECT_EQ(getenv_opt("VORN_DOTENV_T_HOME"), "from-home");
  EXPECT_EQ(getenv_opt("VORN_DOTENV_T_AFTER_BAD"), std::nullopt);
  // The invalid byte makes the variable count as unset for the loader, so the home file's value
  // replaces it.
  EXPECT_EQ(getenv_opt("VORN_DOTENV_T_NOTUTF8"), "from-home");

  // Missing files are silent.
  d::load_env_files(t.path() / "missing", (t.path() / "nohome").string());
}
