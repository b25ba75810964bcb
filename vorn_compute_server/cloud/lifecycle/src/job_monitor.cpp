// Following a job: the polls, on a runtime's timer or on the caller's
// thread, each answer read, and the end path taken once the job is over
// (job_end.hpp).
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include "job_end.hpp"
#include "power_detail.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/service/vm_access.hpp>
#include <vorn_compute_server/cloud/service/vm_log.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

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
  std::uint32_t failures = 0;
  JobEnd end = JobEnd::NotStored;
};

tl::expected<vorn_proc_sdk::JobGetOutput, std::string> read_job(const JobMonitor& m) {
  auto client = connect_vorn_proc(*m.socket_path);
  if (!client) return tl::make_unexpected(client.error().display());
  auto job = client->job_get(m.job_id);
  if (!job) return tl::make_unexpected("vorn_proc job.get failed: " + job.error().display());
  return std::move(*job);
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
  auto job = read_job(run.m);
  if (job && run.m.operation_from_job) learn_operation(run.m, *job);
  const JobMonitor& m = run.m;
  if (!job) {
    ++run.failures;
    vlog::warn(kRpcLogTarget, "{} monitor: failed to poll job {} for VM {} ({}/{}): {}", m.operation, m.job_id,
               m.vm_sid, run.failures, kMaxJobPollFailures, job.error());
    vm_log(*m.store, m.vm_sid, fmt::format("Waiting for vorn_proc job {}... (poll failed: {})", m.job_id, job.error()));
    if (run.failures >= kMaxJobPollFailures) {
      lifecycle_detail::give_up(m, run.failures);
      run.end = JobEnd::Failed;
      return Next::Done;
    }
    return Next::Poll;
  }
  run.failures = 0;
  const JobPhase phase = parse_job_phase(job->phase);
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
        lifecycle_detail::failure_path(m, *job);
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

// The monitor on a runtime: a timer on the io_context between polls, each
// poll on the blocking pool.
class TimedMonitor : public std::enable_shared_from_this<TimedMonitor> {
 public:
  TimedMonitor(vorn_common::Runtime& runtime, MonitorRun run)
      : runtime_(runtime), timer_(runtime.io()), run_(std::move(run)) {}

  void arm() {
    timer_.expires_after(run_.m.poll_interval);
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

void spawn_job_monitor(JobMonitor monitor) {
  if (!monitor.deploy) {
    // Queued under its job's own operation: a request of the kind that the
    // record's state suggests is answered only by a task of that kind, and
    // one answered by this job's task would never run.
    if (monitor.operation_from_job) {
      if (auto job = read_job(monitor)) learn_operation(monitor, *job);
    }
    // A power job is followed in its VM's queue, so that no other power job
    // of the VM is submitted before it has ended.
    const std::string vm = monitor.vm_sid;
    const std::string kind = monitor.operation;
    spawn_vm_task(vm, kind, [monitor = std::move(monitor)] { (void)follow_job(monitor); });
    return;
  }
  MonitorRun run{std::move(monitor), 0, JobEnd::NotStored};
  if (auto* runtime = vorn_common::Runtime::current()) {
    std::make_shared<TimedMonitor>(*runtime, std::move(run))->arm();
    return;
  }
  std::thread([run = std::move(run), ticket = BackgroundTaskTicket()]() mutable {
    do {
      std::this_thread::sleep_for(run.m.poll_interval);
    } while (poll_once(run) == Next::Poll);
  }).detach();
}

JobEnd follow_job(const JobMonitor& monitor) {
  MonitorRun run{monitor, 0, JobEnd::NotStored};
  do {
    std::this_thread::sleep_for(run.m.poll_interval);
  } while (poll_once(run) == Next::Poll);
  return run.end;
}

}  // namespace vorn_compute_server::cloud
