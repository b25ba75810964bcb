// The process manager's wire records: the action spec of a job
// (`ActionSpec` and its six embedded records, `JobCreateParams`) and the
// results of the four calls (`JobCreateOutput`, `JobGetOutput`,
// `JobListOutput`, `JobLogsOutput`, with `JobSummary` and `JobLogLine`).
//
// Reading (from a value of the positioned JSON reader): a record is an
// object or an array of its fields in declaration order. Objects are read
// like a generic JSON value: members in ascending key order, a key given
// twice keeps its last value, unknown keys skipped, keys case-sensitive.
// Arrays must hold every field (nulls for absent ones): a short array fails
// with "invalid length <n>, expected struct <Name> with <N> elements", a
// long one with "invalid length <n>, expected fewer elements in array". Any
// other value: "invalid type: <found>, expected struct <Name>". Integers are
// i64 ("invalid value: integer `9223372036854775808`, expected i64" above
// the range, "invalid type: floating point `1.0`, expected i64" for a
// fraction), `cpu_percent` any number ("f64"), null makes an optional field
// absent. Required: `name` and `script` of `ActionSpec`, `action` of
// `ActionDep`, `value` of `JobLogsOutput` ("missing field `<key>`"). The
// first error ends the read; the error text carries no position.
//
// Writing: compact JSON, members in declaration order, absent fields left
// out; a present record with nothing in it is "{}". Writers fail only for a
// text that is not UTF-8 (the JSON writer's message).
//
// Pure functions; thread-safe.
#pragma once

#include <vorn_common/json_reader.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn_proc_sdk {

// ---- action spec ------------------------------------------------------------

struct ActionDep {
  std::string action;
  std::optional<std::string> dep_type;
  friend bool operator==(const ActionDep&, const ActionDep&) = default;
};

struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> retries;
  std::optional<std::int64_t> start_period_ms;
  std::optional<std::int64_t> timeout_ms;
  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};

struct HealthCheck {
  std::optional<std::string> action;
  std::optional<HealthCheckPolicy> health_check_policy;
  std::optional<std::string> http_url;
  std::optional<std::string> openrpc_http_url;
  std::optional<std::string> openrpc_socket;
  std::optional<std::int64_t> tcp_port;
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

struct KillOther {
  std::optional<std::string> action;
  std::optional<std::vector<std::int64_t>> port;
  std::optional<std::vector<std::string>> process_filters;
  std::optional<std::vector<std::string>> socket;
  friend bool operator==(const KillOther&, const KillOther&) = default;
};

struct RetryPolicy {
  std::optional<bool> backoff;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::int64_t> max_attempts;
  std::optional<std::int64_t> max_delay_ms;
  std::optional<std::int64_t> stability_period_ms;
  std::optional<std::int64_t> start_timeout_ms;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct SchedulePolicy {
  std::optional<std::string> cron;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> nr_of_instances;
  std::optional<std::int64_t> start_time;
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};

struct ActionSpec {
  std::optional<std::vector<ActionDep>> depends_on;
  std::optional<std::string> description;
  std::optional<std::string> dir;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::vector<HealthCheck>> health_checks;
  std::optional<std::string> interpreter;
  std::optional<bool> is_process;
  std::optional<KillOther> kill_other;
  std::optional<std::int64_t> log_level_max;
  std::string name;
  std::optional<RetryPolicy> retry_policy;
  std::optional<SchedulePolicy> schedule_policy;
  std::string script;
  std::optional<std::string> stop_signal;
  std::optional<std::int64_t> stop_timeout_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> timeout_ms;
  std::optional<bool> tty;
  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};

// The parameters of "job.create" (written only).
struct JobCreateParams {
  ActionSpec spec;
  std::optional<std::string> context;
};

// ---- results ----------------------------------------------------------------

struct JobGetOutput {
  std::optional<std::string> action;
  std::optional<std::string> action_id;
  std::optional<std::int64_t> attempt;
  std::optional<std::string> context_name;
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> description;
  std::optional<std::string> error;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> finished_at;
  std::optional<std::int64_t> id;
  std::optional<bool> is_process;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::string> phase;
  std::optional<std::int64_t> pid;
  std::optional<std::string> script;
  std::optional<std::string> service_id;
  std::optional<ActionSpec> spec;
  std::optional<std::int64_t> started_at;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> uptime_secs;
  friend bool operator==(const JobGetOutput&, const JobGetOutput&) = default;
};

struct JobSummary {
  std::optional<std::string> action_id;
  std::optional<std::int64_t> attempt;
  std::optional<std::string> context_name;
  std::optional<double> cpu_percent;
  std::optional<std::int64_t> created_at_ms;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> finished_at_ms;
  std::optional<std::int64_t> id;
  std::optional<bool> is_process;
  std::optional<std::int64_t> memory_bytes;
  std::optional<std::string> name;
  std::optional<std::string> phase;
  std::optional<std::int64_t> pid;
  std::optional<std::string> service_id;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> uptime_secs;
  friend bool operator==(const JobSummary&, const JobSummary&) = default;
};

struct JobLogLine {
  std::optional<std::string> line;
  std::optional<std::string> stream;
  std::optional<std::int64_t> timestamp_ms;
  friend bool operator==(const JobLogLine&, const JobLogLine&) = default;
};

struct JobListOutput {
  std::optional<std::vector<JobSummary>> jobs;
  std::optional<std::int64_t> total;
  friend bool operator==(const JobListOutput&, const JobListOutput&) = default;
};

struct JobLogsOutput {
  std::vector<JobLogLine> value;
  friend bool operator==(const JobLogsOutput&, const JobLogsOutput&) = default;
};

struct JobCreateOutput {
  std::optional<std::int64_t> id;
  std::optional<std::string> phase;
  friend bool operator==(const JobCreateOutput&, const JobCreateOutput&) = default;
};

// ---- readers (error: the decoding error's text) ----------------------------

using Node = vorn_common::json::Node;
template <class T>
using Decoded = tl::expected<T, std::string>;

[[nodiscard]] Decoded<ActionSpec> deserialize_action_spec(const Node& value);
[[nodiscard]] Decoded<JobGetOutput> deserialize_job_get_output(const Node& value);
[[nodiscard]] Decoded<JobListOutput> deserialize_job_list_output(const Node& value);
[[nodiscard]] Decoded<JobLogsOutput> deserialize_job_logs_output(const Node& value);
[[nodiscard]] Decoded<JobCreateOutput> deserialize_job_create_output(const Node& value);
// Null gives an absent list; otherwise an array of summaries ("a sequence").
[[nodiscard]] Decoded<std::optional<std::vector<JobSummary>>> deserialize_job_summary_list(const Node& value);
// An array of lines; anything else, null included, fails ("a sequence").
[[nodiscard]] Decoded<std::vector<JobLogLine>> deserialize_job_log_line_list(const Node& value);

// ---- writers ----------------------------------------------------------------

[[nodiscard]] nlohmann::ordered_json action_spec_to_json(const ActionSpec& spec);
[[nodiscard]] nlohmann::ordered_json job_create_params_to_json(const JobCreateParams& params);
[[nodiscard]] nlohmann::ordered_json job_summary_to_json(const JobSummary& job);
[[nodiscard]] nlohmann::ordered_json job_log_line_to_json(const JobLogLine& line);

// The JSON text of a list ("[]" when empty), as the daemon hands it to its
// clients; a cpu_percent that is not finite is written as null.
[[nodiscard]] tl::expected<std::string, std::string> job_summaries_to_json_text(const std::vector<JobSummary>& jobs);
[[nodiscard]] tl::expected<std::string, std::string> job_log_lines_to_json_text(const std::vector<JobLogLine>& lines);

// Compact text of a value; the error is the JSON writer's message (a text
// that is not UTF-8).
[[nodiscard]] tl::expected<std::string, std::string> compact_text(const nlohmann::ordered_json& value);

}  // namespace vorn_proc_sdk
