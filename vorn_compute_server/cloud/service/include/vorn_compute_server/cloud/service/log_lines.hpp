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

// The entry a VM log holds for `line`. Every entry of every step is written
// through here, because many carry text the node does not choose (a guest's
// error output, its SSH banner, a tool's or a peer's error text): escaped
// as the daemon's log escapes a stranger's bytes
// (`vorn_common::log::escape_untrusted`), an entry holds no line end, no
// control character and no ill-formed UTF-8, and so can never pass for a
// line of its own or act on the terminal that shows it. Text without those
// (the daemon's own lines, an entry escaped before) comes back unchanged.
[[nodiscard]] std::string vm_log_entry(std::string line);

// Drops the oldest lines down to kVmLogMaxLines - 1, then appends the entry
// of `line`.
void append_log_line(std::vector<std::string>& logs, std::string line);

// Opens a new section: "---" when the log already holds lines, then the
// entry of `line`. Not capped; the next `append_log_line` brings the log
// back to the cap.
void append_log_section(std::vector<std::string>& logs, std::string line);

}  // namespace vorn_compute_server::cloud
