#include "kavrik/hypervisor/api.hpp"

#include <vorn_common/http_client.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kavrik {
namespace {

constexpr std::string_view kTarget = "kavrik_lib::hypervisor::api";
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

Error api_error(std::string text) { return Error(Error::Kind::ApiError, std::move(text)); }

}  // namespace

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

tl::expected<std::string, Error> api_request(const std::string& socket_path, std::string_view method,
                                             std::string_view path, const std::optional<std::string>& json_body,
                                             std::chrono::milliseconds timeout) {
  // An empty path would make the HTTP client go over TCP instead.
  if (socket_path.empty()) {
    return tl::make_unexpected(api_error(std::string("failed to connect to API socket: ") + std::strerror(ENOENT)));
  }
  vorn_common::http::Request request;
  request.method = std::string(method);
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
      const std::string reason = e.sys_errno != 0 ? std::strerror(e.sys_errno) : e.message;
      return tl::make_unexpected(api_error("failed to connect to API socket: " + reason));
    }
    vorn_common::log::event(kTarget, vorn_common::log::Level::Debug, "API connection error", {{"error", e.message}});
    if (e.kind == vorn_common::http::HttpError::Kind::BodyTooLarge) {
      return tl::make_unexpected(api_error("failed to read response: " + e.message));
    }
    return tl::make_unexpected(api_error("request failed: " + e.message));
  }
  if (response->status >= 400) {
    return tl::make_unexpected(
        api_error(fmt::format("API error {} {}: {}", response->status, http_reason_phrase(response->status),
                              vorn_common::utf8::make_valid(response->body))));
  }
  return std::move(response->body);
}

tl::expected<void, Error> api_shutdown(const std::string& socket_path, std::chrono::milliseconds timeout) {
  auto r = api_request(socket_path, "PUT", "/api/v1/vm.shutdown", std::nullopt, timeout);
  if (!r) return tl::make_unexpected(std::move(r.error()));
  return {};
}

}  // namespace kavrik
