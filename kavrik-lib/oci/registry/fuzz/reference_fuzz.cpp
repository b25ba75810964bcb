// Fuzz target for the reference parser and the digest check. Beyond "no
// crash, no sanitizer report": an accepted reference has a non-empty
// repository, a tag or a digest, and parses again from its parts to itself
// (unless the registry put in front makes the name longer than the limit);
// a digest that passes the check is safe as a single path component.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/reference.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ref = kavrik::oci::parse_reference(text)) {
    check(!ref->repository.empty() && !ref->registry.empty());
    check(ref->tag.has_value() || ref->digest.has_value());
    std::string again = ref->registry + "/" + ref->repository;
    const bool fits = again.size() <= 255;
    if (ref->tag) again += ":" + *ref->tag;
    if (ref->digest) again += "@" + *ref->digest;
    auto reparsed = kavrik::oci::parse_reference(again);
    if (fits) check(reparsed.has_value() && *reparsed == *ref);
  } else {
    check(!ref.error().empty());
  }
  (void)kavrik::oci::parse_reference(kavrik::normalize_image_ref(text));
  if (kavrik::oci::validate_digest(text)) {
    const std::string name = kavrik::digest_to_dirname(text);
    check(name.find('/') == std::string::npos && name != "." && name != ".." && !name.empty());
  }
  return 0;
}
