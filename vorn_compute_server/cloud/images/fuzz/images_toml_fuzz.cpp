// Feeds arbitrary downloaded text to the images.toml conversion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_compute_server/cloud/images/image_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = vorn_compute_server::cloud::images_toml_to_json(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)r;
  return 0;
}
