// The daemon's job functions on the process-manager service: connecting,
// submitting a job, the daemon's job list and one job's log lines.
//
// Every operation builds a new client (a test connection, then one
// connection for its one request, request id 1), keeps nothing between
// calls and retries nothing. Each exchange is bounded by `limits` (by
// default the transport's: 30 s, 16 MiB answers), so a hung process manager
// ends a call with the client's Timeout error instead of holding the caller.
//
// Errors (`VornProcError`): a failed connect is "Failed to connect to
// vorn_proc socket" with the client error as its cause; a failed call is
// "vorn_proc <method> failed: <client error's display>" without a cause;
// "vorn_proc job.create returned no id" when the answer names no job.
// `display()` is the plain text; `display_chain()` adds ": <cause>".
//
// Job ids are the process manager's whole signed 64-bit ids: a submission
// returns the id unnarrowed (callers store it as decimal text), and the log
// reader takes it the same way, so a job whose id is wider than 32 bits is
// never confused with the job whose id is its low 32 bits.
//
// All functions block the calling thread (blocking-pool threads in the
// daemon; never an I/O thread). Thread-safe: nothing is shared.
#pragma once

#include <openrpc/transport.hpp>
#include <vorn_proc_sdk/openrpc_client.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_compute_server::cloud {

struct VornProcError {
  std::string text;
  std::optional<openrpc::RpcClientError> cause;
  // The call's answer missed its time limit: the request may have been
  // carried out all the same.
  bool timed_out = false;
  // The process manager may have made the job of a failed submission, and
  // nothing watches it (an answer without an id; a time-out after which the
  // job was not found).
  bool job_may_exist = false;

  [[nodiscard]] const std::string& display() const { return text; }
  [[nodiscard]] std::string display_chain() const { return cause ? text + ": " + cause->display() : text; }
};

template <class T>
using VornProcResult = tl::expected<T, VornProcError>;

// The context of every job this daemon submits, and the marks of its jobs.
inline constexpr const char* kVornComputeContext = "vorn_compute";
inline constexpr std::size_t kJobListKeep = 50;
inline constexpr std::int64_t kJobListAsk = 100;
inline constexpr std::int64_t kJobLogsLines = 200;

[[nodiscard]] VornProcResult<vorn_proc_sdk::VornProcClient> connect_vorn_proc(
    const std::string& socket_path, const openrpc::TransportLimits& limits = {});

// Submits `script` as the job `name` in the context "vorn_compute"; the new
// job's id. Runs to its end on the calling thread (the request handlers call
// it from their blocking-pool thread).
[[nodiscard]] VornProcResult<std::int64_t> vorn_proc_job_create(const std::string& socket_path, const std::string& name,
                                                                const std::string& script,
                                                                const openrpc::TransportLimits& limits = {});

// A job found by its name, with the phase the listing gave it.
struct NamedJob {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> phase;
};

// How many pages of `kJobListAsk` jobs a look-up by name reads at most.
inline constexpr int kJobListPages = 20;

// The newest job of the daemon's context whose name is one of `names`, made
// at or after `since_ms` (milliseconds since the epoch on this host's clock;
// a job that carries no creation time is never taken); none when there is no
// such job. The jobs are read a page (`job.list`, `kJobListAsk` jobs) at a
// time, so that a match is found wherever the process manager's order puts
// it; more than `kJobListPages` pages of jobs made since then is the error
// "vorn_proc job.list: more than <n> jobs made since <since_ms>", since the
// newest match may be among those left unread.
[[nodiscard]] VornProcResult<std::optional<NamedJob>> find_newest_job_named(
    const std::string& socket_path, const std::vector<std::string>& names, std::int64_t since_ms,
    const openrpc::TransportLimits& limits = {});

// `find_newest_job_named` of the one name `name`: the job's id.
[[nodiscard]] VornProcResult<std::optional<std::int64_t>> find_job_by_name(const std::string& socket_path,
                                                                           const std::string& name,
                                                                           std::int64_t since_ms,
                                                                           const openrpc::TransportLimits& limits = {});

// What `submit_job` gives back.
struct SubmittedJob {
  std::int64_t id = 0;
  // The answer missed its time limit, and the job was found by its name.
  bool found_by_name = false;
};

// The submission of the request handlers: `vorn_proc_job_create`, and
// when its answer misses the time limit (the process manager may have made
// and started the job all the same), one look-up of the job by name: the
// newest job of the daemon's context named `name` and made since the
// submission began (`job.list`, bounded by the same limits). Found, it is
// the answer as if the process manager had given it; not found, or the
// look-up failing, the submission's error with `job_may_exist`. Jobs are
// told apart by their creation times on this host's clock; a job that
// carries none is never taken.
[[nodiscard]] VornProcResult<SubmittedJob> submit_job(const std::string& socket_path, const std::string& name,
                                                      const std::string& script,
                                                      const openrpc::TransportLimits& limits = {});

// Whether a listed job belongs to this daemon: its name begins with
// "vorn_compute", "deploy_vm", "start_vm", "stop_vm" or "restart_vm", or its
// context is exactly "vorn_compute".
[[nodiscard]] bool is_daemon_job(const vorn_proc_sdk::JobSummary& job);

// Asks for 100 jobs and keeps the first 50 of the daemon's, in the process
// manager's order.
[[nodiscard]] VornProcResult<std::vector<vorn_proc_sdk::JobSummary>> list_jobs_blocking(
    const std::string& socket_path, const openrpc::TransportLimits& limits = {});

// The last `lines` lines of job `job_id`, as the process manager sends them.
[[nodiscard]] VornProcResult<std::vector<vorn_proc_sdk::JobLogLine>> vorn_proc_job_logs(
    const std::string& socket_path, std::int64_t job_id, std::int64_t lines,
    const openrpc::TransportLimits& limits = {});

// The compute service's form: 200 lines.
[[nodiscard]] VornProcResult<std::vector<vorn_proc_sdk::JobLogLine>> job_logs_blocking(
    const std::string& socket_path, std::int64_t job_id, const openrpc::TransportLimits& limits = {});

}  // namespace vorn_compute_server::cloud
