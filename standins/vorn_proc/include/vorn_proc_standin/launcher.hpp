// Starts the process-manager stand-in (main.cpp beside this file) as a child
// process for tests and benchmarks, and changes its faults while it runs.
//
//   auto pm = VornProcStandin::start(dir / "pm.sock", {{"VORN_PROC_STANDIN_FIRST_ID", "4294967297"}});
//   (*pm)->set_faults("hang");      // every later answer hangs
//   (*pm)->set_faults("", 14);      // healthy again, but the next 14 reads fail
//
// `start` waits until the stand-in listens. The destructor sends SIGTERM
// (the stand-in then kills the jobs it still runs and removes its socket),
// and SIGKILL when it has not ended within five seconds, and reaps it.
// Jobs inherit this process's environment plus `env`, and run in `cwd`
// (default: this process's working directory).
//
// Not thread-safe: one test thread per object.
#pragma once

#include <vorn_common/process.hpp>

#include <tl/expected.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vorn_proc_standin {

class VornProcStandin {
 public:
  using Env = std::map<std::string, std::string>;

  [[nodiscard]] static tl::expected<std::unique_ptr<VornProcStandin>, std::string> start(
      const std::filesystem::path& socket_path, const Env& env = {},
      std::optional<std::filesystem::path> cwd = std::nullopt);

  VornProcStandin(const VornProcStandin&) = delete;
  VornProcStandin& operator=(const VornProcStandin&) = delete;
  ~VornProcStandin();

  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
  // The fault of every later answer ("" for none; the texts of
  // VORN_PROC_STANDIN_FAULT) and the number of reads to fail next.
  [[nodiscard]] tl::expected<void, std::string> set_faults(const std::string& fault, long fail_reads = 0);
  // What the stand-in wrote to standard error so far.
  [[nodiscard]] std::string stderr_text() const;

 private:
  VornProcStandin(vorn_common::process::Child child, std::filesystem::path socket_path, std::filesystem::path dir)
      : child_(std::move(child)), socket_path_(std::move(socket_path)), dir_(std::move(dir)) {}

  vorn_common::process::Child child_;
  std::filesystem::path socket_path_;
  std::filesystem::path dir_;  // the stand-in's output files
};

}  // namespace vorn_proc_standin
