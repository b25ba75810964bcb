// Fuzz target for the client-text door's scan: whatever it admits, the
// readers behind it read without going deeper than it allows. The first byte
// picks the syntax; the rest is the text.
// - TOML: a text the scan admits and toml++ reads makes a tree at most twice
//   the depth bound deep (an array of tables is two levels for one part of
//   its header), which converts and frees.
// - JSON: a text the scan admits never meets the positioned reader's own
//   recursion limit.
#include "pelto/toml_convert.hpp"

#include <vorn_common/client_text.hpp>
#include <vorn_common/json_reader.hpp>

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace client_text = vorn_common::client_text;

// The depth of the deepest node of `root`, walked without recursion.
std::size_t depth_of(const toml::table& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (const auto* table = node->as_table()) {
      for (const auto& [key, value] : *table) pending.emplace_back(&value, depth + 1);
    } else if (const auto* array = node->as_array()) {
      for (const auto& value : *array) pending.emplace_back(&value, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const client_text::Bounds bounds;
  if (data[0] % 2 == 0) {
    const auto shape = client_text::scan(client_text::Syntax::Toml, text, bounds);
    auto parsed = pelto::parse_toml_text(text);
    if (!shape && parsed) std::abort();  // the reader's own door refuses it too
    if (parsed) {
      if (depth_of(*parsed) > 2 * bounds.depth + 1) std::abort();
      (void)pelto::canonical_convert_value(*parsed);
    }
  } else if (client_text::scan(client_text::Syntax::Json, text, bounds)) {
    const auto document = vorn_common::json::parse_document(text);
    if (!document && document.error().description == "recursion limit exceeded") std::abort();
  }
  return 0;
}
