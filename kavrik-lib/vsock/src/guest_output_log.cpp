// The guest's output written as marked lines: escaped, cut, and capped per
// exchange with one line saying how much was dropped; and the node's budget
// for the unfinished lines that exchanges hold.
#include "kavrik/vsock/exec.hpp"

#include <vorn_common/log.hpp>

#include <fmt/format.h>

namespace kavrik {

const std::shared_ptr<HeldLineBudget>& HeldLineBudget::node() {
  static const auto budget = std::make_shared<HeldLineBudget>(kNodeHeldLineBytes);
  return budget;
}

std::string ExecStreamReader::marked_line(std::string_view kind, std::string_view raw, bool longer) const {
  const auto text = vorn_common::log::escape_untrusted(raw, options_.log->max_line_bytes);
  std::string line = log_prefix_ + std::string(kind) + ": " + text.text;
  if (text.cut || longer) line += fmt::format(" [line cut at {} bytes]", options_.log->max_line_bytes);
  return line + '\n';
}

void ExecStreamReader::log_output(std::string_view raw, bool longer) {
  if (!dropping_) {
    const std::string line = marked_line("output", raw, longer);
    if (logged_ + line.size() <= options_.log->max_output_bytes) {
      logged_ += line.size();
      write_out(line);
      return;
    }
    dropping_ = true;
  }
  dropped_ += raw.size();
}

void ExecStreamReader::log_dropped(std::size_t bytes) {
  if (dropping_) dropped_ += bytes;
}

void ExecStreamReader::end_log() {
  if (!dropping_ || log_ended_) return;
  log_ended_ = true;
  write_out(fmt::format("{}output dropped: {} bytes beyond the limit of {} bytes\n", log_prefix_, dropped_,
                        options_.log->max_output_bytes));
}

void ExecStreamReader::abandon() { end_log(); }

}  // namespace kavrik
