// The exchange over the VM's vsock socket: connect, handshake, request, and
// the guest's stream read under the time limits.
#include "kavrik/vsock/exec.hpp"

#include "guest_turns.hpp"
#include "vsock_error.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

namespace kavrik {
namespace {

using Clock = std::chrono::steady_clock;
using vsock_detail::GuestTurns;
using vsock_detail::vsock_error;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits for `events` on `fd`, the deadline and the caller's cancellation.
Wait wait_for(int fd, short events, Clock::time_point deadline, const vorn_common::CancelToken *cancel) {
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{fd, events, 0});
    if (cancel != nullptr) {
      if (cancel->cancelled()) return Wait::Cancelled;
      cancel->poll_fds(fds);
    }
    const int rc = ::poll(fds.data(), fds.size(), remaining_ms(deadline));
    if (rc > 0 && fds[0].revents != 0) return Wait::Ready;
    if (rc == 0) return Wait::TimedOut;
    if (rc < 0 && errno != EINTR) return Wait::Failed;
    // Woken by the cancellation: asked again above.
  }
}

// Sends everything; the errno of a failure (ETIMEDOUT at the deadline,
// ECANCELED once cancelled).
int send_all(int fd, std::string_view bytes, Clock::time_point deadline, const vorn_common::CancelToken *cancel) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    const Wait w = wait_for(fd, POLLOUT, deadline, cancel);
    if (w == Wait::TimedOut) return ETIMEDOUT;
    if (w == Wait::Cancelled) return ECANCELED;
    if (w == Wait::Failed) return errno;
  }
  return 0;
}

struct ReadResult {
  ssize_t n = 0;  // > 0 bytes, 0 end of stream, < 0 failure
  int error = 0;  // ETIMEDOUT at the deadline, ECANCELED once cancelled
};

ReadResult read_some(int fd, char *buf, std::size_t size, Clock::time_point deadline,
                     const vorn_common::CancelToken *cancel) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return {n, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {-1, errno};
    const Wait w = wait_for(fd, POLLIN, deadline, cancel);
    if (w == Wait::TimedOut) return {-1, ETIMEDOUT};
    if (w == Wait::Cancelled) return {-1, ECANCELED};
    if (w == Wait::Failed) return {-1, errno};
  }
}

// A listener that does not accept in time (its queue full) refuses a
// non-blocking connect with EAGAIN, and nothing tells when it has room
// again: the connect is tried again after short pauses, each a wait on the
// cancellation. 0, or the errno of a failure (ETIMEDOUT at the deadline,
// ECANCELED once cancelled).
int connect_within(int fd, const sockaddr_un &addr, Clock::time_point deadline,
                   const vorn_common::CancelToken *cancel) {
  constexpr std::chrono::milliseconds kLongestPause{50};
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    const auto now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    const Wait w = wait_for(-1, 0, std::min(deadline, now + pause), cancel);
    if (w == Wait::Cancelled) return ECANCELED;
    if (w == Wait::Failed) return errno;
    pause = std::min(pause * 2, kLongestPause);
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

Error abandoned() { return vsock_error(std::string(kExchangeAbandoned)); }

// The error of a step that failed with `e`, `what` naming the step.
Error step_failed(std::string_view what, int e, std::chrono::milliseconds limit) {
  if (e == ETIMEDOUT) return timed_out(limit);
  if (e == ECANCELED) return abandoned();
  return vsock_error(fmt::format("{}: {}", what, std::strerror(e)));
}

}  // namespace

tl::expected<ExecResult, Error> exec_in_guest(const std::string &socket_path, const ExecRequest &request, bool capture,
                                              const ExecOptions &options) {
  const auto start = Clock::now();
  const auto handshake_deadline = start + options.handshake_timeout;
  const auto deadline = start + options.timeout;
  const vorn_common::CancelToken *cancel = options.cancel;
  if (cancel != nullptr && cancel->cancelled()) return tl::make_unexpected(abandoned());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto connect_error = [&](int e) {
    return vsock_error(fmt::format("failed to connect to {}: {}", socket_path, std::strerror(e)));
  };
  if (socket_path.size() >= sizeof(addr.sun_path)) return tl::make_unexpected(connect_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Every step waits in poll, under the deadlines and the cancellation.
  const vorn_common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return tl::make_unexpected(connect_error(errno));
  // The connect is part of the handshake, and of the whole exchange.
  const bool handshake_first = handshake_deadline <= deadline;
  const auto connect_limit = handshake_first ? options.handshake_timeout : options.timeout;
  if (int e = connect_within(sock.get(), addr, handshake_first ? handshake_deadline : deadline, cancel); e != 0) {
    if (e == ETIMEDOUT || e == ECANCELED) return tl::make_unexpected(step_failed("", e, connect_limit));
    return tl::make_unexpected(connect_error(e));
  }

  if (int e = send_all(sock.get(), fmt::format("CONNECT {}\n", kGuestExecPort), handshake_deadline, cancel); e != 0) {
    return tl::make_unexpected(step_failed("failed to send CONNECT", e, options.handshake_timeout));
  }

  // The reply line may come in pieces; what follows its line feed already
  // belongs to the guest's stream.
  constexpr std::size_t kMaxReply = 256;
  std::string reply;
  std::string after_reply;
  char buf[8192];
  for (;;) {
    ReadResult r = read_some(sock.get(), buf, kMaxReply - reply.size(), handshake_deadline, cancel);
    if (r.n < 0) {
      return tl::make_unexpected(step_failed("failed to read CONNECT response", r.error, options.handshake_timeout));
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
  if (int e = send_all(sock.get(), *line, deadline, cancel); e != 0) {
    return tl::make_unexpected(step_failed("failed to send request", e, options.timeout));
  }

  ExecStreamReader reader(capture, options);
  if (auto done = reader.feed(after_reply)) return std::move(*done);
  // The exchange cut short at its deadline (ETIMEDOUT) or its cancellation.
  const auto cut_short = [&](int e) {
    reader.abandon();
    return tl::make_unexpected(e == ETIMEDOUT ? timed_out(options.timeout) : abandoned());
  };
  // Past its first bytes, what the guest sends is taken and handled in a
  // turn; the wait for more holds none. A command that answers with a few
  // lines never waits behind the guests that flood.
  constexpr std::size_t kBytesBeforeTurns = 64 << 10;
  std::size_t received = after_reply.size();
  for (;;) {
    // A guest that never lets its stream run dry is read without a wait:
    // the limits are looked at before every read all the same.
    if (Clock::now() >= deadline) return cut_short(ETIMEDOUT);
    if (cancel != nullptr && cancel->cancelled()) return cut_short(ECANCELED);
    ssize_t n = 0;
    int error = 0;
    std::optional<tl::expected<ExecResult, Error>> done;
    {
      std::optional<GuestTurns::Turn> turn;
      if (received >= kBytesBeforeTurns) {
        auto taken = GuestTurns::node().take(deadline, cancel);
        if (!taken) return cut_short(taken.error());
        turn.emplace(std::move(*taken));
      }
      char *into = turn && turn->buffer() != nullptr ? turn->buffer() : buf;
      const std::size_t room = into == buf ? sizeof(buf) : GuestTurns::kBufferBytes;
      do {
        n = ::recv(sock.get(), into, room, 0);
      } while (n < 0 && errno == EINTR);
      error = n < 0 ? errno : 0;
      if (n > 0) {
        received += static_cast<std::size_t>(n);
        done = reader.feed(std::string_view(into, static_cast<std::size_t>(n)));
      }
    }
    if (done) return std::move(*done);
    if (n > 0) continue;
    if (n == 0 || error != EAGAIN) return reader.finish();
    const Wait w = wait_for(sock.get(), POLLIN, deadline, cancel);
    if (w == Wait::TimedOut) return cut_short(ETIMEDOUT);
    if (w == Wait::Cancelled) return cut_short(ECANCELED);
    if (w == Wait::Failed) return reader.finish();
  }
}

}  // namespace kavrik
