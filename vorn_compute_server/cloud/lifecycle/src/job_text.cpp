// Reading a job's answers: its phase and the excerpt of a failed job's log
// (job_monitor.hpp).
#include "vorn_compute_server/cloud/lifecycle/job_monitor.hpp"

#include <vorn_common/utf8.hpp>
#include <vorn_proc_sdk/records.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

// Upper bound only: a log with fewer usable lines gives a shorter excerpt.
constexpr std::size_t kExcerptLines = 3;

}  // namespace

// The match is exact and case-sensitive, so absent text and an unfamiliar word both become Unknown
// instead of an error. The capitalised names from job_phase_name do not parse back: "Running"
// gives Unknown.
JobPhase parse_job_phase(const std::optional<std::string>& text) noexcept {
  if (!text) return JobPhase::Unknown;
  const std::string& t = *text;
  if (t == "pending") return JobPhase::Pending;
  if (t == "waiting") return JobPhase::Waiting;
  if (t == "running") return JobPhase::Running;
  if (t == "retrying") return JobPhase::Retrying;
  if (t == "succeeded") return JobPhase::Succeeded;
  if (t == "failed") return JobPhase::Failed;
  if (t == "cancelled") return JobPhase::Cancelled;
  return JobPhase::Unknown;
}

std::string_view job_phase_name(JobPhase phase) noexcept {
  switch (phase) {
    case JobPhase::Pending: return "Pending";
    case JobPhase::Waiting: return "Waiting";
    case JobPhase::Running: return "Running";
    case JobPhase::Retrying: return "Retrying";
    case JobPhase::Succeeded: return "Succeeded";
    case JobPhase::Failed: return "Failed";
    case JobPhase::Cancelled: return "Cancelled";
    case JobPhase::Unknown: break;
  }
  return "Unknown";
}

// Drops everything from an escape character through the next ASCII letter. In `\x1b[31mred` the
// `[31` is skipped and the `m` ends the sequence, leaving `red`. A sequence still open at the end
// of the line swallows the rest of it.
std::string strip_escape_sequences(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_sequence = false;
  for (char c : line) {
    if (in_sequence) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) in_sequence = false;
      continue;
    }
    if (c == '\x1b') {
      in_sequence = true;
      continue;
    }
    out += c;
  }
  return out;
}

std::vector<std::string> stderr_excerpt(const std::vector<vorn_proc_sdk::JobLogLine>& lines) {
  std::vector<const std::string*> kept;
  for (const auto& l : lines) {
    // Blank lines are left out before counting, so they take no place in the excerpt. The pointers
    // refer into `lines`, which must stay unchanged while they are used.
    if (l.stream && *l.stream == "stderr" && l.line && !vorn_common::utf8::trim_white_space(*l.line).empty()) {
      kept.push_back(&*l.line);
    }
  }
  // With five kept lines `from` is 2 and the last three are returned; the comparison keeps the
  // unsigned subtraction from wrapping when there are fewer than three.
  const std::size_t from = kept.size() > kExcerptLines ? kept.size() - kExcerptLines : 0;
  std::vector<std::string> out;
  for (std::size_t i = from; i < kept.size(); ++i) {
    // Sequences go before the trim, so that white space they enclosed at either end is removed
    // too.
    out.emplace_back(vorn_common::utf8::trim_white_space(strip_escape_sequences(*kept[i])));
  }
  return out;
}

}  // namespace vorn_compute_server::cloud
