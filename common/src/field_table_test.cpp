/*
 * Drives strict::read_fields with a toy document type to pin down which inputs it accepts, its
 * exact error texts and the member index reported with them. Each reader in kFields checks the
 * kind of a node, then stores its value in a Rec or returns a message. A second test fixes the
 * wording of the message helpers.
 */
#include "vorn_common/field_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace strict = vorn_common::strict;

namespace {
// A toy document: members are (name, int-or-string) pairs.
struct Node {
  bool is_int;
  int number;
  std::string text;
};
// The defaults differ from the values in the cases, so a field left alone can be told from one
// that was read.
struct Rec {
  int a = -1;
  std::string b = "default";
};

tl::expected<void, std::string> read_a(Rec& r, const Node& n) {
  if (!n.is_int) return tl::make_unexpected(strict::invalid_type("string \"" + n.text + "\"", "i32"));
  r.a = n.number;
  return {};
}
tl::expected<void, std::string> read_b(Rec& r, const Node& n) {
  if (n.is_int)
    return tl::make_unexpected(strict::invalid_type("integer `" + std::to_string(n.number) + "`", "a string"));
  r.b = n.text;
  return {};
}
// Name, whether the member is required, and its reader: a must be present, b may be absent.
constexpr std::array<strict::Field<Rec, Node>, 2> kFields{{{"a", true, read_a}, {"b", false, read_b}}};

using Members = std::vector<std::pair<std::string, Node>>;
Node num(int v) { return {true, v, ""}; }
Node str(std::string s) { return {false, 0, std::move(s)}; }
}  // namespace

TEST(FieldTable, Cases) {
  struct Case {
    const char* name;
    Members members;
    std::string error;  // empty: success
    // Position of the member at fault, empty when a field is missing.
    std::optional<std::size_t> member;
  };
  // Unknown members count towards the position: the second a is at 2 because zz sits between. When
  // b comes twice and a is absent, the duplicate is the error reported.
  const std::vector<Case> cases = {
      {"all present", {{"a", num(1)}, {"b", str("x")}}, "", {}},
      {"optional absent keeps default", {{"a", num(1)}}, "", {}},
      {"unknown skipped", {{"zz", num(0)}, {"a", num(1)}}, "", {}},
      {"missing required", {{"b", str("x")}}, "missing field `a`", {}},
      {"duplicate", {{"a", num(1)}, {"zz", num(0)}, {"a", num(2)}}, "duplicate field `a`", 2},
      {"duplicate before missing", {{"b", str("x")}, {"b", str("y")}}, "duplicate field `b`", 1},
      {"wrong kind", {{"b", num(3)}, {"a", num(1)}}, "invalid type: integer `3`, expected a string", 0},
  };
  for (const auto& c : cases) {
    Rec rec;
    auto r = strict::read_fields<Rec, Node>(kFields, c.members, rec);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(rec.a, 1) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      EXPECT_EQ(r.error().member, c.member) << c.name;
    }
  }
  // The loop checks only a on success, so the default of b is checked here.
  Rec rec;
  ASSERT_TRUE((strict::read_fields<Rec, Node>(kFields, Members{{"a", num(1)}}, rec)));
  EXPECT_EQ(rec.b, "default");
}

TEST(FieldTable, UnknownVariantTexts) {
  std::array<std::string_view, 3> three{"free", "allocated", "reserved"};
  EXPECT_EQ(strict::unknown_variant("x", three),
            "unknown variant `x`, expected one of `free`, `allocated`, `reserved`");
  EXPECT_EQ(strict::unknown_variant("x", std::span(three).first(2)),
            "unknown variant `x`, expected `free` or `allocated`");
  EXPECT_EQ(strict::invalid_length(1, "struct JsonRpcRequest with 4 elements"),
            "invalid length 1, expected struct JsonRpcRequest with 4 elements");
}
