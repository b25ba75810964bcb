// The guest's side of the stream: lines, captured or written as they come.
#include "kavrik/vsock/exec.hpp"

#include "vsock_error.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kavrik {
namespace {

using vsock_detail::vsock_error;

// An unfinished line within one read is not counted: every exchange has a
// read buffer of that size anyway.
constexpr std::size_t kUncountedHeld = 8192;

const char* const kClosedEarly = "connection closed without receiving exit status (guest may have crashed)";

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: the output is lost, the exchange goes on
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Capturing wins over logging: marked_ is set only when there is a log and the output is not
// captured.
ExecStreamReader::ExecStreamReader(bool capture, const ExecOptions& options)
    : capture_(capture), options_(options), marked_(!capture && options.log) {
  if (marked_) {
    log_prefix_ =
        "guest " + vorn_common::log::escape_untrusted(options.log->vm, options.log->max_line_bytes).text + " ";
  }
}

// An exchange may end in the middle of a line, so what that line took from the shared budget is
// given back here.
ExecStreamReader::~ExecStreamReader() { release_pending(); }

// Makes room in pending_ for `needed` bytes and counts the new capacity against the budget, if
// there is one. On false nothing has changed, and feed cuts the line.
bool ExecStreamReader::hold(std::size_t needed) {
  HeldLineBudget* budget = marked_ ? options_.log->held.get() : nullptr;
  if (budget == nullptr || needed <= pending_.capacity() || (needed <= kUncountedHeld && held_ == 0)) return true;
  // Doubling keeps a line that arrives in many reads from being copied at each one. With a
  // capacity of 10000 and 12000 needed it asks for 20000, or for 15000 if that is the line limit;
  // feed has already refused a `needed` above the limit.
  const std::size_t want = std::max(needed, std::min(2 * pending_.capacity(), options_.max_line_bytes));
  const std::size_t granted = budget->take(needed, want);
  if (granted == 0) return false;
  // A fresh string gets exactly the capacity taken; growing in place could
  // round it up beyond what was counted.
  std::string bigger;
  bigger.reserve(granted);
  bigger.append(pending_);
  pending_.swap(bigger);
  // Old and new buffer exist side by side during the copy, so the old count goes back only after
  // the swap.
  budget->give_back(held_);
  held_ = granted;
  return true;
}

void ExecStreamReader::release_pending() {
  // Swapping with an empty string frees the memory, where clear() would keep the capacity. held_
  // is non-zero only after hold took from the budget, so the log and its budget are there to be
  // used below.
  std::string().swap(pending_);
  if (held_ == 0) return;
  options_.log->held->give_back(held_);
  held_ = 0;
}

void ExecStreamReader::write_out(std::string_view text) const {
  if (options_.out) {
    options_.out(text);
  } else {
    write_fd(STDOUT_FILENO, text);
  }
}

void ExecStreamReader::write_err(std::string_view text) const {
  if (options_.err) {
    options_.err(text);
  } else {
    write_fd(STDERR_FILENO, text);
  }
}

std::optional<Error> ExecStreamReader::collect(std::string_view text) {
  // The line feed that joins two lines counts too: "cd" after "ab" adds 3 bytes. The limit is
  // checked before anything is appended.
  const std::size_t added = text.size() + (output_.empty() ? 0 : 1);
  if (output_.size() + added > options_.max_output_bytes) {
    return vsock_error(fmt::format("guest output exceeds {} bytes", options_.max_output_bytes));
  }
  if (!output_.empty()) output_ += '\n';
  output_ += text;
  return std::nullopt;
}

// Handles one whole line without its line feed. nullopt means the exchange goes on; a value ends
// it, either with the guest's exit status or with an error.
std::optional<tl::expected<ExecResult, Error>> ExecStreamReader::line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  constexpr std::string_view kOutput = "OUTPUT:";
  std::optional<Error> failed;
  // The prefix is looked at before the answer is parsed, so a command that prints {"exit_code":0}
  // behind OUTPUT: does not end its own exchange.
  if (raw.starts_with(kOutput)) {
    failed = output(raw.substr(kOutput.size()), true);
  } else if (auto response = parse_exec_response(vorn_common::utf8::make_valid(raw))) {
    if (marked_) {
      end_log();
      if (response->error) write_err(marked_line("error", *response->error, false));
    } else if (!capture_ && response->error) {
      write_err(*response->error + '\n');
    }
    return ExecResult{response->exit_code, capture_ ? std::move(output_) : std::string()};
  } else {
    failed = output(raw, false);
  }
  if (failed) return tl::make_unexpected(std::move(*failed));
  return std::nullopt;
}

// Only a line that came with the OUTPUT: prefix gets a line feed when written out; other text is
// written as it is. When logging, an empty line is kept only if it had the prefix.
std::optional<Error> ExecStreamReader::output(std::string_view raw, bool output_line) {
  if (capture_) return collect(vorn_common::utf8::make_valid(raw));
  if (marked_) {
    if (output_line || !raw.empty()) log_output(raw, false);
    return std::nullopt;
  }
  const std::string text = vorn_common::utf8::make_valid(raw);
  if (output_line) {
    write_out(text + '\n');
  } else if (!text.empty()) {
    write_out(text);
  }
  return std::nullopt;
}
// Cuts the bytes into lines, with pending_ carrying an unfinished one to the next call. Once a
// line yields a result or an error, the bytes after it are left unread.
std::optional<tl::expected<ExecResult, Error>> ExecStreamReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf;
    if (marked_ && streamed_ != Streamed::No) {
      // The rest of a line cut from the log is only counted, never copied.
      std::string_view rest = bytes.substr(0, take);
      if (lf == std::string_view::npos) {
        log_dropped(rest.size());
        return std::nullopt;
      }
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      log_dropped(rest.size());
      streamed_ = Streamed::No;
      bytes.remove_prefix(lf + 1);
      continue;
    }
    const std::size_t needed = pending_.size() + take;
    // A line that goes on is held whole until its end, within the line limit
    // and the node's budget for held lines; beyond either it is cut.
    const bool too_long = streamed_ == Streamed::No &&
                          (needed > options_.max_line_bytes || (lf == std::string_view::npos && !hold(needed)));
    // Captured output cannot be passed on in pieces, so an overlong line fails the exchange. hold
    // refuses only when logging, so here the line limit alone is the cause.
    if (too_long && capture_) {
      return tl::make_unexpected(
          vsock_error(fmt::format("guest sent a line longer than {} bytes", options_.max_line_bytes)));
    }
    // Appended before the streamed line starts, because start_streamed_line looks for the prefix
    // in pending_ and passes on the line's beginning from there.
    pending_.append(bytes.substr(0, take));
    if (too_long) start_streamed_line();
    if (lf == std::string_view::npos) {
      if (streamed_ != Streamed::No) write_streamed_piece();
      return std::nullopt;
    }
    bytes.remove_prefix(lf + 1);
    if (streamed_ != Streamed::No) {
      end_streamed_line();
      continue;
    }
    // pending_ and its share of the budget are cleared before the line is handled, so the next
    // line starts from nothing.
    std::string raw = std::move(pending_);
    release_pending();
    if (auto done = line(raw)) return done;
  }
  return std::nullopt;
}

// Turns the line in pending_ into one that is passed on in pieces. The prefix is removed once and
// remembered in streamed_, which later decides on the closing line feed. Such a line never reaches
// line(), so it is not taken for the guest's answer.
void ExecStreamReader::start_streamed_line() {
  constexpr std::string_view kOutput = "OUTPUT:";
  if (std::string_view(pending_).starts_with(kOutput)) {
    streamed_ = Streamed::Output;
    pending_.erase(0, kOutput.size());
  } else {
    streamed_ = Streamed::Plain;
  }
  if (marked_) {
    log_output(pending_, true);
    release_pending();
  }
}

void ExecStreamReader::write_streamed_piece() {
  if (marked_) {
    log_dropped(pending_.size());
    pending_.clear();
    return;
  }
  // A carriage return may yet be the line's end, and a character may be cut
  // between two reads: both wait for the next piece.
  std::size_t held = 0;
  if (!pending_.empty() && pending_.back() == '\r') {
    held = 1;
  } else {
    // Looks back at most three bytes for the start of a character, as a cut UTF-8 character of up
    // to four bytes lacks at least one. If the piece ends in E2 82, back reaches E2 at 2; when
    // decode reports an invalid sequence of length 2, both bytes are held. Once AC has followed,
    // the character is whole and nothing is held.
    for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
      const auto b = static_cast<unsigned char>(pending_[pending_.size() - back]);
      if (b < 0x80) break;
      if (b >= 0xC0) {
        const auto d = vorn_common::utf8::decode(pending_, pending_.size() - back);
        if (!d.valid && d.length == back && b >= 0xC2 && b <= 0xF4) held = back;
        break;
      }
    }
  }
  if (pending_.size() == held) return;
  // Repairing the text before the held bytes are set aside would replace both halves of a cut
  // character.
  write_out(vorn_common::utf8::make_valid(std::string_view(pending_).substr(0, pending_.size() - held)));
  pending_.erase(0, pending_.size() - held);
}

// Called at the line feed, or by finish when the stream ends first. Bytes held back by
// write_streamed_piece go out now, since nothing more can complete them, and a final carriage
// return is dropped.
void ExecStreamReader::end_streamed_line() {
  std::string_view rest = pending_;
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if (marked_) {
    log_dropped(rest.size());
  } else {
    std::string text = vorn_common::utf8::make_valid(rest);
    if (streamed_ == Streamed::Output) text += '\n';
    if (!text.empty()) write_out(text);
  }
  release_pending();
  streamed_ = Streamed::No;
}

// Called once the stream has ended or failed without an answer. The result is an error unless the
// unfinished last line turns out to be the guest's answer.
tl::expected<ExecResult, Error> ExecStreamReader::finish() {
  // A streamed line cannot be the answer, so its rest is flushed and the exchange fails without
  // parsing it.
  if (streamed_ != Streamed::No) {
    end_streamed_line();
    end_log();
    return tl::make_unexpected(vsock_error(kClosedEarly));
  }
  // A last line without its line feed still counts.
  if (!pending_.empty()) {
    std::string raw = std::move(pending_);
    release_pending();
    if (auto done = line(raw)) return std::move(*done);
  }
  end_log();
  return tl::make_unexpected(vsock_error(kClosedEarly));
}

}  // namespace kavrik
