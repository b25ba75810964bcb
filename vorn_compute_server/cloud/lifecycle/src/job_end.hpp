// The end paths of a job that a monitor follows (job_monitor.hpp says what
// each stores): a failed, cancelled or unknown job, a
// job that succeeded, and the settling of a power job's record once its job
// has ended. Each is called once per job, when the job is over.
//
// Blocking (store, driver, guest commands, the process manager); any number
// at once for different jobs.
#pragma once

#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include <vorn_proc_sdk/records.hpp>

namespace vorn_compute_server::cloud::lifecycle_detail {

// Whether the record names another job than the monitor's (or none): the
// operation that followed owns it now, and this job's end is not its to
// store (WARN). A record that cannot be read is left to the end paths.
[[nodiscard]] bool superseded(const JobMonitor& m);

// The job failed or was cancelled (`job` is its last answer).
void failure_path(const JobMonitor& m, const vorn_proc_sdk::JobGetOutput& job);

// The job succeeded.
void success_path(const JobMonitor& m);

// After the end of a start, stop or restart job: the record takes what its
// VM says (settle.hpp). Nothing for a deployment, whose end paths judge its
// VM themselves.
void settle_after_job(const JobMonitor& m);

}  // namespace vorn_compute_server::cloud::lifecycle_detail
