// The OCI distribution client and the pull around it.
//
// Client error texts:
//   "registry request failed: <transport text> (<url>)"
//   "<what> <name>: registry answered HTTP <status> (<url>)"
//   "authentication failed: <why>"
//   "manifest <ref>: <reader error>" / "image index <ref>: <reader error>"
//   "no linux/amd64 manifest in the image index of <ref>"
//   "digest mismatch for <digest>: content has <actual digest>"
//   "size mismatch for <digest>: expected <n> bytes, got <m>"
//   "<what> is larger than <n> bytes"
//   "blob <digest> is larger than its declared size <n>"
//   "download of layer <digest> too slow: less than <r> bytes/s over <w> s"
//   "download of image <reference> took longer than <n> s"
// URLs in texts are the registry's own; credentials never enter a URL.
#include "kavrik/oci/pull.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <vorn_common/http_client.hpp>
#include <vorn_common/json_reader.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kavrik/oci/digest_hasher.hpp"
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/manifest.hpp"
#include "kavrik/oci/reference.hpp"

namespace kavrik::oci {
namespace {

namespace http = vorn_common::http;
constexpr std::string_view kTarget = "kavrik_lib::oci::pull";
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;
constexpr std::size_t kParallelLayers = 4;

template <class T>
using Result = tl::expected<T, std::string>;

using Clock = std::chrono::steady_clock;

// When the layer downloads of a pull must be done.
struct PullDeadline {
  Clock::time_point at = Clock::time_point::max();
  std::chrono::milliseconds limit{0};
  std::string image;
};

// What bounds one layer's download.
struct BlobBounds {
  const Descriptor* layer = nullptr;
  const PullDeadline* deadline = nullptr;
};

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Result<void> check_digest(std::string_view bytes, const std::string& expected) {
  auto algorithm = validate_digest(expected);
  if (!algorithm) return tl::unexpected(algorithm.error());
  std::string actual = digest_of(bytes, *algorithm);
  if (actual != expected) return tl::unexpected("digest mismatch for " + expected + ": content has " + actual);
  return {};
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string percent_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

// ---- challenges ------------------------------------------------------------

struct Challenge {
  std::string scheme;  // lower-case
  std::vector<std::pair<std::string, std::string>> params;
  [[nodiscard]] std::string param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return {};
  }
};

// `Scheme k="v", k2=v2` (one challenge; what registries send).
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
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != ' ') value += text[i++];
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string media_type_of(const http::Response& r) {
  std::string type(r.header("Content-Type").value_or(""));
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

// ---- the client ------------------------------------------------------------

class RegistryClient {
 public:
  RegistryClient(Reference ref, std::optional<Credentials> credentials, RegistrySettings settings)
      : ref_(std::move(ref)), credentials_(std::move(credentials)), settings_(settings) {
    base_ = std::string(settings_.plain_http ? "http://" : "https://") + registry_api_host(ref_.registry);
    origin_ = http::url_origin(base_).value_or(base_);
    if (credentials_) basic_ = "Basic " + base64(credentials_->username + ":" + credentials_->password);
  }

  // A client for another thread: the same registry, login, current
  // authorization and deadline, on a connection of its own.
  [[nodiscard]] RegistryClient another() const {
    RegistryClient c(ref_, credentials_, settings_);
    c.authorization_ = authorization_;
    c.deadline_ = deadline_;
    return c;
  }

  // From now on layer downloads end by `deadline`.
  void set_deadline(PullDeadline deadline) { deadline_ = std::move(deadline); }

  struct Pulled {
    ImageManifest manifest;
    std::string digest;
    std::string config;
  };

  Result<Pulled> pull_manifest_and_config() {
    auto first = fetch_manifest(ref_.manifest_reference(), ref_.digest);
    if (!first) return tl::unexpected(first.error());
    auto [type, body] = std::move(*first);
    // The digest of what was fetched; a digest asked for was checked to equal it.
    std::string digest = ref_.digest ? *ref_.digest : digest_of(body, DigestAlgorithm::Sha256);
    if (is_index_media_type(type)) {
      auto index = parse_index(body);
      if (!index) return tl::unexpected("image index " + ref_.manifest_reference() + ": " + index.error());
      auto chosen = select_linux_amd64_manifest(index->manifests);
      if (!chosen) return tl::unexpected("no linux/amd64 manifest in the image index of " + ref_.manifest_reference());
      auto second = fetch_manifest(*chosen, *chosen);
      if (!second) return tl::unexpected(second.error());
      if (is_index_media_type(second->first)) {
        return tl::unexpected("manifest " + *chosen + ": an image index where an image manifest was expected");
      }
      body = std::move(second->second);
      digest = *chosen;
    }
    auto manifest = parse_manifest(body);
    if (!manifest) return tl::unexpected("manifest " + ref_.manifest_reference() + ": " + manifest.error());
    Pulled out;
    out.digest = std::move(digest);
    out.manifest = std::move(*manifest);

    const Descriptor& config = out.manifest.config;
    if (config.size > kMaxConfigBytes) {
      return tl::unexpected("image configuration is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
    }
    auto got =
        get("/v2/" + ref_.repository + "/blobs/" + config.digest, {}, kMaxConfigBytes, {}, "image configuration", {});
    if (!got) return tl::unexpected(got.error());
    if (got->status != 200) return tl::unexpected(status_error("image configuration", config.digest, *got));
    if (auto ok = check_digest(got->body, config.digest); !ok) return tl::unexpected(ok.error());
    out.config = std::move(got->body);
    return out;
  }

  // Streams the blob into `sink`, hashing as it goes; checks digest and size.
  // The sink never sees more than the declared size.
  Result<void> pull_blob(const Descriptor& layer, const std::function<bool(std::string_view)>& sink) {
    auto algorithm = validate_digest(layer.digest);
    if (!algorithm) return tl::unexpected(algorithm.error());
    DigestHasher hasher(*algorithm);
    std::uint64_t received = 0;
    auto got = get(
        "/v2/" + ref_.repository + "/blobs/" + layer.digest, {}, kMaxErrorBodyBytes,
        [&](std::string_view chunk) {
          hasher.update(chunk);
          received += chunk.size();
          return sink(chunk);
        },
        "layer", BlobBounds{&layer, &deadline_});
    if (!got) return tl::unexpected(got.error());
    if (got->status != 200) return tl::unexpected(status_error("layer", layer.digest, *got));
    const std::string actual = hasher.finish();
    if (actual != layer.digest)
      return tl::unexpected("digest mismatch for " + layer.digest + ": content has " + actual);
    if (received != layer.size) {
      return tl::unexpected("size mismatch for " + layer.digest + ": expected " + std::to_string(layer.size) +
                            " bytes, got " + std::to_string(received));
    }
    return {};
  }

 private:
  // The manifest under `reference` with its media type; checked against
  // `digest` when one is given.
  Result<std::pair<std::string, std::string>> fetch_manifest(const std::string& reference,
                                                             const std::optional<std::string>& digest) {
    if (digest) {
      if (auto valid = validate_digest(*digest); !valid) return tl::unexpected(valid.error());
    }
    std::string accept = std::string(kDockerManifestV2) + ", " + std::string(kDockerManifestList) + ", " +
                         std::string(kOciManifest) + ", " + std::string(kOciIndex);
    auto got = get("/v2/" + ref_.repository + "/manifests/" + reference, {{"Accept", accept}}, kMaxManifestBytes, {},
                   "manifest", {});
    if (!got) return tl::unexpected(got.error());
    if (got->status != 200) return tl::unexpected(status_error("manifest", reference, *got));
    if (digest) {
      if (auto ok = check_digest(got->body, *digest); !ok) return tl::unexpected(ok.error());
    }
    std::string type = media_type_of(*got);
    if (!is_index_media_type(type) && !is_manifest_media_type(type)) type = document_media_type(got->body);
    return std::make_pair(std::move(type), std::move(got->body));
  }

  static std::string took_too_long(const PullDeadline& d) {
    return "download of image " + d.image + " took longer than " + seconds_text(d.limit);
  }

  static std::string status_error(std::string_view what, std::string_view name, const http::Response& r) {
    return std::string(what) + " " + std::string(name) + ": registry answered HTTP " + std::to_string(r.status) + " (" +
           r.effective_url + ")";
  }

  // One GET under the registry's rules: the current authorization, at most
  // one authentication round after a 401, redirects followed here.
  Result<http::Response> get(const std::string& path, std::vector<http::Header> headers, std::size_t cap,
                             const http::BodySink& sink, std::string_view what, const BlobBounds& blob) {
    for (int round = 0;; ++round) {
      auto got = get_following(base_ + path, headers, cap, sink, what, blob);
      if (!got) return got;
      if (got->status != 401 || round > 0) return got;
      auto challenge = got->header("WWW-Authenticate");
      if (!challenge) return got;
      if (auto ok = answer_challenge(parse_challenge(*challenge)); !ok) return tl::unexpected(ok.error());
    }
  }

  Result<void> answer_challenge(const Challenge& c) {
    if (c.scheme == "basic") {
      if (!credentials_) return tl::unexpected(std::string("authentication failed: the registry requires a login"));
      authorization_ = basic_;
      return {};
    }
    if (c.scheme != "bearer") return tl::unexpected("authentication failed: unsupported challenge " + c.scheme);
    const std::string realm = c.param("realm");
    const auto realm_origin = http::url_origin(realm);
    if (!realm_origin) return tl::unexpected(std::string("authentication failed: token realm is not a URL"));
    if (!realm.starts_with("https://") && !(settings_.plain_http && realm.starts_with("http://"))) {
      return tl::unexpected("authentication failed: token realm " + realm + " is not https");
    }
    std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
    std::string service = c.param("service");
    std::string scope = c.param("scope");
    if (scope.empty()) scope = "repository:" + ref_.repository + ":pull";
    if (!service.empty()) url += "service=" + percent_encode(service) + "&";
    url += "scope=" + percent_encode(scope);
    http::Request req;
    req.url = url;
    req.protocols = settings_.plain_http ? "http,https" : "https";
    req.timeout = settings_.request_timeout;
    req.max_body_bytes = kMaxTokenBytes;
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

  Result<http::Response> get_following(std::string url, const std::vector<http::Header>& headers, std::size_t cap,
                                       const http::BodySink& sink, std::string_view what, const BlobBounds& blob) {
    for (int hop = 0;; ++hop) {
      http::Request req;
      req.url = url;
      req.headers = headers;
      const bool same_origin = http::url_origin(url) == origin_;
      if (same_origin) {
        if (!authorization_.empty()) {
          req.headers.push_back({"Authorization", authorization_});
        } else if (credentials_) {
          req.headers.push_back({"Authorization", basic_});
        }
      }
      req.protocols = settings_.plain_http ? "http,https" : "https";
      req.max_body_bytes = cap;
      req.sink = sink;
      if (blob.layer != nullptr) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(blob.deadline->at - Clock::now());
        if (left.count() <= 0) return tl::unexpected(took_too_long(*blob.deadline));
        req.timeout = left;
        req.max_sink_bytes = blob.layer->size;
        req.progress_floor = {settings_.min_blob_rate, settings_.blob_rate_window};
      } else {
        req.timeout = settings_.request_timeout;
      }
      auto got = http_.perform(req);
      if (!got) {
        const http::HttpError& e = got.error();
        if (blob.layer != nullptr) {
          if (e.kind == http::HttpError::Kind::BodyTooLarge && e.status >= 200 && e.status < 300) {
            return tl::unexpected("blob " + blob.layer->digest + " is larger than its declared size " +
                                  std::to_string(blob.layer->size));
          }
          if (e.kind == http::HttpError::Kind::TooSlow) {
            return tl::unexpected("download of layer " + blob.layer->digest + " too slow: less than " +
                                  std::to_string(settings_.min_blob_rate) + " bytes/s over " +
                                  seconds_text(settings_.blob_rate_window));
          }
          if (e.timed_out) return tl::unexpected(took_too_long(*blob.deadline));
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
      if (!location) return std::move(*got);
      if (hop >= kMaxRedirects) return tl::unexpected("registry request failed: too many redirects (" + url + ")");
      auto next = http::resolve_url(url, std::string(*location));
      if (!next) return tl::unexpected("registry request failed: unusable redirect (" + url + ")");
      if (url.starts_with("https://") && !next->starts_with("https://")) {
        return tl::unexpected("registry request failed: redirect away from https (" + url + ")");
      }
      url = std::move(*next);
    }
  }

 public:
  std::string sink_error_;  // set by a layer sink that failed, reported instead of the client's text

 private:
  Reference ref_;
  std::optional<Credentials> credentials_;
  RegistrySettings settings_;
  std::string base_;
  std::string origin_;
  std::string basic_;
  std::string authorization_;
  PullDeadline deadline_;
  http::HttpClient http_;
};

// ---- files -----------------------------------------------------------------

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 12; ++i) out += kChars[gen() % 36];
  return out;
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Downloads one layer into `final_path` through a temporary file beside it.
Result<void> download_layer(RegistryClient& client, const Descriptor& layer, const std::filesystem::path& final_path,
                            vorn_common::FileSystem& fs) {
  const std::filesystem::path temp =
      final_path.parent_path() / ("." + final_path.filename().string() + "." + random_suffix() + ".tmp");
  const int fd = fs.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(system_text(errno) + " at path " + temp.string());
  client.sink_error_.clear();
  // Writeback is started as the blob arrives, so that the fsync before the
  // rename only waits for the last few megabytes instead of the whole layer.
  constexpr off_t kWritebackChunk = off_t{8} << 20;
  off_t written = 0;
  off_t flushed = 0;
  auto fail = [&](std::string message) -> Result<void> {
    fs.close(fd);
    fs.unlink(temp.c_str());
    return tl::unexpected(std::move(message));
  };
  auto pulled = client.pull_blob(layer, [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const ssize_t n = fs.write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        client.sink_error_ =
            (n < 0 ? system_text(errno) : std::string("failed to write whole buffer")) + " at path " + temp.string();
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      written += n;
    }
    if (written - flushed >= kWritebackChunk) {
      (void)::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
    return true;
  });
  if (!pulled) return fail(pulled.error());
  if (fs.fsync(fd) != 0) return fail(system_text(errno));
  const int closed = fs.close(fd);
  if (closed != 0) {
    const int err = errno;
    fs.unlink(temp.c_str());
    return tl::unexpected(system_text(err));
  }
  if (fs.rename(temp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    fs.unlink(temp.c_str());
    return tl::unexpected(system_text(err));
  }
  return {};
}

}  // namespace

std::chrono::milliseconds pull_time_limit(const RegistrySettings& settings, std::uint64_t declared_layer_bytes) {
  // Saturates (at about three years) instead of overflowing the clock.
  constexpr long double kMostMs = 1e11L;
  const long double rate = settings.pull_time_rate > 0 ? static_cast<long double>(settings.pull_time_rate) : 1.0L;
  const long double ms = static_cast<long double>(settings.pull_time_base.count()) +
                         std::ceil(static_cast<long double>(declared_layer_bytes) * 1000.0L / rate);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMostMs)));
}

tl::expected<PulledImage, PullError> pull_image(std::string_view reference, const std::filesystem::path& images_dir,
                                                const std::optional<Credentials>& credentials,
                                                const RegistrySettings& settings, vorn_common::FileSystem& fs) {
  namespace log = vorn_common::log;
  auto fail = [](std::string message) { return tl::unexpected(PullError{std::move(message)}); };

  const std::string normalized = normalize_image_ref(reference);
  log::event(kTarget, log::Level::Info, "Pulling image", {{"image", normalized}});
  auto ref = parse_reference(normalized);
  if (!ref) return fail("invalid image reference: " + ref.error());
  if (ref->digest) {
    if (auto valid = validate_digest(*ref->digest); !valid) return fail("invalid image reference: " + valid.error());
  }

  RegistryClient client(*ref, credentials, settings);
  auto pulled = client.pull_manifest_and_config();
  if (!pulled) return fail(pulled.error());

  const std::filesystem::path image_dir = images_dir / digest_to_dirname(pulled->digest);
  std::error_code ec;
  std::filesystem::create_directories(image_dir, ec);
  if (ec) return fail(ec.message());
  // The layer files and their temporaries are written under the image's
  // lock: the cache's clean-up then never takes them for leftovers of a
  // killed pull, and a second pull of the image finds the first one's layers.
  auto image_lock = lock_image_dir(image_dir);
  if (!image_lock) return fail(image_lock.error().display());
  log::event(kTarget, log::Level::Info, "Got manifest", {{"digest", pulled->digest}});

  PulledImage out;
  out.reference = normalized;
  out.digest = pulled->digest;
  if (auto doc = vorn_common::json::parse_text(pulled->config)) out.config = parse_image_config(*doc);

  const auto& layers = pulled->manifest.layers;
  std::uint64_t declared = 0;
  for (const auto& layer : layers) {
    declared = layer.size > UINT64_MAX - declared ? UINT64_MAX : declared + layer.size;
  }
  PullDeadline deadline;
  deadline.limit = pull_time_limit(settings, declared);
  deadline.at = Clock::now() + deadline.limit;
  deadline.image = normalized;
  client.set_deadline(std::move(deadline));

  std::vector<std::filesystem::path> paths;
  paths.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    paths.push_back(image_dir / ("layer-" + std::to_string(i) + "-" + digest_to_dirname(layers[i].digest) + ".tar.gz"));
  }

  // A few layers at a time, each on a connection of its own: one stream is
  // bound by hashing and writing on one core, well below what a registry
  // nearby sends. Layers are taken (and their fate logged) in order; after a
  // failure no further layer is started, and the first failed layer's error
  // is the answer.
  std::mutex mutex;
  std::size_t next = 0;
  bool failed = false;
  std::vector<std::optional<std::string>> errors(layers.size());
  auto take = [&]() -> std::optional<std::size_t> {
    std::lock_guard lock(mutex);
    while (!failed && next < layers.size()) {
      const std::size_t i = next++;
      struct stat st {};
      if (::lstat(paths[i].c_str(), &st) == 0) {
        log::event(kTarget, log::Level::Info, "Layer already cached", {{"layer", i}});
        continue;
      }
      log::event(kTarget, log::Level::Info, "Downloading layer", {{"layer", i + 1}, {"total", layers.size()}});
      return i;
    }
    return std::nullopt;
  };
  auto work = [&](RegistryClient& c) {
    while (auto i = take()) {
      auto ok = download_layer(c, layers[*i], paths[*i], fs);
      if (!ok) {
        std::lock_guard lock(mutex);
        errors[*i] = std::move(ok.error());
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const auto missing = std::count_if(paths.begin(), paths.end(), [](const std::filesystem::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) != 0;
    });
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(missing), kParallelLayers);
    for (std::size_t w = 1; w < workers; ++w) {
      helpers.emplace_back([&, c = client.another()]() mutable { work(c); });
    }
    work(client);
  }
  for (auto& error : errors) {
    if (error) return fail(std::move(*error));
  }
  for (const auto& path : paths) out.layer_paths.push_back(vorn_common::utf8::make_valid(path.native()));
  return out;
}

}  // namespace kavrik::oci
