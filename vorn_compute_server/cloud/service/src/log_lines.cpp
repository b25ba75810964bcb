#include "vorn_compute_server/cloud/service/log_lines.hpp"

#include <vorn_common/log.hpp>

#include <iterator>
#include <limits>

namespace vorn_compute_server::cloud {

void append_log_line(std::vector<std::string>& logs, std::string line) {
  if (logs.size() > kVmLogMaxLines - 1) {
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(logs.size() - (kVmLogMaxLines - 1)));
  }
  logs.push_back(std::move(line));
}

void append_log_section(std::vector<std::string>& logs, std::string line) {
  if (!logs.empty()) logs.emplace_back("---");
  logs.push_back(std::move(line));
}

std::string guest_text_for_log(std::string_view text) {
  return vorn_common::log::escape_untrusted(text, std::numeric_limits<std::size_t>::max()).text;
}

}  // namespace vorn_compute_server::cloud
