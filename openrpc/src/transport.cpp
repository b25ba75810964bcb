/*
 * One HTTP POST over a Unix socket is carried out here, and each way it can fail is turned into
 * one RpcClientError. unix_http_post checks the request path, lets the shared HTTP client do the
 * exchange, then sorts the outcome by client error, status and UTF-8 validity, in that order.
 * test_connect works on the raw socket instead and serves both as the probe when a transport is
 * built and as the first check when a path is bad. Both share the same text helpers, so a failed
 * connect or an expired limit reads alike from either route.
 */
#include "openrpc/transport.hpp"

#include <vorn_common/debug_quote.hpp>
#include <vorn_common/http_client.hpp>
#include <vorn_common/http_status.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace openrpc {
namespace {

namespace http = vorn_common::http;

std::string system_text(int err) { return std::system_category().message(err); }

std::string timeout_text(const std::string& socket_path, const TransportLimits& limits) {
  return fmt::format("no complete answer from {} within {} ms", socket_path, limits.timeout.count());
}

std::string connect_text(const std::string& socket_path, const std::string& error) {
  return fmt::format("Failed to connect to {}: {}", socket_path, error);
}

// The request target must be in origin form: "/" and then visible ASCII
// (no blank, no control, no fragment).
std::optional<std::string> bad_target(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return "request target must begin with '/': " + vorn_common::debug_quote(path);
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '#')
      return "invalid character in request target " + vorn_common::debug_quote(path);
  }
  return std::nullopt;
}

// What is wrong with `text` as UTF-8, and where.
std::string utf8_problem(std::string_view text, std::size_t at) {
  // The index must be that of the first invalid byte, inside the text. For "ab\xe2\x82" it is 2
  // and the decoded length is 2, which reaches the end at 4, so the sequence is incomplete. A 0xff
  // at index 1 is no lead byte and is reported as an invalid sequence of 1 byte.
  const auto d = vorn_common::utf8::decode(text, at);
  const auto lead = static_cast<unsigned char>(text[at]);
  // A valid lead byte whose sequence runs into the end of the text.
  if (lead >= 0xC2 && lead <= 0xF4 && at + d.length == text.size()) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, at);
}

void report_connection_error(const std::string& error) {
  std::fputs(("OpenRPC transport: connection error: " + error + "\n").c_str(), stderr);
}

}  // namespace

RpcClientError RpcClientError::rpc_error(std::int64_t code, std::string message, std::optional<nlohmann::json> data) {
  // The text stays empty for this kind; display and debug read code, message and data instead.
  RpcClientError e = of(Kind::RpcError, {});
  e.code = code;
  e.message = std::move(message);
  e.data = std::move(data);
  return e;
}

std::string RpcClientError::display() const {
  switch (kind) {
    case Kind::Connection: return "Connection error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::Deserialization: return "Deserialization error: " + text;
    case Kind::Transport: return "Transport error: " + text;
    case Kind::RpcError: {
      std::string out = fmt::format("RPC error {}: {}", code, message);
      // The replace handler matters because the default one throws on a string with invalid UTF-8,
      // and building an error text must not fail for that.
      if (data) out += " (data: " + data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
      return out;
    }
    case Kind::Timeout: return "Timeout: " + text;
    case Kind::InvalidResponse: return "Invalid response: " + text;
  }
  // The switch covers every enumerator, so this is reached only by a kind value outside the enum.
  return text;
}

std::string RpcClientError::debug() const {
  const auto quoted = vorn_common::debug_quote(text);
  switch (kind) {
    case Kind::Connection: return "Connection(" + quoted + ")";
    case Kind::Serialization: return "Serialization(" + quoted + ")";
    case Kind::Deserialization: return "Deserialization(" + quoted + ")";
    case Kind::Transport: return "Transport(" + quoted + ")";
    case Kind::RpcError:
      // Doubled braces are how fmt writes a literal brace.
      return fmt::format("RpcError {{ code: {}, message: {}, data: {} }}", code, vorn_common::debug_quote(message),
                         data ? "Some(" + data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")"
                              : std::string("None"));
    case Kind::Timeout: return "Timeout(" + quoted + ")";
    case Kind::InvalidResponse: return "InvalidResponse(" + quoted + ")";
  }
  return quoted;
}

// Codes are padded to three digits, so 7 would start with "007".
std::string status_text(long code) { return fmt::format("{:03} {}", code, vorn_common::http::reason_phrase(code)); }

tl::expected<void, RpcClientError> test_connect(const std::string& socket_path, const TransportLimits& limits) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the field is refused too, since the terminating null needs a byte. An
  // embedded null would end the path early and name another socket. Both cases are reported with
  // the system's text for a name that is too long.
  if (socket_path.size() >= sizeof addr.sun_path || socket_path.find('\0') != std::string::npos) {
    return tl::unexpected(RpcClientError::connection(connect_text(socket_path, system_text(ENAMETOOLONG))));
  }
  // The copy writes no terminator; the zeroed address supplies it.
  socket_path.copy(addr.sun_path, socket_path.size());
  const vorn_common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return tl::unexpected(RpcClientError::connection(connect_text(socket_path, system_text(errno))));
  // A Unix-socket connect waits while the listener's backlog is full; the
  // send time-out bounds that wait.
  if (limits.timeout.count() > 0) {
    // A limit of 300 ms becomes 0 s and 300000 us. A limit of zero or less skips this, leaving the
    // connect without a time-out.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limits.timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limits.timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // errno is saved at once because later calls may overwrite it.
  const int err = errno;
  if (rc == 0) return {};
  // On Linux a connect stopped by the send time-out reports one of these codes, so they mean an
  // expired limit and not a refused connection.
  if (err == EAGAIN || err == EINPROGRESS) {
    return tl::unexpected(RpcClientError::timeout(timeout_text(socket_path, limits)));
  }
  return tl::unexpected(RpcClientError::connection(connect_text(socket_path, system_text(err))));
}

tl::expected<std::string, RpcClientError> unix_http_post(const std::string& socket_path, const std::string& path,
                                                         std::string_view body, const TransportLimits& limits) {
  if (auto why = bad_target(path)) {
    // The connection comes first: an unreachable peer is reported as such.
    if (auto c = test_connect(socket_path, limits); !c) return tl::unexpected(std::move(c.error()));
    return tl::unexpected(RpcClientError::transport("Failed to build request: " + *why));
  }
  http::Request request;
  request.method = "POST";
  // The host in the URL only fills the Host header; the connection itself goes to the socket path.
  request.url = "http://localhost" + path;
  request.unix_socket_path = socket_path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  request.timeout = limits.timeout;
  request.max_body_bytes = limits.max_body_bytes;

  auto response = http::http_request(request);
  if (!response) {
    const auto& e = response.error();
    // The time-out is tested first, so an expired limit is reported as Timeout even if it ran out
    // during the connect.
    if (e.timed_out) return tl::unexpected(RpcClientError::timeout(timeout_text(socket_path, limits)));
    if (e.connect_failed) {
      return tl::unexpected(RpcClientError::connection(
          connect_text(socket_path, e.sys_errno != 0 ? system_text(e.sys_errno) : e.message)));
    }
    // A setup error returns before the report to standard error, which is kept for connections
    // that broke after they were made.
    if (e.kind == http::HttpError::Kind::Setup) {
      return tl::unexpected(RpcClientError::transport("Failed to build request: " + e.message));
    }
    report_connection_error(e.message);
    // A known status means that the head had arrived, so the failure lies in the body. A body over
    // the cap counts as a body failure whatever the status field holds.
    if (e.status != 0 || e.kind == http::HttpError::Kind::BodyTooLarge) {
      return tl::unexpected(RpcClientError::transport("Failed to read response body: " + e.message));
    }
    return tl::unexpected(RpcClientError::transport("Request failed: " + e.message));
  }
  const long status = response->status;
  // The status is judged before the encoding, so an error answer with broken bytes is still
  // reported as an HTTP error, with those bytes replaced.
  if (status < 200 || status > 299) {
    return tl::unexpected(RpcClientError::transport(
        fmt::format("HTTP {} from {}: {}", status_text(status), path, vorn_common::utf8::make_valid(response->body))));
  }
  if (auto at = vorn_common::utf8::first_invalid(response->body)) {
    return tl::unexpected(
        RpcClientError::deserialization("Response is not valid UTF-8: " + utf8_problem(response->body, *at)));
  }
  // The body is a member of the response and not a local variable, so without the move it would be
  // copied.
  return std::move(response->body);
}

tl::expected<UnixHttpTransport, RpcClientError> UnixHttpTransport::connect(std::string socket_path, std::string path,
                                                                           TransportLimits limits) {
  // The probe checks only the socket. A bad request path passes here and shows up at the first
  // post.
  if (auto c = test_connect(socket_path, limits); !c) return tl::unexpected(std::move(c.error()));
  return UnixHttpTransport(std::move(socket_path), std::move(path), limits);
}

}  // namespace openrpc
