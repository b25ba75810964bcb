// Fuzz target for the manifest and index readers and the platform choice.
// Beyond "no crash, no sanitizer report": every digest an accepted document
// brings passes the digest check, and the chosen manifest is one of the
// index's entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavrik/oci/manifest.hpp"
#include "kavrik/oci/reference.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavrik::oci;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)document_media_type(text);
  if (auto m = parse_manifest(text)) {
    check(validate_digest(m->config.digest).has_value());
    for (const auto& layer : m->layers) check(validate_digest(layer.digest).has_value());
  } else {
    check(!m.error().empty());
  }
  if (auto index = parse_index(text)) {
    auto chosen = select_linux_amd64_manifest(index->manifests);
    if (chosen) {
      check(validate_digest(*chosen).has_value());
      bool found = false;
      for (const auto& e : index->manifests)
        found = found || (e.digest == *chosen && e.platform && e.platform->os == "linux");
      check(found);
    }
  } else {
    check(!index.error().empty());
  }
  return 0;
}
