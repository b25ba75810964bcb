/*
 * Feeds a table of environments to logging_config and compares the colour switch and the directive
 * list with each row. The variables reach it through table_env, and each failure message repeats
 * them to identify its row.
 */
#include "vorn_compute_server/daemon/logging_setup.hpp"

#include <gtest/gtest.h>

namespace d = vorn_compute_server::daemon;
namespace vlog = vorn_common::log;

TEST(LoggingConfig, ColourAndFilter) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool color;
    std::vector<std::pair<std::string, vlog::Level>> directives;
  };
  const std::vector<std::pair<std::string, vlog::Level>> info = {{"", vlog::Level::Info}};
  // Only the readable, non-empty "1" turns colour off here. An empty NO_COLOR, or the byte 0xff,
  // which is not valid UTF-8, leaves it on.
  const Case cases[] = {
      {{}, true, info},
      {{{"NO_COLOR", "1"}}, false, info},
      {{{"NO_COLOR", ""}}, true, info},
      {{{"NO_COLOR", "\xff"}}, true, info},
      {{{"VORN_COMPUTE_LOG", "debug"}}, true, {{"", vlog::Level::Debug}}},
      {{{"VORN_COMPUTE_LOG", "warn,vorn_compute_server=trace"}},
       true,
       {{"", vlog::Level::Warn}, {"vorn_compute_server", vlog::Level::Trace}}},
      // One malformed directive drops the whole value, not just itself.
      {{{"VORN_COMPUTE_LOG", "debug,a=loud"}}, true, info},
      {{{"VORN_COMPUTE_LOG", "\xff"}}, true, info},
      // Empty: no directives at all, and no fallback.
      {{{"VORN_COMPUTE_LOG", ""}}, true, {}},
  };
  for (const auto& c : cases) {
    auto cfg = d::logging_config(d::table_env(c.vars));
    std::string label;
    for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
    EXPECT_EQ(cfg.color, c.color) << label;
    std::vector<std::pair<std::string, vlog::Level>> got;
    // Directives become pairs so that one comparison covers targets, levels and order.
    for (const auto& dir : cfg.directives) got.emplace_back(dir.target, dir.level);
    EXPECT_EQ(got, c.directives) << label;
  }
}
