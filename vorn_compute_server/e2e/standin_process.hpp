// Stand-in services for the end-to-end tests, each run as a child process
// with its output in files under a test directory.
//
//   auto explorer = StandinProcess::explorer(dir / "e.sock", {{"EXPLORER_STANDIN_MODE", "hang"}});
//   auto web = StandinProcess::http_file_server({{"HTTP_STANDIN_FILE", path}});
//   web->port();
//
// Each start waits until the stand-in says it is ready (the explorer's
// "ready" line, the web server's port line). The destructor ends the child
// with SIGTERM (SIGKILL when it does not end within a few seconds) and reaps
// it. Not thread-safe: one test thread per object.
#pragma once

#include "vorn_common/process.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace vorn_compute_server::testing {

class StandinProcess {
 public:
  using Env = std::map<std::string, std::string>;

  [[nodiscard]] static tl::expected<std::unique_ptr<StandinProcess>, std::string> explorer(
      const std::filesystem::path& socket_path, const Env& env = {});
  [[nodiscard]] static tl::expected<std::unique_ptr<StandinProcess>, std::string> http_file_server(
      const std::filesystem::path& work_dir, const Env& env);

  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  ~StandinProcess();

  // The web server's port (0 for the explorer).
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string stderr_text() const;

 private:
  StandinProcess(vorn_common::process::Child child, std::filesystem::path out, std::filesystem::path err)
      : child_(std::move(child)), out_(std::move(out)), err_(std::move(err)) {}
  // Waits for a first complete line on standard output.
  [[nodiscard]] tl::expected<std::string, std::string> first_line(std::chrono::milliseconds limit);

  vorn_common::process::Child child_;
  std::filesystem::path out_, err_;
  int port_ = 0;
};

// The whole text of a file ("" when it does not exist).
[[nodiscard]] std::string read_text(const std::filesystem::path& path);

// Polls `ready` until it holds or `limit` passes; its last answer.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vorn_compute_server::testing
