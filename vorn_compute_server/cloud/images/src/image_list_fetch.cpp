// The download half of the image list: the only user of libcurl here.
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "vorn_common/utf8.hpp"
#include "vorn_compute_server/cloud/images/image_list.hpp"

namespace vorn_compute_server::cloud {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t n = size * count;
  if (n > body->limit - body->text.size()) {
    body->too_large = true;
    return 0;  // makes the transfer fail with a write error
  }
  body->text.append(data, n);
  return n;
}

ImageListError fetch_error(const std::string& url, std::string_view error) {
  return {fmt::format("Failed to fetch image registry from {}: {}", url, error)};
}

}  // namespace

tl::expected<std::string, ImageListError> fetch_registry_text(const std::string& url, const ImageListLimits& limits) {
  global_init_once();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return tl::unexpected(fetch_error(url, "cannot create an HTTP client"));
  CURL* h = curl.get();
  Body body;
  body.limit = limits.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Only web URLs, for the first request and every redirect: a redirect to
  // file:// or another scheme must not read local files or reach other services.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups in a threaded process
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // the size limit applies to the decoded body
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vorn_compute_server/0.1.0");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode rc = curl_easy_perform(h);
  if (body.too_large) {
    return tl::unexpected(ImageListError{
        fmt::format("Failed to read registry response: body is larger than {} bytes", limits.max_body_bytes)});
  }
  if (rc != CURLE_OK) {
    std::string_view error = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
    return tl::unexpected(fetch_error(url, error));
  }
  if (auto bad = vorn_common::utf8::first_invalid(body.text)) {
    return tl::unexpected(ImageListError{
        fmt::format("Failed to read registry response: invalid UTF-8 at byte {}", *bad)});
  }
  return std::move(body.text);
}

}  // namespace vorn_compute_server::cloud
