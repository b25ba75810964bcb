// JSON-RPC over HTTP/1.1 on a Unix socket: the transport through which the
// daemon reaches the process-manager service, and `RpcClientError`, the error
// of this transport and of every process-manager call.
//
// The transport knows nothing of JSON-RPC: it posts a body that is already
// JSON text to `path` over the socket and hands back the answer's body. Every
// exchange opens a connection of its own and closes it once the answer is
// read; there is no pool and no retry. The request carries exactly the
// request line, "Host: localhost", "Content-Type: application/json" and the
// body's length (through the one HTTP client of the code base).
//
// Every exchange is bounded by `TransportLimits`: a time limit for the whole
// exchange (connect included) and a cap on the answer's body, so that a hung
// or babbling peer cannot hold a request handler or a job monitor for ever.
// An expired limit is `Timeout`; a body over the cap fails the read of the
// body (`Transport`).
//
// Errors, by where they happen:
//   connect           Connection  "Failed to connect to <socket>: <system error>"
//   bad request path  Transport   "Failed to build request: <why>"
//   send / head       Transport   "Request failed: <client error>"
//   body              Transport   "Failed to read response body: <client error>"
//   status not 2xx    Transport   "HTTP <code> <reason> from <path>: <body, invalid UTF-8 replaced>"
//   body not UTF-8    Deserialization "Response is not valid UTF-8: <what and where>"
//   time limit        Timeout     "no complete answer from <socket> within <n> ms"
// A connection that fails after it was made (send, head, body) also writes
// "OpenRPC transport: connection error: <client error>" to standard error.
//
// The operations block the calling thread for one exchange; in the daemon
// they run on blocking-pool threads, never on I/O threads.
//
// Thread-safety: no shared state; a transport and the free functions may be
// used from any number of threads at once, each exchange on its own
// connection.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace openrpc {

struct RpcClientError {
  // In the order of the protocol's error variants.
  enum class Kind { Connection, Serialization, Deserialization, Transport, RpcError, Timeout, InvalidResponse };

  Kind kind = Kind::Transport;
  std::string text;                    // every kind but RpcError
  std::int64_t code = 0;               // RpcError
  std::string message;                 // RpcError
  std::optional<nlohmann::json> data;  // RpcError; absent when the answer had none

  [[nodiscard]] static RpcClientError connection(std::string text) { return of(Kind::Connection, std::move(text)); }
  [[nodiscard]] static RpcClientError serialization(std::string text) {
    return of(Kind::Serialization, std::move(text));
  }
  [[nodiscard]] static RpcClientError deserialization(std::string text) {
    return of(Kind::Deserialization, std::move(text));
  }
  [[nodiscard]] static RpcClientError transport(std::string text) { return of(Kind::Transport, std::move(text)); }
  [[nodiscard]] static RpcClientError timeout(std::string text) { return of(Kind::Timeout, std::move(text)); }
  [[nodiscard]] static RpcClientError invalid_response(std::string text) {
    return of(Kind::InvalidResponse, std::move(text));
  }
  [[nodiscard]] static RpcClientError rpc_error(std::int64_t code, std::string message,
                                                std::optional<nlohmann::json> data);

  [[nodiscard]] static RpcClientError of(Kind kind_in, std::string text_in) {
    RpcClientError e;
    e.kind = kind_in;
    e.text = std::move(text_in);
    return e;
  }

  // "Connection error: <text>", ..., "RPC error <code>: <message>[ (data: <compact JSON>)]".
  [[nodiscard]] std::string display() const;
  // The diagnostic form: `Connection("<text>")`, `RpcError { code: <c>, message: "<m>", data: Some(<json>) }`.
  [[nodiscard]] std::string debug() const;
};

struct TransportLimits {
  std::chrono::milliseconds timeout{30'000};           // whole exchange, connect included
  std::size_t max_body_bytes = std::size_t{16} << 20;  // answer body
};

// One connect to `socket_path` (closed at once, nothing sent), bounded by
// `limits.timeout`. Connection or Timeout errors as above.
[[nodiscard]] tl::expected<void, RpcClientError> test_connect(const std::string& socket_path,
                                                              const TransportLimits& limits = {});

// One exchange: POST `body` to `path` over `socket_path`; the answer's body.
[[nodiscard]] tl::expected<std::string, RpcClientError> unix_http_post(const std::string& socket_path,
                                                                       const std::string& path, std::string_view body,
                                                                       const TransportLimits& limits = {});

// The socket and request path of one peer, immutable once built.
class UnixHttpTransport {
 public:
  // Proves with a test connection that something accepts connections at
  // `socket_path`, then returns the transport.
  [[nodiscard]] static tl::expected<UnixHttpTransport, RpcClientError> connect(std::string socket_path,
                                                                               std::string path,
                                                                               TransportLimits limits = {});

  [[nodiscard]] const std::string& socket_path() const noexcept { return socket_path_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const TransportLimits& limits() const noexcept { return limits_; }

  [[nodiscard]] tl::expected<std::string, RpcClientError> post(std::string_view body) const {
    return unix_http_post(socket_path_, path_, body, limits_);
  }

 private:
  UnixHttpTransport(std::string socket_path, std::string path, TransportLimits limits)
      : socket_path_(std::move(socket_path)), path_(std::move(path)), limits_(limits) {}

  std::string socket_path_;
  std::string path_;
  TransportLimits limits_;
};

// "404 Not Found"; "<code> <unknown status code>" for a code without a phrase.
[[nodiscard]] std::string status_text(long code);

}  // namespace openrpc
