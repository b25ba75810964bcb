#include "kavrik/vsock/exec.hpp"

#include <vorn_common/json_reader.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace kavrik {
namespace {

using Clock = std::chrono::steady_clock;
namespace json = vorn_common::json;

Error vsock_error(std::string text) { return Error(Error::Kind::VsockError, std::move(text)); }

const char* const kClosedEarly = "connection closed without receiving exit status (guest may have crashed)";

std::optional<std::int32_t> as_i32(const json::Node& n) {
  if (n.kind == json::Node::Kind::Unsigned) {
    if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n.unsigned_value);
  }
  if (n.kind == json::Node::Kind::Integer) {
    if (n.integer < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return static_cast<std::int32_t>(n.integer);
  }
  return std::nullopt;
}

// `error` as a string, null or missing (nullopt inside); nothing on a wrong kind.
std::optional<std::optional<std::string>> as_error_text(const json::Node* n) {
  if (n == nullptr || n->is_null()) return std::optional<std::string>();
  if (n->is_string()) return std::optional<std::string>(n->text);
  return std::nullopt;
}

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: the output is lost, the exchange goes on
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Wait { Ready, TimedOut, Failed };

Wait wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return Wait::Ready;
    if (rc == 0) return Wait::TimedOut;
    if (errno != EINTR) return Wait::Failed;
  }
}

// Sends everything; the errno of a failure (ETIMEDOUT at the deadline).
int send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    Wait w = wait_for(fd, POLLOUT, deadline);
    if (w == Wait::TimedOut) return ETIMEDOUT;
    if (w == Wait::Failed) return errno;
  }
  return 0;
}

struct ReadResult {
  ssize_t n = 0;  // > 0 bytes, 0 end of stream, < 0 failure
  int error = 0;
  bool timed_out = false;
};

ReadResult read_some(int fd, char* buf, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return {n, 0, false};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {-1, errno, false};
    Wait w = wait_for(fd, POLLIN, deadline);
    if (w == Wait::TimedOut) return {-1, ETIMEDOUT, true};
    if (w == Wait::Failed) return {-1, errno, false};
  }
}

// "OK <port>" and a line feed, the port a 32-bit number in decimal: what the
// hypervisor answers a CONNECT it forwarded.
bool well_formed_reply(std::string_view reply) {
  constexpr std::string_view kOk = "OK ";
  if (!reply.starts_with(kOk) || !reply.ends_with('\n')) return false;
  const std::string_view port = reply.substr(kOk.size(), reply.size() - kOk.size() - 1);
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size();
}

Error timed_out(std::chrono::milliseconds limit) {
  return vsock_error(fmt::format("no exit status from the guest within {} ms", limit.count()));
}

}  // namespace

tl::expected<std::string, Error> exec_request_line(const ExecRequest& request) {
  try {
    nlohmann::ordered_json j;
    j["cmd"] = request.cmd;
    j["env"] = request.env;
    j["working_dir"] = request.working_dir ? nlohmann::ordered_json(*request.working_dir) : nlohmann::ordered_json();
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(Error(JsonError{e.what(), 0, 0, false}));
  }
}

std::optional<ExecResponse> parse_exec_response(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return std::nullopt;
  const json::Node* code = nullptr;
  const json::Node* error = nullptr;
  if (doc->is_object()) {
    for (const auto& m : doc->members) {
      const json::Node** slot = m.first == "exit_code" ? &code : m.first == "error" ? &error : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return std::nullopt;  // a member given twice
      *slot = &m.second;
    }
  } else if (doc->is_array()) {
    if (doc->elements.empty() || doc->elements.size() > 2) return std::nullopt;
    code = &doc->elements[0];
    if (doc->elements.size() == 2) error = &doc->elements[1];
  } else {
    return std::nullopt;
  }
  if (code == nullptr) return std::nullopt;
  auto exit_code = as_i32(*code);
  auto text = as_error_text(error);
  if (!exit_code || !text) return std::nullopt;
  return ExecResponse{*exit_code, std::move(*text)};
}

ExecStreamReader::ExecStreamReader(bool capture, const ExecOptions& options)
    : capture_(capture), options_(options), marked_(!capture && options.log) {
  if (marked_) {
    log_prefix_ =
        "guest " + vorn_common::log::escape_untrusted(options.log->vm, options.log->max_line_bytes).text + " ";
  }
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
  const std::size_t added = text.size() + (output_.empty() ? 0 : 1);
  if (output_.size() + added > options_.max_output_bytes) {
    return vsock_error(fmt::format("guest output exceeds {} bytes", options_.max_output_bytes));
  }
  if (!output_.empty()) output_ += '\n';
  output_ += text;
  return std::nullopt;
}

std::optional<tl::expected<ExecResult, Error>> ExecStreamReader::line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  constexpr std::string_view kOutput = "OUTPUT:";
  std::optional<Error> failed;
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

std::optional<tl::expected<ExecResult, Error>> ExecStreamReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf;
    const bool too_long = streamed_ == Streamed::No && pending_.size() + take > options_.max_line_bytes;
    if (too_long && capture_) {
      return tl::make_unexpected(
          vsock_error(fmt::format("guest sent a line longer than {} bytes", options_.max_line_bytes)));
    }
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
    std::string raw = std::move(pending_);
    pending_.clear();
    if (auto done = line(raw)) return done;
  }
  return std::nullopt;
}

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
    pending_.clear();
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
  write_out(vorn_common::utf8::make_valid(std::string_view(pending_).substr(0, pending_.size() - held)));
  pending_.erase(0, pending_.size() - held);
}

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
  pending_.clear();
  streamed_ = Streamed::No;
}

tl::expected<ExecResult, Error> ExecStreamReader::finish() {
  if (streamed_ != Streamed::No) {
    end_streamed_line();
    end_log();
    return tl::make_unexpected(vsock_error(kClosedEarly));
  }
  // A last line without its line feed still counts.
  if (!pending_.empty()) {
    std::string raw = std::move(pending_);
    pending_.clear();
    if (auto done = line(raw)) return std::move(*done);
  }
  end_log();
  return tl::make_unexpected(vsock_error(kClosedEarly));
}

tl::expected<ExecResult, Error> exec_in_guest(const std::string& socket_path, const ExecRequest& request, bool capture,
                                              const ExecOptions& options) {
  const auto start = Clock::now();
  const auto handshake_deadline = start + options.handshake_timeout;
  const auto deadline = start + options.timeout;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto connect_error = [&](int e) {
    return vsock_error(fmt::format("failed to connect to {}: {}", socket_path, std::strerror(e)));
  };
  if (socket_path.size() >= sizeof(addr.sun_path)) return tl::make_unexpected(connect_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const vorn_common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return tl::make_unexpected(connect_error(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return tl::make_unexpected(connect_error(errno));
  }
  // Blocking steps from here on wait in poll, under the deadlines.
  (void)::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);

  if (int e = send_all(sock.get(), fmt::format("CONNECT {}\n", kGuestExecPort), handshake_deadline); e != 0) {
    if (e == ETIMEDOUT) return tl::make_unexpected(timed_out(options.handshake_timeout));
    return tl::make_unexpected(vsock_error(fmt::format("failed to send CONNECT: {}", std::strerror(e))));
  }

  // The reply line may come in pieces; what follows its line feed already
  // belongs to the guest's stream.
  constexpr std::size_t kMaxReply = 256;
  std::string reply;
  std::string after_reply;
  char buf[8192];
  for (;;) {
    ReadResult r = read_some(sock.get(), buf, kMaxReply - reply.size(), handshake_deadline);
    if (r.timed_out) return tl::make_unexpected(timed_out(options.handshake_timeout));
    if (r.n < 0) {
      return tl::make_unexpected(
          vsock_error(fmt::format("failed to read CONNECT response: {}", std::strerror(r.error))));
    }
    if (r.n == 0) break;
    reply.append(buf, static_cast<std::size_t>(r.n));
    if (const std::size_t lf = reply.find('\n'); lf != std::string::npos) {
      after_reply = reply.substr(lf + 1);
      reply.resize(lf + 1);
      break;
    }
    if (reply.size() >= kMaxReply) break;
  }
  const std::string reply_text = vorn_common::utf8::make_valid(reply);
  if (!well_formed_reply(reply)) {
    return tl::make_unexpected(
        vsock_error("vsock CONNECT failed: " + std::string(vorn_common::utf8::trim_white_space(reply_text))));
  }

  auto line = exec_request_line(request);
  if (!line) return tl::make_unexpected(std::move(line.error()));
  *line += '\n';
  if (int e = send_all(sock.get(), *line, deadline); e != 0) {
    if (e == ETIMEDOUT) return tl::make_unexpected(timed_out(options.timeout));
    return tl::make_unexpected(vsock_error(fmt::format("failed to send request: {}", std::strerror(e))));
  }

  ExecStreamReader reader(capture, options);
  if (auto done = reader.feed(after_reply)) return std::move(*done);
  for (;;) {
    ReadResult r = read_some(sock.get(), buf, sizeof(buf), deadline);
    if (r.timed_out) {
      reader.abandon();
      return tl::make_unexpected(timed_out(options.timeout));
    }
    if (r.n <= 0) return reader.finish();
    if (auto done = reader.feed(std::string_view(buf, static_cast<std::size_t>(r.n)))) return std::move(*done);
  }
}

}  // namespace kavrik
