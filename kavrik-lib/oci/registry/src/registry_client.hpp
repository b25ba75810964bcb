// The OCI distribution client behind `pull_image` (pull.hpp states the
// rules it keeps and the texts it returns).
//
// Its parts: the session (authorization, challenges, redirects) in
// registry_session.cpp, the manifest and configuration (with the choice of
// the linux/amd64 manifest) in registry_manifest.cpp, and a layer's download
// with its bounds in blob_download.cpp. URLs in its texts are the registry's
// own; credentials never enter a URL.
//
// A `RegistryClient` is used by one thread at a time; `another` gives a
// client for another thread.
#pragma once

#include <vorn_common/file_system.hpp>
#include <vorn_common/http_client.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrik/oci/manifest.hpp"
#include "kavrik/oci/pull.hpp"
#include "kavrik/oci/reference.hpp"

namespace kavrik::oci::detail {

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

struct Challenge;

class RegistryClient {
 public:
  RegistryClient(Reference ref, std::optional<Credentials> credentials, RegistrySettings settings);

  // A client for another thread: the same registry, login, current
  // authorization and deadline, on a connection of its own.
  [[nodiscard]] RegistryClient another() const;

  // From now on layer downloads end by `deadline`.
  void set_deadline(PullDeadline deadline) { deadline_ = std::move(deadline); }

  struct Pulled {
    ImageManifest manifest;
    std::string digest;
    std::string config;
  };

  // The image manifest (through one index level, to the linux/amd64 one),
  // its digest and the configuration it names, each checked.
  [[nodiscard]] Result<Pulled> pull_manifest_and_config();

  // Streams the blob into `sink`, hashing as it goes; checks digest and size.
  // The sink never sees more than the declared size.
  [[nodiscard]] Result<void> pull_blob(const Descriptor& layer, const std::function<bool(std::string_view)>& sink);

  std::string sink_error_;  // set by a layer sink that failed, reported instead of the client's text

 private:
  // The manifest under `reference` with its media type; checked against
  // `digest` when one is given.
  Result<std::pair<std::string, std::string>> fetch_manifest(const std::string& reference,
                                                             const std::optional<std::string>& digest);
  // The configuration `config` names, checked against its digest.
  Result<std::string> fetch_config(const Descriptor& config);

  // One GET under the registry's rules: the current authorization, at most
  // one authentication round after a 401, redirects followed here.
  Result<vorn_common::http::Response> get(const std::string& path, std::vector<vorn_common::http::Header> headers,
                                          std::size_t cap, const vorn_common::http::BodySink& sink,
                                          std::string_view what, const BlobBounds& blob);
  Result<void> answer_challenge(const Challenge& c);
  Result<vorn_common::http::Response> get_following(std::string url,
                                                    const std::vector<vorn_common::http::Header>& headers,
                                                    std::size_t cap, const vorn_common::http::BodySink& sink,
                                                    std::string_view what, const BlobBounds& blob);

  // A layer request's bounds: the time left of the pull, the declared size,
  // the progress floor. The error when no time is left.
  std::optional<std::string> bound_blob_request(vorn_common::http::Request& req, const BlobBounds& blob) const;
  // The text of a layer request's failure that its bounds explain.
  std::optional<std::string> blob_failure(const vorn_common::http::HttpError& e, const BlobBounds& blob) const;

  Reference ref_;
  std::optional<Credentials> credentials_;
  RegistrySettings settings_;
  std::string base_;
  std::string origin_;
  std::string basic_;
  std::string authorization_;
  PullDeadline deadline_;
  vorn_common::http::HttpClient http_;
};

// "<what> <name>: registry answered HTTP <status> (<url>)".
[[nodiscard]] std::string status_error(std::string_view what, std::string_view name,
                                       const vorn_common::http::Response& r);

// Downloads one layer into `final_path` through a temporary file beside it.
[[nodiscard]] Result<void> download_layer(RegistryClient& client, const Descriptor& layer,
                                          const std::filesystem::path& final_path, vorn_common::FileSystem& fs);

}  // namespace kavrik::oci::detail
