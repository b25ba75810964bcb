// Test helpers around the `kavrik` stand-in program: a scratch directory, the
// stand-in's knobs set for the duration of a test, its recorded calls, and
// the service's log lines.
#pragma once

#include <vorn_common/log.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorn_compute_server::cloud::testing {

namespace fs = std::filesystem;

// Sets environment variables for its lifetime and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  // Puts `dir` in front of PATH.
  void prepend_path(const fs::path& dir) {
    const char* old = std::getenv("PATH");
    set("PATH", dir.string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

 private:
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A scratch directory with the stand-in's record file.
class KavrikStandin {
 public:
  KavrikStandin() {
    env_.set("KAVRIK_STANDIN_RECORD", record_path().string());
    for (const char* knob : {"KAVRIK_STANDIN_EXEC_EXIT", "KAVRIK_STANDIN_EXEC_STDOUT", "KAVRIK_STANDIN_EXEC_STDERR",
                             "KAVRIK_STANDIN_EXEC_STDERR_FILE", "KAVRIK_STANDIN_EXEC_SIGNAL",
                             "KAVRIK_STANDIN_EXEC_SLEEP_MS", "KAVRIK_STANDIN_EXIT"}) {
      env_.unset(knob);
    }
  }

  static std::string program() { return KAVRIK_STANDIN_PATH; }
  static fs::path program_dir() { return fs::path(KAVRIK_STANDIN_PATH).parent_path(); }

  const fs::path& dir() const { return dir_; }
  fs::path record_path() const { return dir_ / "calls.jsonl"; }
  ScopedEnv& env() { return env_; }

  // The argument lists of every call so far, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(record_path());
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    return out;
  }

  // Writes an executable shell script `name` into bin/ and returns bin/.
  fs::path write_tool(const std::string& name, const std::string& body) {
    fs::create_directories(dir_ / "bin");
    const fs::path path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return dir_ / "bin";
  }

 private:
  vorn_test_support::TempDir temp_{"kavrik_standin"};
  fs::path dir_ = temp_.path();
  ScopedEnv env_;
};

// Collects every log line (level and message) while alive.
class LogLines {
 public:
  LogLines() {
    vorn_common::log::init({vorn_common::log::Directive{"", vorn_common::log::Level::Debug}}, false);
    vorn_common::log::set_capture([this](vorn_common::log::Level level, std::string_view, std::string_view message) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(level, std::string(message));
    });
  }
  ~LogLines() {
    vorn_common::log::set_capture({});
    vorn_common::log::init({vorn_common::log::Directive{"", vorn_common::log::Level::Info}}, false);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::pair<vorn_common::log::Level, std::string>> all() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Messages that begin with `prefix`, with their levels.
  std::vector<std::pair<vorn_common::log::Level, std::string>> starting_with(std::string_view prefix) const {
    std::vector<std::pair<vorn_common::log::Level, std::string>> out;
    for (auto& l : all()) {
      if (l.second.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  bool contains(std::string_view message) const {
    for (auto& l : all()) {
      if (l.second == message) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<vorn_common::log::Level, std::string>> lines_;
};

}  // namespace vorn_compute_server::cloud::testing
