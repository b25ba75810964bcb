/*
 * Wraps the process-manager client in one-shot calls that turn its errors into VornProcError. Each
 * operation connects, sends its request and hands back the answer or the error; the look-up by
 * name may send several list requests over its connection. submit_job ties the parts together: it
 * creates a job, and only when that call times out does it search for the job by name and start
 * time. That decision rests on the timed_out flag, which call_failed sets.
 */
#include "vorn_compute_server/cloud/vorn_proc_jobs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

namespace vorn_compute_server::cloud {
namespace {

// The client error is folded into the text and cause stays empty, so display_chain() does not
// print it twice. A failed connect does not come through here and leaves timed_out false, as no
// request was sent that could have made a job.
VornProcError call_failed(std::string_view method, const openrpc::RpcClientError& e) {
  VornProcError error{"vorn_proc " + std::string(method) + " failed: " + e.display(), std::nullopt};
  error.timed_out = e.kind == openrpc::RpcClientError::Kind::Timeout;
  return error;
}

// Wall-clock time, because it is compared with the creation times of jobs; a steady clock has no
// relation to the epoch.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

VornProcResult<vorn_proc_sdk::VornProcClient> connect_vorn_proc(const std::string& socket_path,
                                                                const openrpc::TransportLimits& limits) {
  auto client = vorn_proc_sdk::VornProcClient::connect_socket(socket_path, limits);
  if (!client) return tl::make_unexpected(VornProcError{"Failed to connect to vorn_proc socket", client.error()});
  return std::move(*client);
}

VornProcResult<std::int64_t> vorn_proc_job_create(const std::string& socket_path, const std::string& name,
                                                  const std::string& script, const openrpc::TransportLimits& limits) {
  auto client = connect_vorn_proc(socket_path, limits);
  if (!client) return tl::make_unexpected(std::move(client.error()));
  vorn_proc_sdk::JobCreateParams params;
  params.spec.name = name;
  params.spec.script = script;
  // find_newest_job_named filters on this same context, so a job submitted under another one would
  // not be found after a time-out.
  params.context = kVornComputeContext;
  auto created = client->job_create(params);
  if (!created) return tl::make_unexpected(call_failed("job.create", created.error()));
  // The call succeeded but cannot be tied to a job, so the caller is told that one may be running
  // unwatched.
  if (!created->id) {
    VornProcError error{"vorn_proc job.create returned no id", std::nullopt};
    error.job_may_exist = true;
    return tl::make_unexpected(std::move(error));
  }
  return *created->id;
}

VornProcResult<std::optional<NamedJob>> find_newest_job_named(const std::string& socket_path,
                                                              const std::vector<std::string>& names,
                                                              std::int64_t since_ms,
                                                              const openrpc::TransportLimits& limits) {
  auto client = connect_vorn_proc(socket_path, limits);
  if (!client) return tl::make_unexpected(std::move(client.error()));
  std::optional<NamedJob> found;
  // Creation time of the job in found; it has no meaning while found is empty.
  std::int64_t found_at = 0;
  // One connection serves all pages. The loop ends early only on an error or on a page that is not
  // full, because a newer match could still follow on a later page.
  for (int page = 0; page < kJobListPages; ++page) {
    vorn_proc_sdk::JobListFilter filter;
    filter.context_name = kVornComputeContext;
    // One millisecond earlier, so that a job made exactly at since_ms gets through even if the
    // bound itself is excluded. The check below drops what was made before since_ms.
    filter.created_after_ms = since_ms - 1;
    filter.limit = kJobListAsk;
    // Page 0 starts at job 0, page 3 at job 300.
    filter.offset = page * kJobListAsk;
    auto listed = client->job_list(filter);
    if (!listed) return tl::make_unexpected(call_failed("job.list", listed.error()));
    // A missing list counts as an empty page, which ends the search with what was found so far.
    const auto& jobs = listed->jobs ? *listed->jobs : std::vector<vorn_proc_sdk::JobSummary>{};
    for (const auto& job : jobs) {
      // The filter is the process manager's to apply; what it lets through is checked again.
      if (!job.id || !job.name || !job.created_at_ms || *job.created_at_ms < since_ms) continue;
      if (std::find(names.begin(), names.end(), *job.name) == names.end()) continue;
      // The latest creation time wins, and equal times go to the higher id: of jobs 7 and 9 made
      // in the same millisecond, 9 is taken in whichever order they are listed.
      if (!found || *job.created_at_ms > found_at || (*job.created_at_ms == found_at && *job.id > found->id)) {
        found = NamedJob{*job.id, *job.name, job.phase};
        found_at = *job.created_at_ms;
      }
    }
    // Counts all entries of the page, not just the matches: 100 entries without a match still mean
    // that more may follow, while 99 mean the end.
    if (static_cast<std::int64_t>(jobs.size()) < kJobListAsk) return found;
  }
  // Reached when all 20 pages came back full. Even a match already found is not returned, as it
  // may not be the newest.
  return tl::make_unexpected(VornProcError{"vorn_proc job.list: more than " +
                                               std::to_string(kJobListPages * kJobListAsk) + " jobs made since " +
                                               std::to_string(since_ms),
                                           std::nullopt});
}

VornProcResult<std::optional<std::int64_t>> find_job_by_name(const std::string& socket_path, const std::string& name,
                                                             std::int64_t since_ms,
                                                             const openrpc::TransportLimits& limits) {
  auto found = find_newest_job_named(socket_path, {name}, since_ms, limits);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  // No such job is a successful answer with an empty value, kept apart from a failed look-up.
  if (!*found) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*found)->id);
}

VornProcResult<SubmittedJob> submit_job(const std::string& socket_path, const std::string& name,
                                        const std::string& script, const openrpc::TransportLimits& limits) {
  // Must be taken before the request goes out. Taken afterwards, it could be later than the job's
  // creation time, and the look-up would pass over the very job it is meant to find.
  const std::int64_t since_ms = now_ms();
  auto created = vorn_proc_job_create(socket_path, name, script, limits);
  if (created) return SubmittedJob{*created, false};
  // Other failures return without a look-up and keep their flags, such as job_may_exist when the
  // answer had no id.
  if (!created.error().timed_out) return tl::make_unexpected(std::move(created.error()));
  auto found = find_job_by_name(socket_path, name, since_ms, limits);
  // The first test is for a look-up that worked, the second for a job in it; **found goes through
  // both layers to the id.
  if (found && *found) return SubmittedJob{**found, true};
  // The caller gets the original time-out and not the look-up's own error, since the submission is
  // what it asked for.
  created.error().job_may_exist = true;
  return tl::make_unexpected(std::move(created.error()));
}

bool is_daemon_job(const vorn_proc_sdk::JobSummary& job) {
  static constexpr std::array<std::string_view, 5> kPrefixes{"vorn_compute", "deploy_vm", "start_vm", "stop_vm",
                                                             "restart_vm"};
  // A job without a name becomes an empty view, which matches no prefix, so its context alone
  // decides.
  const std::string_view name = job.name ? std::string_view(*job.name) : std::string_view();
  for (auto prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return job.context_name && *job.context_name == kVornComputeContext;
}

VornProcResult<std::vector<vorn_proc_sdk::JobSummary>> list_jobs_blocking(const std::string& socket_path,
                                                                          const openrpc::TransportLimits& limits) {
  auto client = connect_vorn_proc(socket_path, limits);
  if (!client) return tl::make_unexpected(std::move(client.error()));
  vorn_proc_sdk::JobListFilter filter;
  // No context is set here, because is_daemon_job also accepts jobs by name whatever their
  // context.
  filter.limit = kJobListAsk;
  auto listed = client->job_list(filter);
  if (!listed) return tl::make_unexpected(call_failed("job.list", listed.error()));
  std::vector<vorn_proc_sdk::JobSummary> kept;
  if (!listed->jobs) return kept;
  for (auto& job : *listed->jobs) {
    // The limit counts kept jobs, not examined ones. With 70 daemon jobs among the 100, the first
    // 50 are returned.
    if (kept.size() >= kJobListKeep) break;
    // Moves the job out of the answer, which is not used again afterwards.
    if (is_daemon_job(job)) kept.push_back(std::move(job));
  }
  return kept;
}

// job_id and lines are passed on unchecked and at full width, so their limits are up to the
// process manager.
VornProcResult<std::vector<vorn_proc_sdk::JobLogLine>> vorn_proc_job_logs(const std::string& socket_path,
                                                                          std::int64_t job_id, std::int64_t lines,
                                                                          const openrpc::TransportLimits& limits) {
  auto client = connect_vorn_proc(socket_path, limits);
  if (!client) return tl::make_unexpected(std::move(client.error()));
  auto logs = client->job_logs(job_id, lines);
  if (!logs) return tl::make_unexpected(call_failed("job.logs", logs.error()));
  return std::move(logs->value);
}

VornProcResult<std::vector<vorn_proc_sdk::JobLogLine>> job_logs_blocking(const std::string& socket_path,
                                                                         std::int64_t job_id,
                                                                         const openrpc::TransportLimits& limits) {
  return vorn_proc_job_logs(socket_path, job_id, kJobLogsLines, limits);
}

}  // namespace vorn_compute_server::cloud
