// Calls to cloud-hypervisor's REST API over its Unix socket ("api.sock" in
// the VM directory), through the code base's one HTTP client.
//
// `api_request` sends one HTTP/1.1 request on a fresh connection: the method,
// the path (under a local host name), the header "Content-Type:
// application/json" (also without a body) and the body. A status of 400 or
// above is an error; any other status returns the body.
//
// Every call is bounded by `timeout`: a hypervisor that accepts the
// connection and never answers would otherwise hold the caller (and a stop,
// with every other VM operation behind the driver's lock) for ever. Answers
// are capped at 1 MiB.
//
// Errors (`kavrik::Error::Kind::ApiError`, displayed behind "API error: "):
//   "failed to connect to API socket: <system error>"
//   "request failed: <transport error>" (also when the time limit passed)
//   "failed to read response: <reason>" (an over-long body)
//   "API error <code> <reason phrase>: <body>" for a status >= 400, the
//   phrase "<unknown status code>" for codes without one and the body
//   decoded as UTF-8 with invalid sequences replaced.
//
// Logs DEBUG "API connection error" with `error` (target
// "kavrik_lib::hypervisor::api") when the exchange fails after connecting.
// Blocks the calling thread for at most `timeout`; thread-safe.
#pragma once

#include "kavrik/error.hpp"

#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kavrik {

inline constexpr std::chrono::milliseconds kApiTimeout{10'000};

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
[[nodiscard]] std::string_view http_reason_phrase(long status);

// `json_body`: compact JSON text sent as the body; absent: an empty body.
[[nodiscard]] tl::expected<std::string, Error> api_request(const std::string& socket_path, std::string_view method,
                                                           std::string_view path,
                                                           const std::optional<std::string>& json_body = std::nullopt,
                                                           std::chrono::milliseconds timeout = kApiTimeout);

// PUT /api/v1/vm.shutdown without a body; the answer's body is dropped.
[[nodiscard]] tl::expected<void, Error> api_shutdown(const std::string& socket_path,
                                                     std::chrono::milliseconds timeout = kApiTimeout);

}  // namespace kavrik
