// What the power requests (power_request.cpp) and their tasks (power.cpp)
// share: the points in which start, stop and restart differ, and the task
// that a request queues in its VM's queue. The behaviour is power.hpp's.
//
// Thread-safety: the constants are immutable; `run_power_task` is called on
// the VM's worker, one at a time per VM.
#pragma once

#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"
#include "vorn_compute_server/cloud/lifecycle/power.hpp"

#include <openrpc/transport.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/service/service_error.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud::power_detail {

// The points in which the three operations differ.
struct Operation {
  PowerOperation op;
  std::string_view name;          // start_vm, ...
  VmState intermediate;           // stored by the request
  VmState outcome;                // stored by the task on success
  std::string_view log_verb;      // "Starting" -> "Starting VM <label>..."
  std::string_view progressive;   // "starting" -> "... background: starting VM ..."
  std::string_view failed_to;     // "start" -> "... failed to start: ..."
  std::string_view done_in_drel;  // "started" -> "... started in drel but ..."
  std::string_view done_line;     // last VM log line
  bool asks_address;
};

inline constexpr Operation kStart{.op = PowerOperation::Start,
                                  .name = "start_vm",
                                  .intermediate = VmState::Starting,
                                  .outcome = VmState::Running,
                                  .log_verb = "Starting",
                                  .progressive = "starting",
                                  .failed_to = "start",
                                  .done_in_drel = "started",
                                  .done_line = "VM started successfully",
                                  .asks_address = true};
inline constexpr Operation kStop{.op = PowerOperation::Stop,
                                 .name = "stop_vm",
                                 .intermediate = VmState::Stopping,
                                 .outcome = VmState::Stopped,
                                 .log_verb = "Stopping",
                                 .progressive = "stopping",
                                 .failed_to = "stop",
                                 .done_in_drel = "stopped",
                                 .done_line = "VM stopped",
                                 .asks_address = false};
inline constexpr Operation kRestart{.op = PowerOperation::Restart,
                                    .name = "restart_vm",
                                    .intermediate = VmState::Restarting,
                                    .outcome = VmState::Running,
                                    .log_verb = "Restarting",
                                    .progressive = "restarting",
                                    .failed_to = "restart",
                                    .done_in_drel = "restarted",
                                    .done_line = "VM restarted successfully",
                                    .asks_address = true};

// The operation `op`.
constexpr const Operation& operation_of(PowerOperation op) noexcept {
  switch (op) {
    case PowerOperation::Start: return kStart;
    case PowerOperation::Stop: return kStop;
    case PowerOperation::Restart: break;
  }
  return kRestart;
}

// The operation named `name`; a restart for any other name.
constexpr const Operation& operation_named(std::string_view name) noexcept {
  if (name == kStart.name) return kStart;
  if (name == kStop.name) return kStop;
  return kRestart;
}

// The operation whose request stores `state`; a restart for any other
// state.
constexpr const Operation& operation_storing(VmState state) noexcept {
  if (state == kStart.intermediate) return kStart;
  if (state == kStop.intermediate) return kStop;
  return kRestart;
}

// Where a power task may hand its work to the process manager.
struct JobRoute {
  std::shared_ptr<const std::string> socket_path;
  openrpc::TransportLimits limits;
  std::chrono::milliseconds poll_interval;
};

// What a power task tells its request once it knows its route: nothing for
// the in-process work; for a job, the record read back once the job is
// submitted and before the task follows it (so before its end can be
// stored), without the secret, or the store's error.
using JobAnswer = std::optional<tl::expected<Vm, ServiceError>>;

// One power task in the VM's queue: its job, submitted now and followed to
// its end, or the in-process work. `submitted` learns which, as soon as it
// is known.
void run_power_task(const Operation& op, PowerTask task, const std::string& log_line, const JobRoute& route,
                    std::promise<JobAnswer>& submitted);

// After the work of request number `after` (a job `m` followed, or a task)
// has ended on the VM's worker: when the record holds the state of a later
// request with no job of its own, and no task of it waits in (or is on its
// way to) the VM's queue (the daemon that accepted it ended before its task
// ran), that request is
// carried out now, on the calling worker, by the process manager when its
// socket is there (INFO "<op>: VM <sid> holds request <n>, which no task
// carries; carrying it out now"). `m` gives the process manager, store,
// driver and guest settings.
void run_waiting_request(const JobMonitor& m, std::uint64_t after);

}  // namespace vorn_compute_server::cloud::power_detail
