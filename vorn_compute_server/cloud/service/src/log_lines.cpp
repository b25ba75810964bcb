/*
 * Adds lines to a VM's log, escaping whatever is not printable ASCII through the shared log
 * escaper. Ordinary lines keep the log within its cap, while section headings do not trim it.
 */
#include "vorn_compute_server/cloud/service/log_lines.hpp"

#include <vorn_common/log.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

namespace vorn_compute_server::cloud {

std::string vm_log_entry(std::string line) {
  const bool plain = std::all_of(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (plain) return line;
  return vorn_common::log::escape_untrusted(line, std::numeric_limits<std::size_t>::max()).text;
}

void append_log_line(std::vector<std::string>& logs, std::string line) {
  // Makes room before adding: at a cap of 500, 600 lines lose the oldest 101, and the new one
  // makes 500.
  if (logs.size() > kVmLogMaxLines - 1) {
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - (kVmLogMaxLines - 1)));
  }
  logs.push_back(vm_log_entry(std::move(line)));
}

void append_log_section(std::vector<std::string>& logs, std::string line) {
  if (!logs.empty()) logs.emplace_back("---");
  logs.push_back(vm_log_entry(std::move(line)));
}

}  // namespace vorn_compute_server::cloud
