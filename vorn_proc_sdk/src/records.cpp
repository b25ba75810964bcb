/*
 * Converts between parsed JSON nodes and the typed job records, in both directions. For reading, a
 * record has a static table of fields, which read_record runs over an object or a positional
 * array; the public deserialize functions enter through decode, which supplies the context and
 * turns a failure into an error value. For writing, the to_json functions build ordered objects
 * that leave out unset optionals, and compact_text turns them into a single line of text. The
 * tables and the writers name the same keys separately, so a new field of a record that goes both
 * ways has to be added in both places.
 */
#include "vorn_proc_sdk/records.hpp"

#include <vorn_common/field_table.hpp>
#include <vorn_common/json_record.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace vorn_proc_sdk {
namespace {

namespace json = vorn_common::json;
namespace strict = vorn_common::strict;
using json::In;
using json::ReadResult;
using ojson = nlohmann::ordered_json;

// ---- reading ------------------------------------------------------------------

// A record read the way a generic JSON value is: an object's members in
// ascending key order with the last of a repeated key winning, or an array
// holding every field in order.
template <class R, std::size_t N>
ReadResult read_record(R& out, const In& in, const std::array<json::Field<R>, N>& fields, std::string_view name) {
  const Node& node = *in.node;
  if (node.is_object()) {
    // Pointers are sorted, not the members themselves, so the node stays unchanged and no subtree
    // is copied. They are valid as long as the node is.
    std::vector<const json::Member*> sorted;
    sorted.reserve(node.members.size());
    for (const auto& m : node.members) sorted.push_back(&m);
    // The sort must be stable: equal keys then keep their document order, and the last of a run is
    // the last one in the text.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    std::vector<json::detail::MemberView> members;
    members.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      // For {"id":1,"action":"x","id":2} the sorted run is action, id 1, id 2. The first id is
      // skipped because its right neighbour has the same key, so the field reader sees the value 2
      // and no duplicate.
      if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;  // a later one wins
      members.push_back({sorted[i]->first, In{&sorted[i]->second, in.ctx}});
    }
    auto r = strict::read_fields(std::span<const json::Field<R>>(fields), members, out);
    // The message is kept, but it is reported at the end of the object instead of at the place
    // where the reader stopped.
    if (!r) return json::fail_at(in, node.end, std::move(r.error().message));
    return {};
  }
  if (node.is_array()) {
    const std::size_t n = node.elements.size();
    // In the array form the position alone picks the field, so the order of a table's rows is part
    // of the accepted format. Optional fields need an element as well: ["build"] for ActionDep has
    // n = 1 and N = 2, and fails at i = 1 with a length error that names "struct ActionDep with 2
    // elements".
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= n) {
        return json::fail_at(
            in, node.end,
            strict::invalid_length(n, fmt::format("struct {} with {} element{}", name, N, N == 1 ? "" : "s")));
      }
      // An error here leaves the earlier fields of out already filled. decode drops the whole
      // record in that case, so its callers do not see a partial one.
      if (auto r = fields[i].read(out, In{&node.elements[i], in.ctx}); !r) return r;
    }
    // Surplus elements are checked after the N fields have been read, so a bad value among those
    // fields is reported before a wrong length.
    if (n > N) return json::fail_at(in, node.end, strict::invalid_length(n, "fewer elements in array"));
    return {};
  }
  // Neither an object nor an array, so a string, a number or null cannot stand for a record.
  return json::fail_type(in, fmt::format("struct {}", name));
}

// These small readers share the shape (out, in) -> ReadResult, so they can serve as table entries
// and also be passed on as the element reader of read_optional and read_list.
ReadResult text(std::string& out, const In& in) { return json::read_string(out, in); }
ReadResult opt_text(std::optional<std::string>& out, const In& in) { return json::read_optional(out, in, text); }
ReadResult i64(std::int64_t& out, const In& in) { return json::read_int(out, in, "i64"); }
ReadResult opt_i64(std::optional<std::int64_t>& out, const In& in) { return json::read_optional(out, in, i64); }
ReadResult opt_bool(std::optional<bool>& out, const In& in) {
  return json::read_optional(out, in, [](bool& b, const In& v) { return json::read_bool(b, v); });
}
// Takes integers as well as floats, since a whole number may be written without a fraction: 3 is
// read as 3.0. Integers beyond 2^53 can lose their last digits in the conversion.
ReadResult opt_f64(std::optional<double>& out, const In& in) {
  return json::read_optional(out, in, [](double& d, const In& v) -> ReadResult {
    switch (v.node->kind) {
      case Node::Kind::Integer: d = static_cast<double>(v.node->integer); return {};
      case Node::Kind::Unsigned: d = static_cast<double>(v.node->unsigned_value); return {};
      case Node::Kind::Float: d = v.node->number; return {};
      default: return json::fail_type(v, "f64");
    }
  });
}
ReadResult opt_texts(std::optional<std::vector<std::string>>& out, const In& in) {
  return json::read_optional(out, in,
                             [](std::vector<std::string>& v, const In& e) { return json::read_string_list(v, e); });
}
ReadResult opt_i64s(std::optional<std::vector<std::int64_t>>& out, const In& in) {
  return json::read_optional(out, in,
                             [](std::vector<std::int64_t>& v, const In& e) { return json::read_list(v, e, i64); });
}
ReadResult opt_env(std::optional<std::map<std::string, std::string>>& out, const In& in) {
  return json::read_optional(out, in, [](std::map<std::string, std::string>& m, const In& v) -> ReadResult {
    // Unlike a record, a map has no array form, because its keys are not known in advance.
    if (!v.node->is_object()) return json::fail_type(v, "a map");
    std::vector<const json::Member*> sorted;
    for (const auto& member : v.node->members) sorted.push_back(&member);
    // Sorting decides which failure is reported first when several values are bad: the one with
    // the smallest key. Stability keeps repeated keys in document order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    for (const json::Member* member : sorted) {
      std::string value;
      if (auto r = text(value, In{&member->second, v.ctx}); !r) return r;
      // Assignment lets the last of a repeated key win, as in read_record. The earlier ones are
      // still read here, though, so a repeated key whose first value is not text fails the map
      // even if its last value is fine.
      m[member->first] = std::move(value);
    }
    return {};
  });
}

// Binds a record reader to an optional field. The reader is passed down unchanged, so a nested
// record accepts both the object and the array form too.
template <class R, class Read>
ReadResult opt_record(std::optional<R>& out, const In& in, Read read) {
  return json::read_optional(out, in, read);
}

// Pattern for the record readers below: a static table, built on the first call and shared
// afterwards, with a row of key, required flag and reader per field. The lambdas capture nothing
// and write through the record they are given, so one table serves any number of records.
ReadResult read_action_dep(ActionDep& r, const In& in) {
  // The size must equal the number of rows. Too small a number does not compile, but too large a
  // one does: it leaves blank rows at the end and makes the array form expect more elements.
  static const std::array<json::Field<ActionDep>, 2> fields{{
      {"action", true, [](ActionDep& x, const In& v) { return text(x.action, v); }},
      {"dep_type", false, [](ActionDep& x, const In& v) { return opt_text(x.dep_type, v); }},
  }};
  return read_record(r, in, fields, "ActionDep");
}

// No field is required, so an empty object is a valid policy with nothing set. That differs from a
// health check without a policy, and the writer keeps the two apart.
ReadResult read_health_check_policy(HealthCheckPolicy& r, const In& in) {
  static const std::array<json::Field<HealthCheckPolicy>, 4> fields{{
      {"interval_ms", false, [](HealthCheckPolicy& x, const In& v) { return opt_i64(x.interval_ms, v); }},
      {"retries", false, [](HealthCheckPolicy& x, const In& v) { return opt_i64(x.retries, v); }},
      {"start_period_ms", false, [](HealthCheckPolicy& x, const In& v) { return opt_i64(x.start_period_ms, v); }},
      {"timeout_ms", false, [](HealthCheckPolicy& x, const In& v) { return opt_i64(x.timeout_ms, v); }},
  }};
  return read_record(r, in, fields, "HealthCheckPolicy");
}

// The kinds of check are independent optional fields. Nothing here demands exactly one of them, so
// a check with none or with several set is read as it stands.
ReadResult read_health_check(HealthCheck& r, const In& in) {
  static const std::array<json::Field<HealthCheck>, 6> fields{{
      {"action", false, [](HealthCheck& x, const In& v) { return opt_text(x.action, v); }},
      {"health_check_policy", false,
       [](HealthCheck& x, const In& v) { return opt_record(x.health_check_policy, v, read_health_check_policy); }},
      {"http_url", false, [](HealthCheck& x, const In& v) { return opt_text(x.http_url, v); }},
      {"openrpc_http_url", false, [](HealthCheck& x, const In& v) { return opt_text(x.openrpc_http_url, v); }},
      {"openrpc_socket", false, [](HealthCheck& x, const In& v) { return opt_text(x.openrpc_socket, v); }},
      {"tcp_port", false, [](HealthCheck& x, const In& v) { return opt_i64(x.tcp_port, v); }},
  }};
  return read_record(r, in, fields, "HealthCheck");
}

// port, process_filters and socket are lists even for a single entry. An element that cannot be
// read fails the whole record.
ReadResult read_kill_other(KillOther& r, const In& in) {
  static const std::array<json::Field<KillOther>, 4> fields{{
      {"action", false, [](KillOther& x, const In& v) { return opt_text(x.action, v); }},
      {"port", false, [](KillOther& x, const In& v) { return opt_i64s(x.port, v); }},
      {"process_filters", false, [](KillOther& x, const In& v) { return opt_texts(x.process_filters, v); }},
      {"socket", false, [](KillOther& x, const In& v) { return opt_texts(x.socket, v); }},
  }};
  return read_record(r, in, fields, "KillOther");
}

// The flag and the numbers are read independently. No relation between them, such as delay_ms
// staying below max_delay_ms, is checked here.
ReadResult read_retry_policy(RetryPolicy& r, const In& in) {
  static const std::array<json::Field<RetryPolicy>, 6> fields{{
      {"backoff", false, [](RetryPolicy& x, const In& v) { return opt_bool(x.backoff, v); }},
      {"delay_ms", false, [](RetryPolicy& x, const In& v) { return opt_i64(x.delay_ms, v); }},
      {"max_attempts", false, [](RetryPolicy& x, const In& v) { return opt_i64(x.max_attempts, v); }},
      {"max_delay_ms", false, [](RetryPolicy& x, const In& v) { return opt_i64(x.max_delay_ms, v); }},
      {"stability_period_ms", false, [](RetryPolicy& x, const In& v) { return opt_i64(x.stability_period_ms, v); }},
      {"start_timeout_ms", false, [](RetryPolicy& x, const In& v) { return opt_i64(x.start_timeout_ms, v); }},
  }};
  return read_record(r, in, fields, "RetryPolicy");
}

// cron and interval_ms may both be present or both be missing; this reader does not choose between
// them.
ReadResult read_schedule_policy(SchedulePolicy& r, const In& in) {
  static const std::array<json::Field<SchedulePolicy>, 5> fields{{
      {"cron", false, [](SchedulePolicy& x, const In& v) { return opt_text(x.cron, v); }},
      {"end_time", false, [](SchedulePolicy& x, const In& v) { return opt_i64(x.end_time, v); }},
      {"interval_ms", false, [](SchedulePolicy& x, const In& v) { return opt_i64(x.interval_ms, v); }},
      {"nr_of_instances", false, [](SchedulePolicy& x, const In& v) { return opt_i64(x.nr_of_instances, v); }},
      {"start_time", false, [](SchedulePolicy& x, const In& v) { return opt_i64(x.start_time, v); }},
  }};
  return read_record(r, in, fields, "SchedulePolicy");
}

// Just name and script are required, so {"name":"a","script":"true"} is a full spec. In the array
// form all 18 positions must be present, with name as the tenth and script as the thirteenth
// element. New rows therefore shift the positions of those behind them.
ReadResult read_action_spec(ActionSpec& r, const In& in) {
  using S = ActionSpec;
  static const std::array<json::Field<S>, 18> fields{{
      {"depends_on", false,
       [](S& x, const In& v) {
         // Three layers: the optional, the list, then the record reader for an element. A
         // dependency without its action fails the list and with it the whole spec.
         return json::read_optional(x.depends_on, v, [](std::vector<ActionDep>& l, const In& e) {
           return json::read_list(l, e, read_action_dep);
         });
       }},
      {"description", false, [](S& x, const In& v) { return opt_text(x.description, v); }},
      {"dir", false, [](S& x, const In& v) { return opt_text(x.dir, v); }},
      {"env", false, [](S& x, const In& v) { return opt_env(x.env, v); }},
      {"health_checks", false,
       [](S& x, const In& v) {
         return json::read_optional(x.health_checks, v, [](std::vector<HealthCheck>& l, const In& e) {
           return json::read_list(l, e, read_health_check);
         });
       }},
      {"interpreter", false, [](S& x, const In& v) { return opt_text(x.interpreter, v); }},
      {"is_process", false, [](S& x, const In& v) { return opt_bool(x.is_process, v); }},
      {"kill_other", false, [](S& x, const In& v) { return opt_record(x.kill_other, v, read_kill_other); }},
      {"log_level_max", false, [](S& x, const In& v) { return opt_i64(x.log_level_max, v); }},
      {"name", true, [](S& x, const In& v) { return text(x.name, v); }},
      {"retry_policy", false, [](S& x, const In& v) { return opt_record(x.retry_policy, v, read_retry_policy); }},
      {"schedule_policy", false,
       [](S& x, const In& v) { return opt_record(x.schedule_policy, v, read_schedule_policy); }},
      {"script", true, [](S& x, const In& v) { return text(x.script, v); }},
      {"stop_signal", false, [](S& x, const In& v) { return opt_text(x.stop_signal, v); }},
      {"stop_timeout_ms", false, [](S& x, const In& v) { return opt_i64(x.stop_timeout_ms, v); }},
      {"tags", false, [](S& x, const In& v) { return opt_texts(x.tags, v); }},
      {"timeout_ms", false, [](S& x, const In& v) { return opt_i64(x.timeout_ms, v); }},
      {"tty", false, [](S& x, const In& v) { return opt_bool(x.tty, v); }},
  }};
  return read_record(r, in, fields, "ActionSpec");
}

// No field is required, so {} gives a record with nothing set, and callers must test an optional
// before using it. The times are keyed created_at, started_at and finished_at here, whereas the
// summary's keys end in _ms; the two tables cannot be swapped.
ReadResult read_job_get_output(JobGetOutput& r, const In& in) {
  using J = JobGetOutput;
  static const std::array<json::Field<J>, 21> fields{{
      {"action", false, [](J& x, const In& v) { return opt_text(x.action, v); }},
      {"action_id", false, [](J& x, const In& v) { return opt_text(x.action_id, v); }},
      {"attempt", false, [](J& x, const In& v) { return opt_i64(x.attempt, v); }},
      {"context_name", false, [](J& x, const In& v) { return opt_text(x.context_name, v); }},
      {"cpu_percent", false, [](J& x, const In& v) { return opt_f64(x.cpu_percent, v); }},
      {"created_at", false, [](J& x, const In& v) { return opt_i64(x.created_at, v); }},
      {"description", false, [](J& x, const In& v) { return opt_text(x.description, v); }},
      {"error", false, [](J& x, const In& v) { return opt_text(x.error, v); }},
      {"exit_code", false, [](J& x, const In& v) { return opt_i64(x.exit_code, v); }},
      {"finished_at", false, [](J& x, const In& v) { return opt_i64(x.finished_at, v); }},
      {"id", false, [](J& x, const In& v) { return opt_i64(x.id, v); }},
      {"is_process", false, [](J& x, const In& v) { return opt_bool(x.is_process, v); }},
      {"memory_bytes", false, [](J& x, const In& v) { return opt_i64(x.memory_bytes, v); }},
      {"phase", false, [](J& x, const In& v) { return opt_text(x.phase, v); }},
      {"pid", false, [](J& x, const In& v) { return opt_i64(x.pid, v); }},
      {"script", false, [](J& x, const In& v) { return opt_text(x.script, v); }},
      {"service_id", false, [](J& x, const In& v) { return opt_text(x.service_id, v); }},
      {"spec", false, [](J& x, const In& v) { return opt_record(x.spec, v, read_action_spec); }},
      {"started_at", false, [](J& x, const In& v) { return opt_i64(x.started_at, v); }},
      {"tags", false, [](J& x, const In& v) { return opt_texts(x.tags, v); }},
      {"uptime_secs", false, [](J& x, const In& v) { return opt_i64(x.uptime_secs, v); }},
  }};
  return read_record(r, in, fields, "JobGetOutput");
}

// The list form of a job: it has its own name field where the full record has a nested spec, and
// its time keys end in _ms. Again nothing is required.
ReadResult read_job_summary(JobSummary& r, const In& in) {
  using J = JobSummary;
  static const std::array<json::Field<J>, 17> fields{{
      {"action_id", false, [](J& x, const In& v) { return opt_text(x.action_id, v); }},
      {"attempt", false, [](J& x, const In& v) { return opt_i64(x.attempt, v); }},
      {"context_name", false, [](J& x, const In& v) { return opt_text(x.context_name, v); }},
      {"cpu_percent", false, [](J& x, const In& v) { return opt_f64(x.cpu_percent, v); }},
      {"created_at_ms", false, [](J& x, const In& v) { return opt_i64(x.created_at_ms, v); }},
      {"exit_code", false, [](J& x, const In& v) { return opt_i64(x.exit_code, v); }},
      {"finished_at_ms", false, [](J& x, const In& v) { return opt_i64(x.finished_at_ms, v); }},
      {"id", false, [](J& x, const In& v) { return opt_i64(x.id, v); }},
      {"is_process", false, [](J& x, const In& v) { return opt_bool(x.is_process, v); }},
      {"memory_bytes", false, [](J& x, const In& v) { return opt_i64(x.memory_bytes, v); }},
      {"name", false, [](J& x, const In& v) { return opt_text(x.name, v); }},
      {"phase", false, [](J& x, const In& v) { return opt_text(x.phase, v); }},
      {"pid", false, [](J& x, const In& v) { return opt_i64(x.pid, v); }},
      {"service_id", false, [](J& x, const In& v) { return opt_text(x.service_id, v); }},
      {"started_at_ms", false, [](J& x, const In& v) { return opt_i64(x.started_at_ms, v); }},
      {"tags", false, [](J& x, const In& v) { return opt_texts(x.tags, v); }},
      {"uptime_secs", false, [](J& x, const In& v) { return opt_i64(x.uptime_secs, v); }},
  }};
  return read_record(r, in, fields, "JobSummary");
}

// The three parts are optional, so a line without a stream or a time is still accepted.
ReadResult read_job_log_line(JobLogLine& r, const In& in) {
  static const std::array<json::Field<JobLogLine>, 3> fields{{
      {"line", false, [](JobLogLine& x, const In& v) { return opt_text(x.line, v); }},
      {"stream", false, [](JobLogLine& x, const In& v) { return opt_text(x.stream, v); }},
      {"timestamp_ms", false, [](JobLogLine& x, const In& v) { return opt_i64(x.timestamp_ms, v); }},
  }};
  return read_record(r, in, fields, "JobLogLine");
}

// Used for the jobs field of a list answer and also as the top-level reader of
// deserialize_job_summary_list, so a change here affects both.
ReadResult summary_list(std::optional<std::vector<JobSummary>>& out, const In& in) {
  return json::read_optional(
      out, in, [](std::vector<JobSummary>& l, const In& e) { return json::read_list(l, e, read_job_summary); });
}

// The list itself is not optional, in contrast to summary_list: there is no unset state to report,
// just an empty vector.
ReadResult log_line_list(std::vector<JobLogLine>& out, const In& in) {
  return json::read_list(out, in, read_job_log_line);
}

// total is read as sent and not compared with the number of jobs, since a limited answer can hold
// fewer: the client test gets one job with a total of 2.
ReadResult read_job_list_output(JobListOutput& r, const In& in) {
  static const std::array<json::Field<JobListOutput>, 2> fields{{
      {"jobs", false, [](JobListOutput& x, const In& v) { return summary_list(x.jobs, v); }},
      {"total", false, [](JobListOutput& x, const In& v) { return opt_i64(x.total, v); }},
  }};
  return read_record(r, in, fields, "JobListOutput");
}

// value is required, so a result such as {"jobs":[]} fails with a missing field error. In the
// array form the single element is itself the list, as in [[...]].
ReadResult read_job_logs_output(JobLogsOutput& r, const In& in) {
  static const std::array<json::Field<JobLogsOutput>, 1> fields{{
      {"value", true, [](JobLogsOutput& x, const In& v) { return log_line_list(x.value, v); }},
  }};
  return read_record(r, in, fields, "JobLogsOutput");
}

// Both fields are optional, so a successful create call does not guarantee an id. The caller has
// to check for it before polling the job.
ReadResult read_job_create_output(JobCreateOutput& r, const In& in) {
  static const std::array<json::Field<JobCreateOutput>, 2> fields{{
      {"id", false, [](JobCreateOutput& x, const In& v) { return opt_i64(x.id, v); }},
      {"phase", false, [](JobCreateOutput& x, const In& v) { return opt_text(x.phase, v); }},
  }};
  return read_record(r, in, fields, "JobCreateOutput");
}

// Common entry of the public readers. The context lives on this stack frame and is pointed to just
// while reading, so nothing may keep an In after the return. T{} starts the optionals empty, and
// on failure the half-filled value is discarded in favour of the error text.
template <class T, class Read>
Decoded<T> decode(const Node& value, Read read) {
  json::ReadContext ctx;
  T out{};
  if (auto r = read(out, In{&value, &ctx}); !r) return tl::make_unexpected(std::move(r.error()));
  return out;
}

// ---- writing ------------------------------------------------------------------

template <class T>
void put(ojson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

// Like put, for types that need their own conversion. write runs just when there is a value, so it
// can take a plain reference.
template <class T, class Write>
void put_with(ojson& o, const char* key, const std::optional<T>& v, Write write) {
  if (v) o[key] = write(*v);
}

// Keeps the order of the items. An empty vector gives [], so together with put_with a set but
// empty list is written as [] while an unset one has no key.
template <class T, class Write>
ojson array_of(const std::vector<T>& items, Write write) {
  ojson a = ojson::array();
  for (const auto& item : items) a.push_back(write(item));
  return a;
}

// action is written unconditionally because the reader demands it; an empty string still produces
// the key.
ojson action_dep_to_json(const ActionDep& d) {
  ojson o = ojson::object();
  o["action"] = d.action;
  put(o, "dep_type", d.dep_type);
  return o;
}

// A policy with nothing set becomes {}, which reads back as a policy that is present but empty.
ojson health_check_policy_to_json(const HealthCheckPolicy& p) {
  ojson o = ojson::object();
  put(o, "interval_ms", p.interval_ms);
  put(o, "retries", p.retries);
  put(o, "start_period_ms", p.start_period_ms);
  put(o, "timeout_ms", p.timeout_ms);
  return o;
}

ojson health_check_to_json(const HealthCheck& h) {
  ojson o = ojson::object();
  put(o, "action", h.action);
  // The nested policy goes through its own writer, and its key is missing when the check has none.
  put_with(o, "health_check_policy", h.health_check_policy, health_check_policy_to_json);
  put(o, "http_url", h.http_url);
  put(o, "openrpc_http_url", h.openrpc_http_url);
  put(o, "openrpc_socket", h.openrpc_socket);
  put(o, "tcp_port", h.tcp_port);
  return o;
}

// The library converts vectors of numbers and strings to JSON arrays by itself, so put is enough
// here and array_of is not needed.
ojson kill_other_to_json(const KillOther& k) {
  ojson o = ojson::object();
  put(o, "action", k.action);
  put(o, "port", k.port);
  put(o, "process_filters", k.process_filters);
  put(o, "socket", k.socket);
  return o;
}

// Numbers are written as they are held, with no defaults filled in. An unset limit stays visible
// to the receiver as a missing key.
ojson retry_policy_to_json(const RetryPolicy& p) {
  ojson o = ojson::object();
  put(o, "backoff", p.backoff);
  put(o, "delay_ms", p.delay_ms);
  put(o, "max_attempts", p.max_attempts);
  put(o, "max_delay_ms", p.max_delay_ms);
  put(o, "stability_period_ms", p.stability_period_ms);
  put(o, "start_timeout_ms", p.start_timeout_ms);
  return o;
}

// Both ways of giving a schedule are written if both are set, which matches the reader.
ojson schedule_policy_to_json(const SchedulePolicy& p) {
  ojson o = ojson::object();
  put(o, "cron", p.cron);
  put(o, "end_time", p.end_time);
  put(o, "interval_ms", p.interval_ms);
  put(o, "nr_of_instances", p.nr_of_instances);
  put(o, "start_time", p.start_time);
  return o;
}

// The writer's parameter type is taken from List::value_type, which the compiler does not deduce
// from. The list is thus fixed by the first argument, and a writer for another record type does
// not compile.
template <class List>
tl::expected<std::string, std::string> list_text(const List& items, ojson (*write)(const typename List::value_type&)) {
  return compact_text(array_of(items, write));
}

}  // namespace

// The public readers differ from here on just in the record type and reader they bind. They take a
// node that is already parsed, so syntax errors have been dealt with before.
Decoded<ActionSpec> deserialize_action_spec(const Node& value) { return decode<ActionSpec>(value, read_action_spec); }
Decoded<JobGetOutput> deserialize_job_get_output(const Node& value) {
  return decode<JobGetOutput>(value, read_job_get_output);
}
Decoded<JobListOutput> deserialize_job_list_output(const Node& value) {
  return decode<JobListOutput>(value, read_job_list_output);
}
Decoded<JobLogsOutput> deserialize_job_logs_output(const Node& value) {
  return decode<JobLogsOutput>(value, read_job_logs_output);
}
Decoded<JobCreateOutput> deserialize_job_create_output(const Node& value) {
  return decode<JobCreateOutput>(value, read_job_create_output);
}
// Two levels: the outer result tells whether reading worked, the inner optional whether there was
// a list at all. Test both before using the vector.
Decoded<std::optional<std::vector<JobSummary>>> deserialize_job_summary_list(const Node& value) {
  return decode<std::optional<std::vector<JobSummary>>>(value, summary_list);
}
Decoded<std::vector<JobLogLine>> deserialize_job_log_line_list(const Node& value) {
  return decode<std::vector<JobLogLine>>(value, log_line_list);
}

// Writes the keys in the same order as the rows of read_action_spec. ordered_json keeps that
// order, so equal specs give equal text, but the output is an object and so does not depend on
// positions.
ojson action_spec_to_json(const ActionSpec& s) {
  ojson o = ojson::object();
  put_with(o, "depends_on", s.depends_on, [](const auto& l) { return array_of(l, action_dep_to_json); });
  put(o, "description", s.description);
  put(o, "dir", s.dir);
  // The map iterates in ascending key order, which makes the output independent of the order of
  // insertion. A set but empty map is written as "env":{}, unlike an unset one.
  if (s.env) {
    ojson env = ojson::object();
    for (const auto& [k, v] : *s.env) env[k] = v;
    o["env"] = std::move(env);
  }
  put_with(o, "health_checks", s.health_checks, [](const auto& l) { return array_of(l, health_check_to_json); });
  put(o, "interpreter", s.interpreter);
  put(o, "is_process", s.is_process);
  put_with(o, "kill_other", s.kill_other, kill_other_to_json);
  put(o, "log_level_max", s.log_level_max);
  // name here and script below are the two required fields, so they bypass put and appear even
  // when empty. Without them the result could not be read back by read_action_spec.
  o["name"] = s.name;
  put_with(o, "retry_policy", s.retry_policy, retry_policy_to_json);
  put_with(o, "schedule_policy", s.schedule_policy, schedule_policy_to_json);
  o["script"] = s.script;
  put(o, "stop_signal", s.stop_signal);
  put(o, "stop_timeout_ms", s.stop_timeout_ms);
  put(o, "tags", s.tags);
  put(o, "timeout_ms", s.timeout_ms);
  put(o, "tty", s.tty);
  return o;
}

ojson job_create_params_to_json(const JobCreateParams& p) {
  ojson o = ojson::object();
  // The spec comes first and the context follows just if it is set, so a job without one is sent
  // as {"spec":{...}}.
  o["spec"] = action_spec_to_json(p.spec);
  put(o, "context", p.context);
  return o;
}

// Counterpart of read_job_summary with the same keys, so what is written here can be read back.
// One value does not survive the trip as a number: the library writes a cpu_percent that is NaN or
// infinite as null.
ojson job_summary_to_json(const JobSummary& j) {
  ojson o = ojson::object();
  put(o, "action_id", j.action_id);
  put(o, "attempt", j.attempt);
  put(o, "context_name", j.context_name);
  put(o, "cpu_percent", j.cpu_percent);
  put(o, "created_at_ms", j.created_at_ms);
  put(o, "exit_code", j.exit_code);
  put(o, "finished_at_ms", j.finished_at_ms);
  put(o, "id", j.id);
  put(o, "is_process", j.is_process);
  put(o, "memory_bytes", j.memory_bytes);
  put(o, "name", j.name);
  put(o, "phase", j.phase);
  put(o, "pid", j.pid);
  put(o, "service_id", j.service_id);
  put(o, "started_at_ms", j.started_at_ms);
  put(o, "tags", j.tags);
  put(o, "uptime_secs", j.uptime_secs);
  return o;
}

// A line with nothing set becomes {} and still takes its place in the array, so the number of
// lines is kept.
ojson job_log_line_to_json(const JobLogLine& l) {
  ojson o = ojson::object();
  put(o, "line", l.line);
  put(o, "stream", l.stream);
  put(o, "timestamp_ms", l.timestamp_ms);
  return o;
}

// Gives a bare array with no envelope around it, in the order of the vector; no jobs gives []. The
// error is the plain text from compact_text.
tl::expected<std::string, std::string> job_summaries_to_json_text(const std::vector<JobSummary>& jobs) {
  return list_text(jobs, job_summary_to_json);
}

// The same for log lines. deserialize_job_log_line_list is the reader for this form, as opposed to
// the one for an object with a value field.
tl::expected<std::string, std::string> job_log_lines_to_json_text(const std::vector<JobLogLine>& lines) {
  return list_text(lines, job_log_line_to_json);
}

// dump() without an indent puts no line breaks or extra spaces between the tokens. It throws when
// a string is not valid UTF-8, as job output or names may be, and the exception is turned into an
// error value here so that it does not pass through the callers, which expect failures as values.
// ordered_json throws the same exception types as nlohmann::json, so this one handler covers it.
tl::expected<std::string, std::string> compact_text(const ojson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

}  // namespace vorn_proc_sdk
