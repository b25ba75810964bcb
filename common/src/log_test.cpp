#include "vorn_common/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vlog = vorn_common::log;

TEST(Log, DirectiveParsing) {
  EXPECT_EQ(vlog::parse_directives("")->size(), 0u);
  auto d = vlog::parse_directives("warn,vorn_compute_server::heartbeat_sender=debug");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[1].target, "vorn_compute_server::heartbeat_sender");
  EXPECT_EQ((*d)[1].level, vlog::Level::Debug);
  EXPECT_FALSE(vlog::parse_directives("info,a=loud"));
  EXPECT_FALSE(vlog::parse_directives("a b=info"));
}

TEST(Log, MostSpecificDirectiveDecides) {
  vlog::init(*vlog::parse_directives("warn,wexo::rpc=debug"), false);
  EXPECT_TRUE(vlog::enabled("wexo::rpc", vlog::Level::Debug));
  EXPECT_TRUE(vlog::enabled("wexo::rpc::unix_server", vlog::Level::Debug));
  EXPECT_FALSE(vlog::enabled("wexo::rpcx", vlog::Level::Info));
  EXPECT_FALSE(vlog::enabled("other", vlog::Level::Info));
  EXPECT_TRUE(vlog::enabled("other", vlog::Level::Warn));
  vlog::init({}, false);
  EXPECT_FALSE(vlog::enabled("other", vlog::Level::Error));
  vlog::init(*vlog::parse_directives("info"), false);
}

TEST(Log, LineFormat) {
  auto line = vlog::format_line("vorn_compute_server", vlog::Level::Warn, "hello", false);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN vorn_compute_server: hello)")))
      << line;
}

TEST(Log, CaptureSeesFilteredLines) {
  std::vector<std::string> seen;
  vlog::init(*vlog::parse_directives("info"), false);
  vlog::set_capture([&](vlog::Level, std::string_view target, std::string_view msg) {
    seen.push_back(std::string(target) + ": " + std::string(msg));
  });
  vlog::info("t", "a {}", 1);
  vlog::debug("t", "hidden");
  vlog::set_capture({});
  EXPECT_EQ(seen, std::vector<std::string>{"t: a 1"});
}
