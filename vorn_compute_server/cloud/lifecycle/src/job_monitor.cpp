// Following a job: the polls, on a runtime's timer or on the caller's
// thread, each answer read, and the end path taken once the job is over
// (job_end.hpp).
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include "job_end.hpp"
#include "power_detail.hpp"
#include "records.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;

enum class Next { Poll, Done };

// What one monitor carries from poll to poll. Only one piece of work touches
// it at a time: the hand-overs between timer and pool order the accesses.
struct MonitorRun {
  JobMonitor m;
  std::uint32_t failures = 0;  // polls in a row that could not tell
  JobEnd end = JobEnd::NotStored;
  std::chrono::milliseconds pause{0};
};

// The pause before the next poll: the poll interval, growing by half with
// every poll in a row that could not tell, up to 15 poll intervals and never
// more than `kMaxJobPollPause`.
std::chrono::milliseconds next_pause(const JobMonitor& m, std::uint32_t failures) {
  const auto most = std::min(kMaxJobPollPause, m.poll_interval * 15);
  auto pause = std::chrono::duration<double, std::milli>(m.poll_interval);
  for (std::uint32_t i = 0; i < failures && pause < most; ++i) pause *= 1.5;
  return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(pause), most);
}

// One `job.get` of the monitor's job: found (with its answer), not known to
// the process manager, or cannot tell (with the error).
struct JobRead {
  Lookup answer = Lookup::CannotTell;
  std::optional<vorn_proc_sdk::JobGetOutput> job;
  std::string why;
};

JobRead read_job(const JobMonitor& m) {
  // The process manager ends its jobs when it stops, and then removes its
  // socket (one that was killed leaves it behind and cannot tell).
  if (!lifecycle_detail::proc_socket_present(*m.socket_path)) {
    return {Lookup::None, std::nullopt,
            fmt::format("vorn_proc is not running (its socket is gone); job {} ended with it", m.job_id)};
  }
  auto client = connect_vorn_proc(*m.socket_path);
  if (!client) return {Lookup::CannotTell, std::nullopt, client.error().display()};
  auto job = client->job_get(m.job_id);
  if (job) return {Lookup::Found, std::move(*job), {}};
  const auto& e = job.error();
  // Only the process manager's own word that it has no such job says the
  // job is over; every other failure says nothing of it.
  if (e.kind == openrpc::RpcClientError::Kind::RpcError && e.message == fmt::format("job {} not found", m.job_id)) {
    return {Lookup::None, std::nullopt, fmt::format("vorn_proc does not know job {}", m.job_id)};
  }
  return {Lookup::CannotTell, std::nullopt, "vorn_proc job.get failed: " + e.display()};
}

// A monitor followed again at start-up takes the operation of its job's
// name, when that is a power job's of its VM.
void learn_operation(JobMonitor& m, const vorn_proc_sdk::JobGetOutput& job) {
  const std::optional<std::string> name = job.spec ? std::optional<std::string>(job.spec->name) : job.action;
  if (!name) return;
  m.operation_from_job = false;
  const auto op = power_operation_of_job(*name, m.vm_sid);
  if (!op) return;
  const auto& operation = power_detail::operation_of(*op);
  m.operation = std::string(operation.name);
  m.target_state = operation.outcome;
}

// One poll and, when the job has ended, its end path.
Next poll_once(MonitorRun& run) {
  auto read = read_job(run.m);
  if (read.job && run.m.operation_from_job) learn_operation(run.m, *read.job);
  const JobMonitor& m = run.m;
  if (read.answer == Lookup::CannotTell) {
    // The job may run on: the record and the slices stay as they are.
    if (run.failures++ == 0) {
      vlog::warn(kRpcLogTarget, "{} monitor: cannot tell the phase of job {} for VM {}: {}; asking again", m.operation,
                 m.job_id, m.vm_sid, read.why);
      vm_log(*m.store, m.vm_sid, fmt::format("Waiting for vorn_proc job {}... (poll failed: {})", m.job_id, read.why));
    } else {
      vlog::debug(kRpcLogTarget, "{} monitor: failed to poll job {} for VM {} ({} in a row): {}", m.operation, m.job_id,
                  m.vm_sid, run.failures, read.why);
    }
    run.pause = next_pause(m, run.failures);
    return Next::Poll;
  }
  if (run.failures != 0) {
    vlog::info(kRpcLogTarget, "{} monitor: vorn_proc answers for job {} again", m.operation, m.job_id);
  }
  run.failures = 0;
  run.pause = m.poll_interval;
  if (read.answer == Lookup::None) {
    if (!lifecycle_detail::superseded(m)) {
      vorn_proc_sdk::JobGetOutput unknown;
      unknown.error = read.why;
      lifecycle_detail::failure_path(m, unknown);
      lifecycle_detail::settle_after_job(m);
      run.end = JobEnd::Failed;
    }
    return Next::Done;
  }
  const JobPhase phase = parse_job_phase(read.job->phase);
  switch (phase) {
    case JobPhase::Succeeded:
      if (!lifecycle_detail::superseded(m)) {
        lifecycle_detail::success_path(m);
        lifecycle_detail::settle_after_job(m);
        run.end = JobEnd::Succeeded;
      }
      return Next::Done;
    case JobPhase::Failed:
    case JobPhase::Cancelled:
      if (!lifecycle_detail::superseded(m)) {
        lifecycle_detail::failure_path(m, *read.job);
        lifecycle_detail::settle_after_job(m);
        run.end = JobEnd::Failed;
      }
      return Next::Done;
    default: break;
  }
  vlog::debug(kRpcLogTarget, "{} monitor: job {} for VM {} \u2014 phase: {}", m.operation, m.job_id, m.vm_sid,
              job_phase_name(phase));
  return Next::Poll;
}

MonitorRun first_run(JobMonitor monitor) {
  const auto pause = monitor.poll_interval;
  return MonitorRun{std::move(monitor), 0, JobEnd::NotStored, pause};
}

// The monitor on a runtime: a timer on the io_context between polls, each
// poll on the blocking pool.
class TimedMonitor : public std::enable_shared_from_this<TimedMonitor> {
 public:
  TimedMonitor(vorn_common::Runtime& runtime, MonitorRun run)
      : runtime_(runtime), timer_(runtime.io()), run_(std::move(run)) {}

  void arm() {
    timer_.expires_after(run_.pause);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec) return;
      self->runtime_.run_blocking([self] { return poll_once(self->run_); },
                                  [self](Next next) {
                                    if (next == Next::Poll) self->arm();
                                  });
    });
  }

 private:
  vorn_common::Runtime& runtime_;
  asio::steady_timer timer_;
  MonitorRun run_;
  BackgroundTaskTicket ticket_;
};

}  // namespace

JobMonitor JobMonitor::deployment(const MonitorDeps& d, std::string sid, std::int64_t job) {
  JobMonitor m;
  m.socket_path = d.socket_path;
  m.store = d.store;
  m.driver = d.driver;
  m.vm_sid = std::move(sid);
  m.job_id = job;
  m.target_state = VmState::Running;
  m.operation = "deploy_vm";
  m.deploy = true;
  m.guest = d.guest;
  m.poll_interval = d.poll_interval;
  m.submit_limits = d.submit_limits;
  return m;
}

JobMonitor JobMonitor::power_operation(const MonitorDeps& d, std::string sid, std::int64_t job,
                                       std::optional<PowerOperation> op, std::uint64_t request,
                                       std::optional<VmState> request_state) {
  JobMonitor m = deployment(d, std::move(sid), job);
  m.deploy = false;
  // Until the job's name is read, the state found suggests the operation.
  const auto& operation = op              ? power_detail::operation_of(*op)
                          : request_state ? power_detail::operation_storing(*request_state)
                                          : power_detail::kRestart;
  m.operation = std::string(operation.name);
  m.target_state = operation.outcome;
  m.operation_from_job = !op;
  m.request = request;
  m.request_state = request_state;
  return m;
}

void spawn_job_monitor(JobMonitor monitor) {
  if (!monitor.deploy) {
    // Queued under its job's own operation: a request of the kind that the
    // record's state suggests is answered only by a task of that kind, and
    // one answered by this job's task would never run.
    if (monitor.operation_from_job) {
      if (auto read = read_job(monitor); read.job) learn_operation(monitor, *read.job);
    }
    // A power job is followed in its VM's queue, so that no other power job
    // of the VM is submitted before it has ended; a request accepted behind
    // it that no task of this process carries (the daemon that accepted it
    // ended) runs then.
    const std::string vm = monitor.vm_sid;
    const std::string kind = monitor.operation;
    spawn_vm_task(vm, kind, [monitor = std::move(monitor)] {
      (void)follow_job(monitor);
      power_detail::run_waiting_request(monitor, monitor.request);
    });
    return;
  }
  MonitorRun run = first_run(std::move(monitor));
  if (auto* runtime = vorn_common::Runtime::current()) {
    std::make_shared<TimedMonitor>(*runtime, std::move(run))->arm();
    return;
  }
  std::thread([run = std::move(run), ticket = BackgroundTaskTicket()]() mutable {
    do {
      std::this_thread::sleep_for(run.pause);
    } while (poll_once(run) == Next::Poll);
  }).detach();
}

JobEnd follow_job(const JobMonitor& monitor) {
  MonitorRun run = first_run(monitor);
  do {
    std::this_thread::sleep_for(run.pause);
  } while (poll_once(run) == Next::Poll);
  return run.end;
}

}  // namespace vorn_compute_server::cloud
