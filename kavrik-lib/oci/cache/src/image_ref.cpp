/*
 * Completes short image references with a default registry host and tag, and turns digests into
 * text for file names, by string inspection alone.
 */
#include "kavrik/oci/image_ref.hpp"

#include <algorithm>

namespace kavrik {

std::string normalize_image_ref(std::string_view reference) {
  std::string out;
  const auto slashes = std::count(reference.begin(), reference.end(), '/');
  if (slashes == 0) {
    out = std::string(kDefaultRegistryHost) + "/library/" + std::string(reference);
  } else if (slashes == 1 && reference.substr(0, reference.find('/')).find('.') == std::string_view::npos) {
    out = std::string(kDefaultRegistryHost) + "/" + std::string(reference);
  } else {
    out = std::string(reference);
  }
  // An '@' counts too, so "ubuntu@sha256:ab12" keeps its digest and gets no tag.
  if (out.find_first_of(":@") == std::string::npos) out += ":latest";
  return out;
}

std::string digest_to_dirname(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  while (digest.starts_with(kPrefix)) digest.remove_prefix(kPrefix.size());
  std::string out(digest);
  std::replace(out.begin(), out.end(), ':', '-');
  return out;
}

// Index 0 with "sha256:ab12" gives "layer-0-ab12.tar.gz"; the index keeps layers with equal
// digests apart.
std::string layer_file_name(std::size_t index, std::string_view digest) {
  return "layer-" + std::to_string(index) + "-" + digest_to_dirname(digest) + ".tar.gz";
}

}  // namespace kavrik
