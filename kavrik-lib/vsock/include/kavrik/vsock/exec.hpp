// Running one command inside a guest over the VM's vsock socket.
//
// The hypervisor exposes the guest's vsock device as a Unix socket on the
// host ("vsock.sock" in the VM directory). `exec_in_guest` connects to it,
// asks for guest port 1024 ("CONNECT 1024" and a line feed; the reply line
// must begin with "OK"), sends the request as one compact JSON line
// ({"cmd":[...],"env":[...],"working_dir":null|"..."}) and then reads lines:
// "OUTPUT:<text>" is one line of the command's output; a line that reads as
// an `ExecResponse` (an object with `exit_code` and optional `error`, or the
// array [exit_code] / [exit_code, error]) ends the exchange; any other line
// counts as output as it stands. A carriage return before the line feed is
// dropped; a last line without a line feed still counts.
//
// Capturing, output lines are joined with line feeds into
// `ExecResult::output`; otherwise each "OUTPUT:" line is written with a line
// feed to `ExecOptions::out` (standard output by default), another line
// without one, and a response's `error` text with a line feed to
// `ExecOptions::err` (standard error by default).
//
// Streaming with `ExecOptions::log` set (the daemon, whose standard output
// is its log), the guest's output is written as marked lines instead, each
// one `out` call: every output line (an "OUTPUT:" line's text, or another
// line; an empty other line writes nothing) as
//   guest <vm> output: <text>
// and the final answer's `error` to `err` as
//   guest <vm> error: <text>
// where <text> is `vorn_common::log::escape_untrusted` of the guest's bytes
// (controls and ill-formed UTF-8 escaped), at most `log.max_line_bytes` of
// it, followed by " [line cut at <n> bytes]" when the line was longer. So no
// guest line can pass for one of the daemon's own. Once the lines of one
// exchange would pass `log.max_output_bytes` (counted as written, marks
// included), the rest of the output is dropped and counted, and the exchange
// ends (at its final answer, the end of the stream or a time limit) with
//   guest <vm> output dropped: <n> bytes beyond the limit of <max> bytes
// <n> counting the guest's bytes of the dropped lines (without line ends).
// The exchange itself goes on to the guest's final answer as ever.
//
// Unfinished lines are bounded for the whole node too: while a marked
// exchange holds more than one read (8 KiB) of a line it has not seen the end
// of, it counts the buffer against `GuestOutputLog::held` (by default
// `HeldLineBudget::node()`, 8 MiB shared by every exchange of the process).
// A line whose growth the budget cannot take is cut at once, as a line beyond
// `max_line_bytes` is: written marked with " [line cut at <n> bytes]" and the
// rest of it dropped (so it can no longer be the final answer). The exchange
// gives its share back as soon as the line ends or the exchange does.
//
// Guest output is outside input, so the exchange is bounded: the handshake
// (connect, CONNECT and its reply line, read up to its line feed even when it
// arrives in pieces) by `handshake_timeout`, the whole exchange by `timeout`
// (however the guest sends: one that never lets its output pause is cut off
// there too), and captured output by `max_line_bytes` per line and
// `max_output_bytes` in all. A listener that does not accept (its queue full) is connected to again
// after short pauses until a limit passes or the exchange is cancelled, so a
// stuck hypervisor holds the exchange no longer than its guest could. The
// reply must be exactly "OK", a space, the port number in decimal
// (32 bits) and a line feed, as the hypervisor sends it; the first line
// feed, 256 bytes without one, or the end of the stream ends it, and anything
// else is refused. Streamed output is not kept: a line longer than
// `max_line_bytes` is written in pieces as it arrives (an "OUTPUT:" line
// still ends with a line feed; marked, it is cut and the rest dropped) and,
// being that long, is never read as the final answer. Bytes that are not
// valid UTF-8 are replaced by U+FFFD unless marked lines escape them.
//
// Errors: `kavrik::Error::Kind::VsockError` with
//   "failed to connect to <path>: <system error>"
//   "failed to send CONNECT: <error>"
//   "failed to read CONNECT response: <error>"
//   "vsock CONNECT failed: <trimmed reply>"
//   "failed to send request: <error>"
//   "connection closed without receiving exit status (guest may have crashed)"
//   "guest sent a line longer than <n> bytes" (capturing)
//   "guest output exceeds <n> bytes" (capturing)
//   "no exit status from the guest within <n> ms" (either time limit)
//   kExchangeAbandoned, once `ExecOptions::cancel` is cancelled (checked
//   before connecting, at every wait and before every read)
// and `Json` when the request cannot be written as JSON (a text that is not
// UTF-8). A non-zero exit code is a result, not an error.
//
// One connection per call, closed on every path, so an abandoned exchange
// lets its guest go at once. Blocks the calling thread for at most the time
// limits, and no longer than until the cancellation; thread-safe. Of all the
// exchanges of the process past their first 64 KiB from the guest, at most
// one per processor takes in and handles the guest's bytes at a time: the
// others wait their turn asleep (until the time limit or the cancellation at
// the latest), so that hundreds of flooding guests leave few threads
// competing for the processors, and a command with a short answer never
// waits behind them.
#pragma once

#include "kavrik/error.hpp"

#include <vorn_common/byte_budget.hpp>
#include <vorn_common/cancel.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

struct ExecRequest {
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::optional<std::string> working_dir;
};

struct ExecResponse {
  std::int32_t exit_code = 0;
  std::optional<std::string> error;
  friend bool operator==(const ExecResponse&, const ExecResponse&) = default;
};

struct ExecResult {
  std::int32_t exit_code = 0;
  std::string output;
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// Receives text written to the caller's standard output or error.
using ExecWriter = std::function<void(std::string_view)>;

// The bytes of unfinished output lines that exchanges hold, shared by all of
// them. Thread-safe.
class HeldLineBudget : public vorn_common::ByteBudget {
 public:
  using ByteBudget::ByteBudget;
  // The node's: what every exchange of this process shares by default.
  [[nodiscard]] static const std::shared_ptr<HeldLineBudget>& node();
};

// Enough for a few whole lines at the 1 MiB line limit; the log keeps only the
// first 2048 bytes of a line anyway, and the node stays small whatever the
// number of hanging commands.
inline constexpr std::size_t kNodeHeldLineBytes = std::size_t{8} << 20;

// How streamed output is written as marked lines (see above).
struct GuestOutputLog {
  std::string vm;  // names the VM in every line
  // At most `ExecOptions::max_line_bytes`: a longer line is cut there anyway.
  std::size_t max_line_bytes = 2048;
  std::size_t max_output_bytes = std::size_t{1} << 20;
  // Unfinished lines beyond one read count against it; none: not bounded.
  std::shared_ptr<HeldLineBudget> held = HeldLineBudget::node();
};

struct ExecOptions {
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds timeout{600'000};
  std::size_t max_line_bytes = std::size_t{1} << 20;
  std::size_t max_output_bytes = std::size_t{16} << 20;
  ExecWriter out;                     // empty: the process's standard output
  ExecWriter err;                     // empty: the process's standard error
  std::optional<GuestOutputLog> log;  // streaming: marked lines instead of the output as it stands
  // When set, the exchange is abandoned once it is cancelled (its caller
  // went away, the server stops); it must outlive the call.
  const vorn_common::CancelToken* cancel = nullptr;
};

inline constexpr std::string_view kExchangeAbandoned =
    "guest exchange abandoned: its caller went away or the server is stopping";

inline constexpr std::uint32_t kGuestExecPort = 1024;

// The request line without its line feed; Json when a text is not UTF-8.
[[nodiscard]] tl::expected<std::string, Error> exec_request_line(const ExecRequest& request);

// One line (without its line end) read as the guest's final answer; absent
// when it is no such answer.
[[nodiscard]] std::optional<ExecResponse> parse_exec_response(std::string_view line);

// The guest's side of the stream after the handshake, fed in pieces as they
// arrive. `feed` returns the result once the final line came, an error when a
// limit was passed, and nothing while more is needed; `finish` reports the
// end of the stream; `abandon` ends an exchange cut short otherwise (a time
// limit), writing the marked lines' last line when output was dropped.
class ExecStreamReader {
 public:
  ExecStreamReader(bool capture, const ExecOptions& options);
  ~ExecStreamReader();
  ExecStreamReader(const ExecStreamReader&) = delete;
  ExecStreamReader& operator=(const ExecStreamReader&) = delete;

  [[nodiscard]] std::optional<tl::expected<ExecResult, Error>> feed(std::string_view bytes);
  [[nodiscard]] tl::expected<ExecResult, Error> finish();
  void abandon();

 private:
  [[nodiscard]] std::optional<tl::expected<ExecResult, Error>> line(std::string_view raw);
  // One line of output; `output_line` for the text of an "OUTPUT:" line.
  [[nodiscard]] std::optional<Error> output(std::string_view raw, bool output_line);
  [[nodiscard]] std::optional<Error> collect(std::string_view text);
  void write_out(std::string_view text) const;
  void write_err(std::string_view text) const;
  // Marked lines: one output line (`longer`: the guest's line went on past
  // `raw`), the rest of a dropped line, and the line that ends them.
  void log_output(std::string_view raw, bool longer);
  void log_dropped(std::size_t bytes);
  void end_log();
  // "guest <vm> <kind>: <escaped raw>", cut, with its line feed.
  [[nodiscard]] std::string marked_line(std::string_view kind, std::string_view raw, bool longer) const;
  // A streamed line longer than the line limit, written as it arrives.
  void start_streamed_line();
  void write_streamed_piece();
  void end_streamed_line();
  // Makes room for `needed` bytes of the unfinished line within the held
  // budget; false when the budget cannot take them. Releasing empties it.
  [[nodiscard]] bool hold(std::size_t needed);
  void release_pending();

  enum class Streamed { No, Output, Plain };

  bool capture_;
  const ExecOptions& options_;
  std::string pending_;
  std::size_t held_ = 0;  // of `pending_`, taken from the held budget
  Streamed streamed_ = Streamed::No;
  std::string output_;
  bool marked_;
  std::string log_prefix_;  // "guest <vm> "
  std::size_t logged_ = 0;
  bool dropping_ = false;
  bool log_ended_ = false;
  std::uint64_t dropped_ = 0;
};

[[nodiscard]] tl::expected<ExecResult, Error> exec_in_guest(const std::string& socket_path, const ExecRequest& request,
                                                            bool capture, const ExecOptions& options = {});

}  // namespace kavrik
