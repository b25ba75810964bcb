/*
 * Turns Nodes into typed values and positions the errors. The readers take an In, which pairs a
 * Node with a context, and return success or a message, while the byte index of a failure goes
 * into the context on the side. Failures therefore pass through fail_at, which records that index.
 */
#include "vorn_common/json_record.hpp"

namespace vorn_common::json {

// The first failure to set where keeps it, so an outer reader that fails in turn can change the
// message but not the position.
ReadResult fail_at(const In& in, std::size_t index, std::string message) {
  if (!in.ctx->where) in.ctx->where = index;
  return tl::make_unexpected(std::move(message));
}

ReadResult fail_type(const In& in, std::string_view expected) {
  const Node& n = *in.node;
  // Like a streaming reader: a list or map is refused at its first byte,
  // a scalar after it has been read.
  const std::size_t at = (n.is_array() || n.is_object()) ? n.begin : n.end;
  return fail_at(in, at, strict::invalid_type(describe_unexpected(n), expected));
}

ReadResult read_string(std::string& out, const In& in) {
  if (!in.node->is_string()) return fail_type(in, "a string");
  out = in.node->text;
  return {};
}

ReadResult read_bool(bool& out, const In& in) {
  if (in.node->kind != Node::Kind::Boolean) return fail_type(in, "a boolean");
  out = in.node->boolean;
  return {};
}

ReadResult read_string_list(std::vector<std::string>& out, const In& in) {
  return read_list(out, in, [](std::string& s, const In& e) { return read_string(s, e); });
}

// The parser stores numbers without a minus sign as Unsigned and negative ones as Integer, so each
// branch tests one bound, and min must not be above zero. 1.0 and -0 are floats and fail as a type
// error.
ReadResult read_integer(std::int64_t min, std::uint64_t max, std::string_view type_name, const In& in,
                        std::int64_t& signed_out, std::uint64_t& unsigned_out) {
  const Node& n = *in.node;
  if (n.kind == Node::Kind::Unsigned) {
    if (n.unsigned_value > max) {
      return fail_at(in, n.end, strict::invalid_value(fmt::format("integer `{}`", n.unsigned_value), type_name));
    }
    unsigned_out = n.unsigned_value;
    signed_out = static_cast<std::int64_t>(n.unsigned_value);
    return {};
  }
  if (n.kind == Node::Kind::Integer) {
    if (n.integer < min)
      return fail_at(in, n.end, strict::invalid_value(fmt::format("integer `{}`", n.integer), type_name));
    signed_out = n.integer;
    unsigned_out = 0;
    return {};
  }
  return fail_type(in, type_name);
}

// Accepts a variant as plain text, or as a map with that text as its one key and null as the
// value. The match is exact, so TAP is not tap.
ReadResult read_enum_index(std::size_t& out, const In& in, std::span<const std::string_view> texts) {
  const Node& n = *in.node;
  auto lookup = [&](const std::string& text, std::size_t at) -> ReadResult {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) {
        out = i;
        return {};
      }
    }
    return fail_at(in, at, strict::unknown_variant(text, texts));
  };
  if (n.is_string()) return lookup(n.text, n.end);
  if (n.is_object()) {
    if (n.members.size() != 1) {
      return fail_at(in, n.begin, strict::invalid_length(n.members.size(), "map with a single key"));
    }
    const auto& [key, value] = n.members.front();
    // The key is judged before its value, so out may be set even though the call then fails.
    if (auto r = lookup(key, value.begin); !r) return r;
    if (!value.is_null()) return fail_type(In{&value, in.ctx}, "unit variant");
    return {};
  }
  return fail_at(in, n.begin + 1 <= n.end ? n.begin + 1 : n.end, "expected value");
}

namespace detail {

// An error tied to a member is placed at that member's value; one without, such as a missing
// field, at the end of the node.
ReadResult finish_fields(const In& in, tl::expected<void, strict::FieldError> r) {
  if (r) return {};
  const Node& n = *in.node;
  const std::size_t at = r.error().member ? n.members[*r.error().member].second.begin : n.end;
  return fail_at(in, at, std::move(r.error().message));
}

}  // namespace detail
}  // namespace vorn_common::json
