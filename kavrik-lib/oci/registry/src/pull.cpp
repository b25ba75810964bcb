// The pull around the registry client: the image's directory and lock, the
// pull's deadline, and its layers fetched a few at a time.
#include "kavrik/oci/pull.hpp"

#include <sys/stat.h>

#include <vorn_common/json_reader.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kavrik/oci/image_ref.hpp"
#include "registry_client.hpp"

namespace kavrik::oci {
namespace {

using detail::Clock;
using detail::RegistryClient;
constexpr std::string_view kTarget = "kavrik_lib::oci::pull";
constexpr std::size_t kParallelLayers = 4;

namespace log = vorn_common::log;

// The total of the layers' declared sizes, saturating.
std::uint64_t declared_bytes(const std::vector<Descriptor>& layers) {
  std::uint64_t declared = 0;
  for (const auto& layer : layers) {
    declared = layer.size > UINT64_MAX - declared ? UINT64_MAX : declared + layer.size;
  }
  return declared;
}

std::vector<std::filesystem::path> layer_paths(const std::filesystem::path& image_dir,
                                               const std::vector<Descriptor>& layers) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) {
    paths.push_back(image_dir / layer_file_name(i, layers[i].digest));
  }
  return paths;
}

// A few layers at a time, each on a connection of its own: one stream is
// bound by hashing and writing on one core, well below what a registry
// nearby sends. Layers are taken (and their fate logged) in order; after a
// failure no further layer is started, and the first failed layer's error
// is the answer.
std::optional<std::string> download_layers(RegistryClient& client, const std::vector<Descriptor>& layers,
                                           const std::vector<std::filesystem::path>& paths,
                                           vorn_common::FileSystem& fs) {
  std::mutex mutex;
  std::size_t next = 0;
  bool failed = false;
  std::vector<std::optional<std::string>> errors(layers.size());
  // Looked at once: under the image's lock only this pull adds layer files.
  std::vector<bool> cached(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    cached[i] = ::lstat(paths[i].c_str(), &st) == 0;
  }
  auto take = [&]() -> std::optional<std::size_t> {
    std::lock_guard lock(mutex);
    while (!failed && next < layers.size()) {
      const std::size_t i = next++;
      if (cached[i]) {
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
      auto ok = detail::download_layer(c, layers[*i], paths[*i], fs);
      if (!ok) {
        std::lock_guard lock(mutex);
        errors[*i] = std::move(ok.error());
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const auto missing = std::count(cached.begin(), cached.end(), false);
    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(missing), kParallelLayers);
    for (std::size_t w = 1; w < workers; ++w) {
      helpers.emplace_back([&, c = client.another()]() mutable { work(c); });
    }
    work(client);
  }
  for (auto& error : errors) {
    if (error) return std::move(*error);
  }
  return std::nullopt;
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
  detail::PullDeadline deadline;
  deadline.limit = pull_time_limit(settings, declared_bytes(layers));
  deadline.at = Clock::now() + deadline.limit;
  deadline.image = normalized;
  client.set_deadline(std::move(deadline));

  const std::vector<std::filesystem::path> paths = layer_paths(image_dir, layers);
  // Before the first layer: a pull cut short then leaves layers that the
  // cache's rebuild of a damaged index can tell from the whole image.
  std::vector<std::string> names;
  for (const auto& path : paths) names.push_back(path.filename().string());
  if (auto listed = write_layer_list(image_dir, names); !listed) return fail(listed.error().display());
  if (auto error = download_layers(client, layers, paths, fs)) return fail(std::move(*error));
  for (const auto& path : paths) out.layer_paths.push_back(vorn_common::utf8::make_valid(path.native()));
  return out;
}

}  // namespace kavrik::oci
