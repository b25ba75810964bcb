// The published image list: download of the images.toml file and its
// conversion to the JSON text that `computeservice.list_images` returns.
//
// The download is one HTTP GET with a limit of 10 seconds for the whole
// request. It follows at most 5 redirects, only to http and https URLs (the
// first URL must be one of them as well), refuses bodies over 8 MiB and
// treats a response status of 400 or above as a failure. Proxies come from
// the usual environment variables; TLS certificates are verified against the
// system's trusted roots.
//
// Errors (`ImageListError::message`, the texts clients see after the service's
// "Internal error: " prefix):
//   "Failed to fetch image registry from <url>: <error>"  no connection, TLS
//       or name failure, time-out, refused redirect, status >= 400
//   "Failed to read registry response: <error>"  body too large or not UTF-8
//   "Failed to parse images.toml: <error>"
//   "No [[images]] entries in images.toml"
//   the bare text of the JSON writer when the conversion fails
//
// Thread-safety: all functions may be called from any thread at once.
// `fetch_registry_text` and `list_images` block the calling thread for the
// download; call them from the blocking pool.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

inline constexpr std::string_view kDefaultImageRegistryUrl = "https://images.vorn.dev/images.toml";

struct ImageListError {
  std::string message;
};

struct ImageListLimits {
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body_bytes = std::size_t{8} << 20;
  long max_redirects = 5;
};

// `VORN_COMPUTE_REGISTRY_URL` when set and valid UTF-8 (also when empty),
// else the built-in URL.
[[nodiscard]] std::string image_registry_url();

// The body of a GET of `url`, as UTF-8 text.
[[nodiscard]] tl::expected<std::string, ImageListError> fetch_registry_text(const std::string& url,
                                                                            const ImageListLimits& limits = {});

struct ImageListJson {
  std::string json;       // compact JSON text of the `images` value
  std::size_t count = 0;  // elements when that value is an array, else 0
};

// Parses the TOML text and converts its top-level `images` value, whatever
// its type: tables become objects (members sorted by name), arrays arrays,
// strings, integers, floats and booleans keep their type (a float that is
// not finite becomes null), and a date, time or date-time becomes an object
// with the one member "$__toml_private_datetime" holding its TOML text.
[[nodiscard]] tl::expected<ImageListJson, ImageListError> images_toml_to_json(std::string_view toml_text);

// Download, conversion and the INFO line "Loaded <n> images from <url>"
// (target "vorn_compute_server::cloud::server::rpc"). Returns the JSON text.
[[nodiscard]] tl::expected<std::string, ImageListError> list_images(const std::string& url,
                                                                    const ImageListLimits& limits = {});

}  // namespace vorn_compute_server::cloud
