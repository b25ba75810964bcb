// A `CommandRunner` for tests: it records every argument list and answers
// from a script: by default every program exits with status 0 and prints
// nothing; `answer` may return another outcome for a command, or nullopt to
// run it for real (`pass_through`).
//
// Thread-safe (one mutex around the record).
#pragma once

#include "kavrik/utils/command.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavrik::testing {

using Outcome = tl::expected<vorn_common::process::Output, vorn_common::process::Error>;

class RecordingRunner final : public CommandRunner {
 public:
  using Script = std::function<std::optional<Outcome>(const std::vector<std::string>& argv)>;

  RecordingRunner() : answer_([](const auto&) { return std::optional<Outcome>(exit_with(0)); }) {}
  explicit RecordingRunner(Script answer) : answer_(std::move(answer)) {}

  Outcome run(const vorn_common::process::Command& command) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(command.argv);
    }
    if (auto scripted = answer_(command.argv)) return *scripted;
    return vorn_common::process::run(command);
  }

  [[nodiscard]] std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  [[nodiscard]] static Outcome exit_with(int code, std::string out = {}, std::string err = {}) {
    vorn_common::process::Output o;
    o.status.code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
  }
  [[nodiscard]] static Outcome cannot_start(int sys_errno = 2) {
    return tl::unexpected(
        vorn_common::process::Error{vorn_common::process::Error::Kind::Spawn, sys_errno, "failed to start"});
  }
  // Runs every command for real (after recording it).
  [[nodiscard]] static std::optional<Outcome> pass_through() { return std::nullopt; }

 private:
  Script answer_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace kavrik::testing
