// The one HTTP client of the code base, over libcurl. Every HTTP user (the
// image list, the registry client, later the hypervisor's API socket and the
// process-manager transport) goes through it, so the rules below hold
// everywhere and libcurl's types stay out of every other header.
//
// A request goes over TCP to the URL's host, or, when `unix_socket_path` is
// set, over that Unix socket (the URL then only supplies the path and the
// Host header). What is sent is exactly: the request line, Host, Content-Length
// when there is a body, and the caller's `headers` in their order. libcurl's
// own additions are suppressed: no "Accept: */*", no "Expect: 100-continue",
// no Content-Type for a body, no User-Agent; with `decode_content` the one
// addition is libcurl's Accept-Encoding, and bodies are then decoded.
//
// Answers: the status, the headers of the final answer (names as sent; look
// them up case-insensitively with `Response::header`) and the body. A body is
// kept in memory up to `max_body_bytes`; a longer one fails the request with
// `BodyTooLarge`. With a `sink`, the body of a 2xx answer goes to the sink
// chunk by chunk instead and is not kept; the sink returns false to stop the
// transfer (`SinkFailed`; the sink keeps its own reason). Bodies of other
// answers still go to memory, capped, so callers can read error documents.
// `max_sink_bytes` bounds a body for the sink by the size the caller expects:
// a 2xx answer whose Content-Length is larger fails before any of its body is
// read, and one whose body runs past it (chunked, or with no length at all)
// fails as soon as it does, before the sink sees the byte beyond; both are
// `BodyTooLarge`.
//
// Redirects: with `max_redirects` 0 (the default) a 3xx answer is returned as
// it is and the caller applies its own rules (`resolve_url` turns a Location
// into an absolute URL). With `max_redirects` > 0 libcurl follows up to that
// many, only to the schemes in `protocols` (also the scheme of the first URL).
// `fail_on_http_error` turns a status >= 400 into a `Transport` error with
// libcurl's text.
//
// Time: `timeout` bounds the whole request (`timed_out`); `progress_floor`
// fails a transfer (`TooSlow`) that brings fewer than `bytes_per_second`
// times `window` body bytes within a window of that length, waiting for the
// answer included, so a trickle ends however long its body claims to be.
// Proxies come from the usual environment variables (not for Unix sockets).
// TLS uses the system's trusted roots with verification on.
//
// Errors (`HttpError::message`): libcurl's error text for every transport
// failure (connection, TLS, name, time-out, refused redirect, status >= 400
// when asked); "body is larger than <n> bytes"; "the body sink stopped the
// transfer"; "transfer too slow: less than <r> bytes/s over <w> s"; "cannot
// create an HTTP client".
//
// Thread-safety: a `HttpClient` is used by one thread at a time (it keeps one
// libcurl handle and its open connections for reuse); separate clients may be
// used by separate threads at once. `http_request` makes a client per call.
#pragma once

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

namespace vorn_common::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Receives body bytes as they arrive; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// The least progress a transfer must make: `bytes_per_second` on average over
// every stretch of `window` (a `bytes_per_second` of 0 sets no floor).
struct ProgressFloor {
  std::uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::string unix_socket_path;  // empty: TCP
  std::vector<Header> headers;
  std::string body;                      // sent when not empty (or when the method is not GET/HEAD)
  std::chrono::milliseconds timeout{0};  // 0: none
  ProgressFloor progress_floor;
  std::size_t max_body_bytes = std::size_t{8} << 20;
  BodySink sink;                                // empty: keep the body in memory
  std::optional<std::uint64_t> max_sink_bytes;  // none: no bound
  long max_redirects = 0;
  std::string protocols = "http,https";
  bool fail_on_http_error = false;
  bool decode_content = false;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final answer
  std::string body;             // empty when a sink took it
  std::string effective_url;

  // The value of the first header named `name` (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { Transport, BodyTooLarge, SinkFailed, TooSlow, Setup };
  Kind kind = Kind::Transport;
  std::string message;
  // The connection could not be made; `sys_errno` is the system's reason
  // when libcurl knows it (0 otherwise), for callers that report it in
  // their own words.
  bool connect_failed = false;
  int sys_errno = 0;
  // Where else the request failed, for callers that report these cases apart.
  bool timed_out = false;  // the time limit expired
  long status = 0;         // status of an answer whose head had arrived before the failure, else 0
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] tl::expected<Response, HttpError> perform(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh client.
[[nodiscard]] tl::expected<Response, HttpError> http_request(const Request& request);

// `reference` (absolute, or relative as a Location header may be) resolved
// against the absolute URL `base`; none when either cannot be parsed.
[[nodiscard]] std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

// The scheme, host and port of an absolute URL, lower-cased, with the
// scheme's default port filled in ("https://a.b:443"); none when unparsable.
// Two URLs with the same origin talk to the same server.
[[nodiscard]] std::optional<std::string> url_origin(const std::string& url);

}  // namespace vorn_common::http
