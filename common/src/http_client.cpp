// The libcurl adapter: the only file of the code base that includes curl.h.
#include "vorn_common/http_client.hpp"

#include "vorn_common/shared_library.hpp"
#include "vorn_common/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <optional>
#include <string>

namespace vorn_common::http {
namespace {

// libcurl is opened on first use (see vorn_common/shared_library.hpp): a
// process that makes no request never loads it.
struct Curl {
  // The types come from curl.h, so calls are checked against the declared signatures although the
  // addresses are found at run time.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// The library's functions, globally initialised; none when it cannot be
// opened, the reason in `error`.
struct LoadedCurl {
  std::optional<Curl> api;
  std::string error;
};

// The static is set up once even when threads arrive together, which keeps curl_global_init to one
// call. A failure is kept too: later callers get the same error and the library is not tried
// again.
const LoadedCurl& loaded_curl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl l;
    auto library = SharedLibrary::open("libcurl.so.4");
    if (!library) {
      l.error = std::move(library.error());
      return l;
    }
    Curl c;
    const bool bound =
        library->bind(c.global_init, "curl_global_init") && library->bind(c.easy_init, "curl_easy_init") &&
        library->bind(c.easy_cleanup, "curl_easy_cleanup") && library->bind(c.easy_reset, "curl_easy_reset") &&
        library->bind(c.easy_setopt, "curl_easy_setopt") && library->bind(c.easy_perform, "curl_easy_perform") &&
        library->bind(c.easy_getinfo, "curl_easy_getinfo") && library->bind(c.easy_strerror, "curl_easy_strerror") &&
        library->bind(c.slist_append, "curl_slist_append") && library->bind(c.slist_free_all, "curl_slist_free_all") &&
        library->bind(c.url, "curl_url") && library->bind(c.url_cleanup, "curl_url_cleanup") &&
        library->bind(c.url_get, "curl_url_get") && library->bind(c.url_set, "curl_url_set") &&
        library->bind(c.free, "curl_free");
    if (!bound) {
      l.error = "libcurl.so.4 lacks a function this program needs";
      return l;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    // Stored only after all the functions are bound, so code that finds an api can call any of
    // them.
    l.api = c;
    return l;
  }();
  return loaded;
}

// Only called where a handle or a URL object shows the library was opened.
const Curl& curl() { return *loaded_curl().api; }

// Sizes are compared first, so std::equal cannot read past the end of b. The casts matter because
// tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure libcurl leaves the old list intact and the caller still owns it. On success the
// returned head already includes the old nodes, so ownership is released before reset; otherwise
// reset would free nodes that are in use.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

using Clock = std::chrono::steady_clock;

// State of one transfer, shared with the callbacks.
struct Transfer {
  CURL* handle = nullptr;
  // Borrowed from the caller of perform, which blocks until the transfer is over.
  const Request* request = nullptr;
  Response response;
  // These flags keep the reason a callback stopped the transfer, since libcurl itself reports only
  // a general write or callback error.
  bool too_large = false;
  std::uint64_t too_large_limit = 0;
  bool sink_failed = false;
  bool too_slow = false;
  std::uint64_t sunk = 0;  // body bytes handed to the sink
  // (time, body bytes so far): the latest sample at least one window old
  // first, then one about every second after it.
  std::deque<std::pair<Clock::time_point, std::uint64_t>> progress;
};

// During a transfer this is the status of the latest answer, so the body of a redirect does not
// count as a success.
bool status_is_success(CURL* h) {
  long code = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  return code >= 200 && code < 300;
}

// A limit on sink bytes has no effect when the request has no sink.
bool bound_sink(const Transfer& t) { return t.request->sink && t.request->max_sink_bytes.has_value(); }

void refuse_as_too_large(Transfer& t, std::uint64_t limit) {
  t.too_large = true;
  t.too_large_limit = limit;
}

// Returning anything but n makes libcurl stop. Only a 2xx body goes to the sink; other bodies are
// collected in the response, so an error answer can be read even when the caller set a sink.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request->sink && status_is_success(t->handle)) {
    // Compares with the room left rather than adding, so nothing can overflow; sunk never passes
    // the limit. With a limit of 100 and 90 sunk, a chunk of 10 is accepted and one of 11 is
    // refused before the sink sees any of it.
    if (bound_sink(*t) && n > *t->request->max_sink_bytes - t->sunk) {
      refuse_as_too_large(*t, *t->request->max_sink_bytes);
      return 0;
    }
    t->sunk += n;
    if (!t->request->sink(std::string_view(data, n))) {
      t->sink_failed = true;
      return 0;
    }
    return n;
  }
  if (n > t->request->max_body_bytes - t->response.body.size()) {
    refuse_as_too_large(*t, t->request->max_body_bytes);
    return 0;  // makes the transfer fail with a write error
  }
  t->response.body.append(data, n);
  return n;
}

// Header lines: blanks before, blanks and the line end after.
std::string_view trim(std::string_view s) { return text::trim_end(text::trim_start(s, " \t"), " \t\r\n"); }

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 1xx): only the final one's headers count.
    t->response.headers.clear();
    t->response.body.clear();
    return n;
  }
  if (trim(line).empty() && bound_sink(*t) && status_is_success(t->handle)) {
    // The end of a 2xx head: a body announced longer than expected is
    // refused before a byte of it is read.
    if (auto length = t->response.header("Content-Length")) {
      std::uint64_t announced = 0;
      const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      const bool parsed = ec == std::errc() && end == length->data() + length->size();
      // A number too big for 64 bits exceeds any limit and is refused as well. A value with other
      // characters, such as 12x, is ignored here; on_body still counts the bytes as they arrive.
      if ((parsed && announced > *t->request->max_sink_bytes) || ec == std::errc::result_out_of_range) {
        refuse_as_too_large(*t, *t->request->max_sink_bytes);
        return 0;
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  // Only the first colon splits the line, so a value that holds colons stays whole. Repeated names
  // are kept as separate entries in the order received.
  t->response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return n;
}

// libcurl calls this at least about once a second, data or not.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const ProgressFloor& floor = t->request->progress_floor;
  const Clock::time_point now = Clock::now();
  const auto bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
  auto& samples = t->progress;
  // Taking at most one sample a second keeps the deque small however often libcurl calls.
  if (samples.empty() || now - samples.back().first >= std::chrono::seconds(1)) samples.emplace_back(now, bytes);
  while (samples.size() >= 2 && samples[1].first <= now - floor.window) samples.pop_front();
  // The front is now the latest sample at least one window old, or the very first one while the
  // transfer is younger than that. In the latter case there is no verdict yet.
  const auto& [since, then] = samples.front();
  if (now - since < floor.window) return 0;
  // At least one whole window lies behind the oldest sample kept.
  const auto window_ms = static_cast<std::uint64_t>(floor.window.count());
  // A floor of 1000 bytes per second over 30000 ms needs 30000 bytes since the front sample.
  // Floating point keeps the product from overflowing for large settings.
  const long double needed = static_cast<long double>(floor.bytes_per_second) * window_ms / 1000;
  if (static_cast<long double>(bytes - then) >= needed) return 0;
  t->too_slow = true;
  // A nonzero return makes libcurl abort the transfer.
  return 1;
}

// 30000 ms reads as "30 s", while 1500 ms stays "1500 ms".
std::string window_text(std::chrono::milliseconds window) {
  if (window.count() % 1000 == 0) return std::to_string(window.count() / 1000) + " s";
  return std::to_string(window.count()) + " ms";
}

// The loader's reason is added only when the library could not be loaded; a failed handle or
// header list gives the bare message.
HttpError setup_error() {
  HttpError e;
  e.kind = HttpError::Kind::Setup;
  e.message = "cannot create an HTTP client";
  if (const std::string& why = loaded_curl().error; !why.empty()) e.message += ": " + why;
  return e;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return iequals(h.name, name); });
}

}  // namespace

// The first of several equal names wins. The view points into this response, so it must not
// outlive it or a change to its headers.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  // Null when the library could not be loaded or gave no handle; the constructor does not report
  // this, and perform turns it into a Setup error.
  CURL* handle = nullptr;
  ~Impl() {
    if (handle != nullptr) curl().easy_cleanup(handle);
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  if (const LoadedCurl& loaded = loaded_curl(); loaded.api) impl_->handle = loaded.api->easy_init();
}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

// Sets the options afresh, runs the transfer to its end on the calling thread, then turns the
// outcome into a response or an error. A curl handle serves one thread at a time, so threads must
// not share a client without locking.
tl::expected<Response, HttpError> HttpClient::perform(const Request& request) {
  // A client that has been moved from has no impl_ and gets the same error.
  if (!impl_ || impl_->handle == nullptr) return tl::unexpected(setup_error());
  CURL* h = impl_->handle;
  curl().easy_reset(h);  // keeps the connection cache, drops every option of the last request

  Transfer t;
  t.handle = h;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};

  Slist headers;
  bool ok = true;
  for (const auto& header : request.headers) {
    // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove it.
    ok = ok && append(headers, header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // Blank values remove libcurl's own additions unless the caller set the header.
  for (const char* own : {"Accept", "Expect", "Content-Type", "User-Agent"}) {
    if (!has_header(request.headers, own)) ok = ok && append(headers, std::string(own) + ":");
  }
  if (!ok) return tl::unexpected(setup_error());

  curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  if (!request.unix_socket_path.empty()) {
    curl().easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket_path.c_str());
    // Keeps proxy settings in the environment from applying to a local socket.
    curl().easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  const bool bodyless = request.method == "GET" || request.method == "HEAD";
  if (request.method == "GET") {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // This replaces only the method's name; the post fields set below are what make libcurl send a
    // body, even an empty one.
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || !bodyless) {
    // The explicit size lets a body hold zero bytes, where libcurl would otherwise use strlen.
    // libcurl does not copy the data, so request.body must stay unchanged until the transfer ends.
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  // Redirects are held to the same protocols as the first URL, so an answer cannot lead to another
  // scheme.
  curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  // With zero, redirects are not followed and the 3xx answer itself is returned.
  if (request.max_redirects > 0) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (request.timeout.count() > 0) {
    curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (request.progress_floor.bytes_per_second > 0 && request.progress_floor.window.count() > 0) {
    // A sample of zero bytes at the start makes the time spent connecting count towards the first
    // window.
    t.progress.emplace_back(Clock::now(), 0);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // Progress calls are off by default, and without this line on_progress would not run.
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for name look-ups in a threaded process
  if (request.fail_on_http_error) curl().easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  // The body limits then apply to decoded bytes, since on_body receives the data after
  // decompression.
  if (request.decode_content) curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.sink) curl().easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl().easy_perform(h);
  // errbuf and the header list end with this call while the handle lives on, so it must not keep
  // pointers to them.
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // Reads the status even on failure; it stays 0 when no answer arrived. The system's error number
  // is taken only for a failed connect.
  const auto failure = [&](HttpError::Kind kind, std::string text) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(text);
    e.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    e.connect_failed = rc == CURLE_COULDNT_CONNECT;
    if (e.connect_failed) {
      long os_errno = 0;
      if (curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK) e.sys_errno = static_cast<int>(os_errno);
    }
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e.status);
    return tl::unexpected(std::move(e));
  };
  // The callbacks' flags are checked before rc, because after such a stop rc would only give a
  // general transport error.
  if (t.too_large) {
    return failure(HttpError::Kind::BodyTooLarge,
                   "body is larger than " + std::to_string(t.too_large_limit) + " bytes");
  }
  if (t.sink_failed) return failure(HttpError::Kind::SinkFailed, "the body sink stopped the transfer");
  if (t.too_slow) {
    return failure(HttpError::Kind::TooSlow, "transfer too slow: less than " +
                                                 std::to_string(request.progress_floor.bytes_per_second) +
                                                 " bytes/s over " + window_text(request.progress_floor.window));
  }
  if (rc != CURLE_OK) {
    // errbuf carries the details when libcurl wrote any; otherwise the general text for the code
    // is used.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl().easy_strerror(rc));
    return failure(HttpError::Kind::Transport, std::move(text));
  }
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* effective = nullptr;
  if (curl().easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    // The string belongs to the handle and may change with its next use, so it is copied.
    t.response.effective_url = effective;
  }
  return std::move(t.response);
}

// Each call has its own client, so no connection is reused; a caller with many requests does
// better to keep an HttpClient.
tl::expected<Response, HttpError> http_request(const Request& request) {
  HttpClient client;
  return client.perform(request);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the text, so it must be returned through curl_free after copying. A part the
// URL lacks gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl().url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl().free(text);
  return out;
}

}  // namespace

// A base path of /a/b with the reference c gives /a/c, while an absolute reference replaces the
// base. A base without a scheme is rejected.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
  if (!loaded_curl().api) return std::nullopt;
  Url u(curl().url());
  if (!u) return std::nullopt;
  if (curl().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // With a base set, a relative reference is resolved against it.
  if (curl().url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL, 0);
}

// Gives scheme, host and port in lower case, so origins can be compared as plain text. Path, query
// and user name are left out.
std::optional<std::string> url_origin(const std::string& url) {
  if (!loaded_curl().api) return std::nullopt;
  Url u(curl().url());
  if (!u) return std::nullopt;
  if (curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  // The flag fills in the scheme's usual port when the URL names none, so an https URL with no
  // port and one with 443 give the same origin.
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string out = *scheme + "://" + *host + ":" + *port;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace vorn_common::http
