/*
 * Sends a request through the shared HTTP client over a Unix socket and sorts the outcome into a
 * body or an ApiError. Outcomes are told apart in a fixed order: failure to connect, an over-long
 * answer, any other transport failure, then the status code. The shutdown call is a thin layer
 * that keeps the error and drops the body.
 */
#include "kavrik/hypervisor/api.hpp"

#include <vorn_common/http_client.hpp>
#include <vorn_common/http_status.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kavrik {
namespace {

constexpr std::string_view kApiLogTarget = "kavrik_lib::hypervisor::api";
// 1,048,576 bytes.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

Error api_error(std::string text) { return Error(Error::Kind::ApiError, std::move(text)); }

}  // namespace

std::string_view http_reason_phrase(long status) { return vorn_common::http::reason_phrase(status); }

tl::expected<std::string, Error> api_request(const std::string& socket_path, std::string_view method,
                                             std::string_view path, const std::optional<std::string>& json_body,
                                             std::chrono::milliseconds timeout) {
  // An empty path would make the HTTP client go over TCP instead.
  if (socket_path.empty()) {
    // Reports the same reason as a socket file that does not exist.
    return tl::make_unexpected(api_error(std::string("failed to connect to API socket: ") + std::strerror(ENOENT)));
  }
  vorn_common::http::Request request;
  request.method = std::string(method);
  // The path is appended as it stands and must begin with a slash. The host only completes the
  // URL, as the connection goes to the socket set below.
  request.url = fmt::format("http://localhost{}", path);
  request.unix_socket_path = socket_path;
  request.headers = {{"Content-Type", "application/json"}};
  if (json_body) request.body = *json_body;
  request.timeout = timeout;
  request.max_body_bytes = kMaxAnswerBytes;
  request.protocols = "http";

  auto response = vorn_common::http::http_request(request);
  if (!response) {
    const auto& e = response.error();
    if (e.connect_failed) {
      // Without a system error number the client's own message is the reason, since strerror(0)
      // would describe success.
      const std::string reason = e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.message;
      return tl::make_unexpected(api_error("failed to connect to API socket: " + reason));
    }
    vorn_common::log::event(kApiLogTarget, vorn_common::log::Level::Debug, "API connection error",
                            {{"error", e.message}});
    // Checked after the connect failure and before the general case, so that an over-long body is
    // not reported as a failed request.
    if (e.kind == vorn_common::http::HttpError::Kind::BodyTooLarge) {
      return tl::make_unexpected(api_error("failed to read response: " + e.message));
    }
    return tl::make_unexpected(api_error("request failed: " + e.message));
  }
  // Redirects count as success: a 302 returns its body like a 200.
  if (response->status >= 400) {
    // Only the error text has its UTF-8 repaired; a successful body is returned byte for byte.
    return tl::make_unexpected(
        api_error(fmt::format("API error {} {}: {}", response->status, http_reason_phrase(response->status),
                              vorn_common::utf8::make_valid(response->body))));
  }
  // A member of a local is not moved implicitly, so without std::move the body would be copied.
  return std::move(response->body);
}

tl::expected<void, Error> api_shutdown(const std::string& socket_path, std::chrono::milliseconds timeout) {
  auto r = api_request(socket_path, "PUT", "/api/v1/vm.shutdown", std::nullopt, timeout);
  if (!r) return tl::make_unexpected(std::move(r.error()));
  return {};
}

}  // namespace kavrik
