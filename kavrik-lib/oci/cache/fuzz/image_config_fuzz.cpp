// Fuzz target for the image-configuration reader, fed the way a pull feeds
// it: a blob that is valid JSON, read by the positioned reader. A
// configuration it returns must survive a trip through "index.json".
#include "kavrik/oci/cache.hpp"

#include <vorn_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = vorn_common::json::parse_text(text);
  if (!document) return 0;
  auto config = kavrik::parse_image_config(*document);
  if (!config) return 0;

  kavrik::CacheIndex index;
  kavrik::CachedImage& entry = index.images["k"];
  entry.digest = "sha256:k";
  entry.config = *config;
  entry.labels = config->labels;
  auto written = kavrik::cache_index_to_json(index);
  check(written.has_value());
  auto again = kavrik::parse_cache_index(*written);
  check(again.has_value() && *again == index);
  return 0;
}
