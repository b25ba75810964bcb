// The capped progress log kept inside each VM record, as operations on its
// list of lines.
//
// Pure functions; thread-safe as far as the caller's list is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

// A VM log holds at most this many lines after an ordinary append.
inline constexpr std::size_t kVmLogMaxLines = 500;

// Drops the oldest lines down to kVmLogMaxLines - 1, then appends `line`.
void append_log_line(std::vector<std::string>& logs, std::string line);

// Text a guest chose (its error output), as it may stand inside a log line:
// escaped as the daemon's log escapes a stranger's bytes
// (`vorn_common::log::escape_untrusted`), so it holds no line end and no
// control character and cannot pass for a line of its own.
[[nodiscard]] std::string guest_text_for_log(std::string_view text);

// Opens a new section: "---" when the log already holds lines, then `line`.
// Not capped; the next `append_log_line` brings the log back to the cap.
void append_log_section(std::vector<std::string>& logs, std::string line);

}  // namespace vorn_compute_server::cloud
