// The process-manager path of the end-to-end tests on a VM host: a
// process-manager stand-in whose jobs run the real `kavrik` tool on the host
// laid out in a home, and the options of a daemon that submits its jobs
// there (`job_path`).
//
// Needs what vm_host_support.hpp needs (root, fresh namespaces); not
// thread-safe: one test thread per object.
#pragma once

#include "vm_host_support.hpp"

#include <vorn_proc_standin/launcher.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn_compute_server::testing::host {

// A process manager and the options of a daemon that submits its jobs there.
struct JobPath {
  std::unique_ptr<vorn_proc_standin::VornProcStandin> pm;
  DaemonOptions daemon;
};

// A process manager at "<scratch>/pm.sock" whose jobs run the real tool on
// the VM host laid out in `home` with `knobs`, with `wrappers` (when given)
// in front of the jobs' PATH, and, with `wrap_daemon`, in front of the
// daemon's too (its guest commands run the tool). The daemon polls its
// jobs every 50 ms unless `knobs` set VORN_COMPUTE_JOB_POLL_MS.
inline JobPath job_path(const fs::path& scratch, const fs::path& home,
                        std::map<std::string, std::string> knobs = slice_knobs(),
                        const std::optional<fs::path>& wrappers = std::nullopt, bool wrap_daemon = false) {
  auto job_host = vm_host_options(home, knobs);
  if (wrappers) job_host.env["PATH"] = wrappers->string() + ":" + job_host.env["PATH"];
  const fs::path socket = scratch / "pm.sock";
  auto pm = vorn_proc_standin::VornProcStandin::start(socket, job_host.env, home);
  if (!pm) throw std::runtime_error(pm.error());
  knobs["VORN_PROC_SOCKET"] = socket.string();
  knobs.emplace("VORN_COMPUTE_JOB_POLL_MS", "50");
  auto daemon = vm_host_options(home, knobs);
  if (wrappers && wrap_daemon) daemon.env["PATH"] = wrappers->string() + ":" + daemon.env["PATH"];
  return {std::move(*pm), std::move(daemon)};
}

}  // namespace vorn_compute_server::testing::host
