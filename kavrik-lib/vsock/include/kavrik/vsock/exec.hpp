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
// Guest output is outside input, so the exchange is bounded: the handshake
// (connect, CONNECT and its reply line, read up to its line feed even when it
// arrives in pieces) by `handshake_timeout`, the whole exchange by `timeout`,
// and captured output by `max_line_bytes` per line and `max_output_bytes` in
// all. Streamed output is not kept: a line longer than `max_line_bytes` is
// written in pieces as it arrives (an "OUTPUT:" line still ends with a line
// feed) and, being that long, is never read as the final answer. Bytes that
// are not valid UTF-8 are replaced by U+FFFD.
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
// and `Json` when the request cannot be written as JSON (a text that is not
// UTF-8). A non-zero exit code is a result, not an error.
//
// One connection per call, closed on every path. Blocks the calling thread
// for at most the time limits; thread-safe.
#pragma once

#include "kavrik/error.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

struct ExecOptions {
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds timeout{600'000};
  std::size_t max_line_bytes = std::size_t{1} << 20;
  std::size_t max_output_bytes = std::size_t{16} << 20;
  ExecWriter out;  // empty: the process's standard output
  ExecWriter err;  // empty: the process's standard error
};

inline constexpr std::uint32_t kGuestExecPort = 1024;

// The request line without its line feed; Json when a text is not UTF-8.
[[nodiscard]] tl::expected<std::string, Error> exec_request_line(const ExecRequest& request);

// One line (without its line end) read as the guest's final answer; absent
// when it is no such answer.
[[nodiscard]] std::optional<ExecResponse> parse_exec_response(std::string_view line);

// The guest's side of the stream after the handshake, fed in pieces as they
// arrive. `feed` returns the result once the final line came, an error when a
// limit was passed, and nothing while more is needed; `finish` reports the
// end of the stream.
class ExecStreamReader {
 public:
  ExecStreamReader(bool capture, const ExecOptions& options);

  [[nodiscard]] std::optional<tl::expected<ExecResult, Error>> feed(std::string_view bytes);
  [[nodiscard]] tl::expected<ExecResult, Error> finish();

 private:
  [[nodiscard]] std::optional<tl::expected<ExecResult, Error>> line(std::string_view raw);
  [[nodiscard]] std::optional<Error> collect(std::string_view text);
  void write_out(std::string_view text) const;
  void write_err(std::string_view text) const;
  // A streamed line longer than the line limit, written as it arrives.
  void start_streamed_line();
  void write_streamed_piece();
  void end_streamed_line();

  enum class Streamed { No, Output, Plain };

  bool capture_;
  const ExecOptions& options_;
  std::string pending_;
  Streamed streamed_ = Streamed::No;
  std::string output_;
};

[[nodiscard]] tl::expected<ExecResult, Error> exec_in_guest(const std::string& socket_path, const ExecRequest& request,
                                                            bool capture, const ExecOptions& options = {});

}  // namespace kavrik
