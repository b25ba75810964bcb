/*
 * Runs the command-line parser in process, with string streams in place of the standard ones, and
 * checks its outcome, its exit status and which stream got the text. One helper builds the
 * argument vector and captures both streams; a table covers port values and usage errors, and a
 * second test covers help and version.
 */
#include "vorn_compute_server/daemon/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace d = vorn_compute_server::daemon;

namespace {

struct Result {
  d::CliOutcome outcome;
  std::string out, err;
};

Result parse(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, since the insertion may move the strings
  // that argv points into.
  args.insert(args.begin(), "/usr/bin/vorn_compute_server");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto outcome = d::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  return {outcome, out.str(), err.str()};
}

}  // namespace

TEST(CommandLine, PortValues) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint16_t> port;  // when it parses
    int exit_code;                      // 0 with a port or none; 2 for a usage error
  };
  const Case cases[] = {
      {{}, std::nullopt, 0},
      {{"--tcp-port", "7070"}, 7070, 0},
      {{"--tcp-port=7070"}, 7070, 0},
      {{"--tcp-port", "0"}, 0, 0},
      {{"--tcp-port", "65535"}, 65535, 0},
      {{"--tcp-port", "+80"}, 80, 0},
      {{"--tcp-port", "010"}, 10, 0},  // decimal, never octal
      {{"--tcp-port", "65536"}, std::nullopt, 2},
      {{"--tcp-port", "-1"}, std::nullopt, 2},
      {{"--tcp-port", "80x"}, std::nullopt, 2},
      {{"--tcp-port", "0x50"}, std::nullopt, 2},
      {{"--tcp-port="}, std::nullopt, 2},
      {{"--tcp-port"}, std::nullopt, 2},
      {{"--tcp-port", "1", "--tcp-port", "2"}, std::nullopt, 2},
      {{"--no-such-option"}, std::nullopt, 2},
      {{"positional"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = parse(c.args);
    if (c.exit_code == 0) {
      // Ends the test on failure, because the next line dereferences the outcome.
      ASSERT_TRUE(r.outcome.cli) << label << r.err;
      // With no arguments both sides are empty; port 0 is a value and must not compare equal to
      // that.
      EXPECT_EQ(r.outcome.cli->tcp_port, c.port) << label;
    } else {
      EXPECT_FALSE(r.outcome.cli) << label;
      EXPECT_EQ(r.outcome.exit_code, 2) << label;
      EXPECT_FALSE(r.err.empty()) << label;
      EXPECT_TRUE(r.out.empty()) << label;
    }
  }
}

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = parse({flag});
    EXPECT_FALSE(r.outcome.cli);
    EXPECT_EQ(r.outcome.exit_code, 0);
    EXPECT_NE(r.out.find("Vorn Compute Server - slice-based VM manager JSON-RPC daemon"), std::string::npos);
    // The space after TCP_PORT makes this fail if anything were appended to the type name.
    EXPECT_NE(r.out.find("--tcp-port TCP_PORT "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Optional TCP port to listen on (in addition to Unix socket)."), std::string::npos);
    EXPECT_TRUE(r.err.empty());
  }
  for (const char* flag : {"--version", "-V"}) {
    auto r = parse({flag});
    EXPECT_FALSE(r.outcome.cli);
    EXPECT_EQ(r.outcome.exit_code, 0);
    // The whole output is compared, so an extra line would fail.
    EXPECT_EQ(r.out, "vorn_compute_server 0.1.0\n");
  }
}
