// The log messages of one target, collected while a `LogCapture` lives.
//
// It holds the logging adapter's one capture hook, so only one may live at a
// time. Messages arrive escaped, as they are written. Thread-safe: any
// thread may log while the test takes the lines.
#pragma once

#include <vorn_common/log.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_test_support {

class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    vorn_common::log::set_capture([this](vorn_common::log::Level, std::string_view from, std::string_view message) {
      std::lock_guard lock(mutex_);
      if (from == target_) lines_.emplace_back(message);
    });
  }
  ~LogCapture() { vorn_common::log::set_capture({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged since the last call, oldest first.
  [[nodiscard]] std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  const std::string target_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorn_test_support
