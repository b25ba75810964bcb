// The download half of the image list, over the common HTTP client.
#include <fmt/format.h>

#include <vorn_common/http_client.hpp>

#include "vorn_common/utf8.hpp"
#include "vorn_compute_server/cloud/images/image_list.hpp"

namespace vorn_compute_server::cloud {
namespace {

ImageListError fetch_error(const std::string& url, std::string_view error) {
  return {fmt::format("Failed to fetch image registry from {}: {}", url, error)};
}

}  // namespace

tl::expected<std::string, ImageListError> fetch_registry_text(const std::string& url, const ImageListLimits& limits) {
  namespace http = vorn_common::http;
  http::Request request;
  request.url = url;
  // The headers this download has always sent; the client adds no others.
  request.headers = {{"User-Agent", "vorn_compute_server/0.1.0"}, {"Accept", "*/*"}};
  // Only web URLs, for the first request and every redirect: a redirect to
  // file:// or another scheme must not read local files or reach other services.
  request.protocols = "http,https";
  request.max_redirects = limits.max_redirects;
  request.timeout = limits.timeout;
  request.max_body_bytes = limits.max_body_bytes;
  request.fail_on_http_error = true;
  request.decode_content = true;  // the size limit applies to the decoded body

  auto response = http::http_request(request);
  if (!response) {
    if (response.error().kind == http::HttpError::Kind::BodyTooLarge) {
      return tl::unexpected(ImageListError{
          fmt::format("Failed to read registry response: body is larger than {} bytes", limits.max_body_bytes)});
    }
    return tl::unexpected(fetch_error(url, response.error().message));
  }
  if (auto bad = vorn_common::utf8::first_invalid(response->body)) {
    return tl::unexpected(
        ImageListError{fmt::format("Failed to read registry response: invalid UTF-8 at byte {}", *bad)});
  }
  return std::move(response->body);
}

}  // namespace vorn_compute_server::cloud
