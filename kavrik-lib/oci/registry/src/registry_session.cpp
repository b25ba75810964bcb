// The registry client's session: the login, the answer to an authentication
// challenge (Basic, or a Bearer token fetched from the realm) and the
// redirects, followed here so that the Authorization header stays with its
// origin.
#include <openssl/evp.h>

#include <vorn_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "registry_client.hpp"

namespace kavrik::oci::detail {

namespace http = vorn_common::http;

// `Scheme k="v", k2=v2` (one challenge; what registries send).
struct Challenge {
  std::string scheme;  // lower-case
  // In the order sent, with keys in lower case. Duplicates are kept, and param returns the first.
  std::vector<std::pair<std::string, std::string>> params;
  // A missing parameter and an empty one both give an empty string, so callers test with empty().
  // The name must be given in lower case to match the stored keys.
  [[nodiscard]] std::string param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

namespace {

// Five redirects are followed, which makes at most six requests; a redirect in the sixth answer is
// an error.
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 20;

std::string base64(std::string_view in) {
  // Every 3 input bytes, or part of 3, become 4 characters, and EVP_EncodeBlock also writes a
  // terminating NUL, hence the extra byte. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and
  // the resize drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would give a
  // negative index after the shift. A slash, 0x2F, splits into 2 and 15 and becomes %2F.
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads one challenge leniently, without reporting errors. Bearer service="a,b",scope=x gives the
// scheme bearer with service as a,b and scope as x. Text without a further equals sign ends the
// parameters.
Challenge parse_challenge(std::string_view text) {
  Challenge out;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const std::size_t scheme_end = text.find(' ', i);
  std::string_view scheme = text.substr(i, scheme_end == std::string_view::npos ? text.size() - i : scheme_end - i);
  for (char c : scheme) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme_end == std::string_view::npos) return out;
  i = scheme_end;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    const std::size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(text.substr(i, eq - i));
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    i = eq + 1;
    std::string value;
    // A quoted value may contain commas and spaces, which would end an unquoted one.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      // Steps over the closing quote. If the quote was never closed, i ends one past the size, and
      // the outer loop's comparison stops there.
      ++i;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ' ') value += text[i++];
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

RegistryClient::RegistryClient(Reference ref, std::optional<Credentials> credentials, RegistrySettings settings)
    : ref_(std::move(ref)), credentials_(std::move(credentials)), settings_(settings) {
  // The API host can differ from the registry's name, so requests and the origin comparison use
  // the mapped host while ref_ keeps the original.
  base_ = std::string(settings_.plain_http ? "http://" : "https://") + registry_api_host(ref_.registry);
  origin_ = http::url_origin(base_).value_or(base_);
  if (credentials_) basic_ = "Basic " + base64(credentials_->username + ":" + credentials_->password);
}

RegistryClient RegistryClient::another() const {
  // Goes through the constructor instead of copying, which gives the new client a fresh http_ and
  // an empty sink_error_. The authorization is carried over to spare it another challenge round;
  // later changes in either client do not reach the other.
  RegistryClient c(ref_, credentials_, settings_);
  c.authorization_ = authorization_;
  c.deadline_ = deadline_;
  return c;
}

Result<http::Response> RegistryClient::get(const std::string& path, std::vector<http::Header> headers, std::size_t cap,
                                           const http::BodySink& sink, std::string_view what, const BlobBounds& blob) {
  for (int round = 0;; ++round) {
    auto got = get_following(base_ + path, headers, cap, sink, what, blob);
    if (!got) return got;
    // A second 401 is handed back as an ordinary response, so refused credentials surface as an
    // HTTP status instead of looping.
    if (got->status != 401 || round > 0) return got;
    auto challenge = got->header("WWW-Authenticate");
    if (!challenge) return got;
    if (auto ok = answer_challenge(parse_challenge(*challenge)); !ok) return tl::unexpected(ok.error());
  }
}

// Leaves its result in authorization_, which get_following reads when get repeats the request and
// on later requests too.
Result<void> RegistryClient::answer_challenge(const Challenge& c) {
  if (c.scheme == "basic") {
    if (!credentials_) return tl::unexpected(std::string("authentication failed: the registry requires a login"));
    authorization_ = basic_;
    return {};
  }
  if (c.scheme != "bearer") return tl::unexpected("authentication failed: unsupported challenge " + c.scheme);
  const std::string realm = c.param("realm");
  const auto realm_origin = http::url_origin(realm);
  if (!realm_origin) return tl::unexpected(std::string("authentication failed: token realm is not a URL"));
  // The login may be sent to this address, so plain http is accepted only when the settings ask
  // for it.
  if (!realm.starts_with("https://") && !(settings_.plain_http && realm.starts_with("http://"))) {
    return tl::unexpected("authentication failed: token realm " + realm + " is not https");
  }
  // The realm may already carry a query, in which case the parameters are appended to it.
  std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
  std::string service = c.param("service");
  std::string scope = c.param("scope");
  // Without a scope from the registry, pull access to this repository is requested, for example
  // repository:library/ubuntu:pull.
  if (scope.empty()) scope = "repository:" + ref_.repository + ":pull";
  if (!service.empty()) url += "service=" + percent_encode(service) + "&";
  url += "scope=" + percent_encode(scope);
  http::Request req;
  req.url = url;
  req.protocols = settings_.plain_http ? "http,https" : "https";
  req.timeout = settings_.request_timeout;
  req.max_body_bytes = kMaxTokenBytes;
  // Without credentials the request still goes out, asking for an anonymous token.
  if (credentials_) req.headers.push_back({"Authorization", basic_});
  auto got = http_.perform(req);
  if (!got) return tl::unexpected("authentication failed: " + got.error().message);
  if (got->status != 200) {
    return tl::unexpected("authentication failed: token server answered HTTP " + std::to_string(got->status));
  }
  auto doc = vorn_common::json::parse_text(got->body);
  std::string token;
  if (doc && doc->is_object()) {
    for (const char* key : {"token", "access_token"}) {
      auto it = doc->find(key);
      // The string test must precede get_ref, which throws on another type. An empty token is
      // passed over, so access_token still gets its turn.
      if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        token = it->get<std::string>();
        break;
      }
    }
  }
  if (token.empty()) return tl::unexpected(std::string("authentication failed: the token server sent no token"));
  authorization_ = "Bearer " + token;
  return {};
}

Result<http::Response> RegistryClient::get_following(std::string url, const std::vector<http::Header>& headers,
                                                     std::size_t cap, const http::BodySink& sink, std::string_view what,
                                                     const BlobBounds& blob) {
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.url = url;
    req.headers = headers;
    // Worked out anew on each hop: a redirect to another host drops the Authorization header, and
    // one back to the registry restores it. A URL whose origin cannot be read compares unequal and
    // gets no header.
    const bool same_origin = http::url_origin(url) == origin_;
    if (same_origin) {
      if (!authorization_.empty()) {
        req.headers.push_back({"Authorization", authorization_});
      } else if (credentials_) {
        // Before any challenge has been answered, a configured login is offered straight away as
        // Basic.
        req.headers.push_back({"Authorization", basic_});
      }
    }
    req.protocols = settings_.plain_http ? "http,https" : "https";
    req.max_body_bytes = cap;
    req.sink = sink;
    if (blob.layer != nullptr) {
      // Computed again on every hop, since earlier hops have used up part of the pull's time.
      if (auto no_time = bound_blob_request(req, blob)) return tl::unexpected(std::move(*no_time));
    } else {
      req.timeout = settings_.request_timeout;
    }
    auto got = http_.perform(req);
    if (!got) {
      const http::HttpError& e = got.error();
      if (blob.layer != nullptr) {
        // The layer's bounds are consulted first, so a failure they explain gets their wording
        // instead of the general texts below.
        if (auto bounded = blob_failure(e, blob)) return tl::unexpected(std::move(*bounded));
      }
      if (e.kind == http::HttpError::Kind::BodyTooLarge) {
        return tl::unexpected(std::string(what) + " is larger than " + std::to_string(cap) + " bytes");
      }
      if (e.kind == http::HttpError::Kind::SinkFailed) {
        return tl::unexpected(sink_error_.empty() ? e.message : sink_error_);
      }
      return tl::unexpected("registry request failed: " + e.message + " (" + url + ")");
    }
    const bool redirect =
        got->status == 301 || got->status == 302 || got->status == 303 || got->status == 307 || got->status == 308;
    if (!redirect) return std::move(*got);
    auto location = got->header("Location");
    // A redirect status without a Location cannot be followed, so the response goes back for the
    // caller to report its status.
    if (!location) return std::move(*got);
    if (hop >= kMaxRedirects) return tl::unexpected("registry request failed: too many redirects (" + url + ")");
    // Location may be relative, and is resolved against the URL just requested, not against base_.
    auto next = http::resolve_url(url, std::string(*location));
    if (!next) return tl::unexpected("registry request failed: unusable redirect (" + url + ")");
    // Holds even with plain_http set: once a chain has reached https it cannot drop back.
    if (url.starts_with("https://") && !next->starts_with("https://")) {
      return tl::unexpected("registry request failed: redirect away from https (" + url + ")");
    }
    url = std::move(*next);
  }
}

std::string status_error(std::string_view what, std::string_view name, const http::Response& r) {
  return std::string(what) + " " + std::string(name) + ": registry answered HTTP " + std::to_string(r.status) + " (" +
         r.effective_url + ")";
}

}  // namespace kavrik::oci::detail
