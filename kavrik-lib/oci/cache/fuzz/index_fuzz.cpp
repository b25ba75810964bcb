// Fuzz target for the "index.json" reader. Beyond "no crash, no sanitizer
// report": an index the reader accepts is written without error and reads
// back as the same index, and the written text is stable.
#include "kavrik/oci/cache.hpp"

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
  auto index = kavrik::parse_cache_index(text);
  if (!index) {
    check(!index.error().message().empty());
    return 0;
  }
  auto written = kavrik::cache_index_to_json(*index);
  check(written.has_value());
  auto again = kavrik::parse_cache_index(*written);
  check(again.has_value());
  check(*again == *index);
  auto rewritten = kavrik::cache_index_to_json(*again);
  check(rewritten.has_value() && *rewritten == *written);
  return 0;
}
