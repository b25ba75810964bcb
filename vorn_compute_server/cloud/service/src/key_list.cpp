#include "vorn_compute_server/cloud/service/ssh_keys.hpp"

#include <vorn_common/client_text.hpp>
#include <vorn_common/field_table.hpp>
#include <vorn_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

namespace {

namespace client_text = vorn_common::client_text;
namespace json = vorn_common::json;

// What reading a key list holds for every value, member and key of its text:
// the document's node and member (vectors that double as they grow, so up to
// three of them while one moves), the entry's value made of it, and the
// entry read from that. Its strings are held up to four times: read into a
// string that doubles as it grows (three times its bytes as it moves), then
// copied into the entry.
constexpr std::size_t kKeyListItemCost = 3 * sizeof(json::Member) + 2 * sizeof(nlohmann::json) + 64;

// No key list comes near these: a key is hundreds of bytes.
const client_text::Reader kKeyListReader{"key list", client_text::Syntax::Json,
                                         client_text::Bounds{json::kMaxDepth, 128, 1U << 20}, kKeyListItemCost, 4};

// Entries are checked by the entry reader, which takes an nlohmann value:
// one entry is made of its node at a time. An object entry keeps only the
// members the reader knows (it skips the others), so a large member the
// entry does not need is never copied.
nlohmann::json value_of(const json::Node& node, bool whole = true) {
  switch (node.kind) {
    case json::Node::Kind::Null: return nullptr;
    case json::Node::Kind::Boolean: return node.boolean;
    case json::Node::Kind::Integer: return node.integer;
    case json::Node::Kind::Unsigned: return node.unsigned_value;
    case json::Node::Kind::Float: return node.number;
    case json::Node::Kind::String: return node.text;
    case json::Node::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      // Below an entry only a value's kind is asked for ("invalid type:
      // sequence"): its contents are left out. The depth of what is made
      // stays two, whatever the text's.
      if (whole) {
        for (const auto& e : node.elements) out.push_back(value_of(e, false));
      }
      return out;
    }
    case json::Node::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      if (whole) {
        for (const auto& [name, value] : node.members) {
          if (name == "label" || name == "value" || name == "enabled") out[name] = value_of(value, false);
        }
      }
      return out;
    }
  }
  return nullptr;
}

// The reader keeps every member of an object, so repeated entry fields are
// found here: for each object directly inside the list.
std::string repeated_entry_field(const json::Node& list) {
  for (const auto& entry : list.elements) {
    if (!entry.is_object()) continue;
    std::array<bool, 3> seen{};
    for (const auto& member : entry.members) {
      static constexpr std::array<std::string_view, 3> kFields{"label", "value", "enabled"};
      for (std::size_t f = 0; f < kFields.size(); ++f) {
        if (member.first != kFields[f]) continue;
        if (seen[f]) return vorn_common::strict::duplicate_field(kFields[f]);
        seen[f] = true;
      }
    }
  }
  return {};
}

}  // namespace

tl::expected<std::vector<SshKeyEntry>, std::string> parse_key_list_json(std::string_view text) {
  if (auto admitted = client_text::admit(kKeyListReader, text); !admitted) {
    return tl::make_unexpected(std::move(admitted.error()));
  }
  auto document = json::parse_document(text);
  if (!document) return tl::make_unexpected(document.error().message());
  if (client_text::caller_gone()) return tl::make_unexpected(std::string(client_text::kCallerGone));
  if (!document->is_array()) {
    return tl::make_unexpected(vorn_common::strict::invalid_type(json::describe_unexpected(*document), "a sequence"));
  }
  if (auto repeated = repeated_entry_field(*document); !repeated.empty()) return tl::make_unexpected(repeated);
  std::vector<SshKeyEntry> out;
  out.reserve(document->elements.size());
  for (const auto& node : document->elements) {
    auto entry = ssh_key_entry_from_json(value_of(node));
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vorn_compute_server::cloud
