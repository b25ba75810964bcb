#include "vorn_compute_server/cloud/service/log_lines.hpp"

#include <iterator>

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

}  // namespace vorn_compute_server::cloud
