/*
 * Exercises the record readers through two small structs, Outer holding a list of Inner, each with
 * a field table and a function that hands it to read_record. One test reads valid input in object
 * and array form, the other fixes the message and position of errors. Fields absent from the input
 * keep the structs' member initialisers, which the expectations rely on.
 */
#include "vorn_common/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = vorn_common::json;

namespace {

enum class Mode { Tap, Ovalnet, None };
// Kept in enumerator order, since an enum is read as a position in this table.
constexpr std::array<std::string_view, 3> kModes{"tap", "ovalnet", "none"};

struct Inner {
  std::uint16_t port = 0;
  std::string proto = "tcp";
};
struct Outer {
  std::string id;
  std::int32_t pid = 0;
  std::optional<std::string> note;
  // Not the zero enumerator, so an untouched default can be told from a zeroed one.
  Mode mode = Mode::Ovalnet;
  std::vector<Inner> inner;
};

json::ReadResult read_inner(Inner& r, const json::In& in) {
  // An entry holds a key, whether it must be present, and its reader. The order matters too: in
  // array form elements are matched by position, so [80] sets port.
  static const std::array<json::Field<Inner>, 2> fields{{
      {"port", true, [](Inner& x, const json::In& v) { return json::read_int(x.port, v, "u16"); }},
      {"proto", false, [](Inner& x, const json::In& v) { return json::read_string(x.proto, v); }},
  }};
  return json::read_record(r, in, fields, "Inner", 1);
}

json::ReadResult read_outer(Outer& r, const json::In& in) {
  static const std::array<json::Field<Outer>, 5> fields{{
      {"id", true, [](Outer& x, const json::In& v) { return json::read_string(x.id, v); }},
      {"pid", false, [](Outer& x, const json::In& v) { return json::read_int(x.pid, v, "i32"); }},
      {"note", false,
       [](Outer& x, const json::In& v) {
         // A null leaves the optional empty, whereas the same null for pid is a type error.
         return json::read_optional(x.note, v,
                                    [](std::string& s, const json::In& e) { return json::read_string(s, e); });
       }},
      {"mode", false, [](Outer& x, const json::In& v) { return json::read_enum(x.mode, v, kModes); }},
      {"inner", false, [](Outer& x, const json::In& v) { return json::read_list(x.inner, v, read_inner); }},
  }};
  return json::read_record(r, in, fields, "Outer", 1);
}

// Keys come in another order than the table's, and x is in no table, so its nested value has to be
// passed over. The two inner records use the array and the object form side by side.
TEST(JsonRecord, ReadsObjectsArraysEnumsAndOptionals) {
  auto r = json::read_document<Outer>(
      R"({"x": {"deep": [1, {"a": null}]}, "mode": {"tap": null}, "inner": [[80], {"proto": "udp", "port": 53}],
          "note": null, "id": "a", "pid": -1})",
      read_outer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->pid, -1);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->mode, Mode::Tap);
  ASSERT_EQ(r->inner.size(), 2u);
  EXPECT_EQ(r->inner[0].port, 80);
  EXPECT_EQ(r->inner[0].proto, "tcp");
  EXPECT_EQ(r->inner[1].proto, "udp");

  // Three elements fill id, pid and note; mode and inner stay at their defaults.
  auto arr = json::read_document<Outer>(R"(["b", 7, "n"])", read_outer);
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->note, "n");
  EXPECT_EQ(arr->mode, Mode::Ovalnet);
}

// A scalar of the wrong type or range is reported at its last byte: 2147483648, one above the i32
// maximum, has ten digits after 19 other bytes, which gives column 29. A missing field is placed
// at the closing brace of its object, the first point where it is known to be absent.
TEST(JsonRecord, ErrorsArePositioned) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id": "a", "id": "a"})", "duplicate field `id` at line 1 column 18"},
      {R"({"pid": 1})", "missing field `id` at line 1 column 10"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
      {R"({"id": "a", "pid": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
      {R"({"id": "a", "pid": 1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 22"},
      {R"({"id": "a", "pid": null})", "invalid type: null, expected i32 at line 1 column 23"},
      {R"({"id": "a", "mode": "TAP"})",
       "unknown variant `TAP`, expected one of `tap`, `ovalnet`, `none` at line 1 column 25"},
      {R"({"id": "a", "mode": null})", "expected value at line 1 column 21"},
      {R"({"id": "a", "mode": {"tap": 1}})", "invalid type: integer `1`, expected unit variant at line 1 column 29"},
      {R"({"id": "a", "inner": null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"id": "a", "inner": [{"port": 65536}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 36"},
      {R"({"id": "a", "inner": [{}]})", "missing field `port` at line 1 column 24"},
      {R"({"id": "a", "inner": [[]]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 24"},
      {R"(["a", 1, null, "tap", [], 9])", "invalid length 6, expected fewer elements in array at line 1 column 28"},
      {R"("a")", "invalid type: string \"a\", expected struct Outer at line 1 column 3"},
      {R"({"id": "a"} x)", "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = json::read_document<Outer>(c.text, read_outer);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

}  // namespace
