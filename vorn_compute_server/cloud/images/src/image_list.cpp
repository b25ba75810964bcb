/*
 * Chooses the address of the image list and runs the listing: download, conversion, then one log
 * line. The first step that fails ends the run and its error is passed on unchanged, so the count
 * is logged only after a success.
 */
#include <cstdlib>

#include "vorn_common/log.hpp"
#include "vorn_common/utf8.hpp"
#include "vorn_compute_server/cloud/images/image_list.hpp"

namespace vorn_compute_server::cloud {

std::string image_registry_url() {
  const char* value = std::getenv("VORN_COMPUTE_REGISTRY_URL");
  // getenv gives null for an unset variable, so that is tested before the text.
  if (value && vorn_common::utf8::is_valid(value)) return value;
  return std::string(kDefaultImageRegistryUrl);
}

tl::expected<std::string, ImageListError> list_images(const std::string& url, const ImageListLimits& limits) {
  auto text = fetch_registry_text(url, limits);
  if (!text) return tl::unexpected(std::move(text.error()));
  auto images = images_toml_to_json(*text);
  if (!images) return tl::unexpected(std::move(images.error()));
  vorn_common::log::info("vorn_compute_server::cloud::server::rpc", "Loaded {} images from {}", images->count, url);
  return std::move(images->json);
}

}  // namespace vorn_compute_server::cloud
