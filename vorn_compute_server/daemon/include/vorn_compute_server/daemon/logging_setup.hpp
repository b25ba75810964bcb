// Installs the process-wide log output (vorn_common/log.hpp) at start-up.
//
// Colour: on unless NO_COLOR counts as set and is not empty.
// Filter: the directives in VORN_COMPUTE_LOG (for example
// "warn,vorn_compute_server=debug"):
//   absent or not UTF-8        -> the fallback "info";
//   any directive malformed    -> the whole value is dropped for "info";
//   the empty text             -> no directives at all (nothing is written);
//   otherwise                  -> exactly the directives given.
// Lines that libraries write through spdlog's default logger are routed into
// the same output under the same filter, with the logger's name as target.
//
// Thread-safety: call once on the main thread before other threads log.
#pragma once

#include "vorn_common/log.hpp"
#include "vorn_compute_server/daemon/env.hpp"

#include <string_view>
#include <vector>

namespace vorn_compute_server::daemon {

inline constexpr std::string_view kLogFilterVar = "VORN_COMPUTE_LOG";

struct LoggingConfig {
  std::vector<vorn_common::log::Directive> directives;
  bool color = true;
};

[[nodiscard]] LoggingConfig logging_config(const EnvLookup& env);

// Reads the configuration from the process environment and installs it.
void install_logging();

}  // namespace vorn_compute_server::daemon
