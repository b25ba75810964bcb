/*
 * Sets up the daemon's logging from the environment and routes spdlog records into the same
 * output. logging_config turns variables into directives and a colour choice, and install_logging
 * applies them to vorn_common::log before it makes a logger with a ForwardSink spdlog's default. A
 * record thus passes spdlog's single threshold first and the filter per target second.
 */
#include "vorn_compute_server/daemon/logging_setup.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace vorn_compute_server::daemon {
namespace {

namespace vlog = vorn_common::log;

std::vector<vlog::Directive> fallback() { return {vlog::Directive{"", vlog::Level::Info}}; }

vlog::Level level_of(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return vlog::Level::Trace;
    case spdlog::level::debug: return vlog::Level::Debug;
    case spdlog::level::info: return vlog::Level::Info;
    case spdlog::level::warn: return vlog::Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return vlog::Level::Error;
    default: return vlog::Level::Off;
  }
}

// Hands spdlog records to the daemon's own line writer and filter.
class ForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = level_of(msg.level);
    // A logger without a name, such as the default one installed below, is filtered and shown
    // under the target "spdlog".
    const std::string_view target =
        msg.logger_name.size() ? std::string_view(msg.logger_name.data(), msg.logger_name.size()) : "spdlog";
    if (level == vlog::Level::Off || !vlog::enabled(target, level)) return;
    vlog::emit(target, level, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  // The sink keeps no buffer of its own, so there is nothing to flush.
  void flush_() override {}
};

}  // namespace

LoggingConfig logging_config(const EnvLookup& env) {
  LoggingConfig cfg;
  auto no_color = env_text(env, "NO_COLOR");
  // Only a non-empty NO_COLOR turns colour off; set to the empty string, it counts as unset.
  cfg.color = !(no_color && !no_color->empty());
  auto filter = env_text(env, std::string(kLogFilterVar));
  if (!filter) {
    cfg.directives = fallback();
  } else if (auto parsed = vlog::parse_directives(*filter)) {
    cfg.directives = std::move(*parsed);
  } else {
    cfg.directives = fallback();
  }
  return cfg;
}

void install_logging() {
  auto cfg = logging_config(process_env());
  // spdlog's own threshold is the most verbose level any directive lets through.
  int most = 0;
  // Has to run before the directives are moved away below. With one directive at Warn (2) and
  // another at Debug (4), most becomes 4 and kByLevel[4] lets debug records reach the sink.
  for (const auto& d : cfg.directives) most = std::max(most, static_cast<int>(d.level));
  vlog::init(std::move(cfg.directives), cfg.color);
  try {
    auto logger = std::make_shared<spdlog::logger>("", std::make_shared<ForwardSink>());
    // Indexed by the numeric value of vlog::Level, so the entries must follow that order.
    static constexpr spdlog::level::level_enum kByLevel[] = {spdlog::level::off,   spdlog::level::err,
                                                             spdlog::level::warn,  spdlog::level::info,
                                                             spdlog::level::debug, spdlog::level::trace};
    logger->set_level(kByLevel[most]);
    spdlog::set_default_logger(std::move(logger));
  } catch (const std::exception&) {
    // A second installation or a failure here leaves the daemon's own output working.
  }
}

}  // namespace vorn_compute_server::daemon
