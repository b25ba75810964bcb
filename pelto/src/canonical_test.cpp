#include "pelto/canonical.hpp"
#include "pelto/toml_convert.hpp"
#include "pelto/toml_guard.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using pelto::PeltoArray;
using pelto::PeltoDate;
using pelto::PeltoDateTime;
using pelto::PeltoError;
using pelto::PeltoKind;
using pelto::PeltoOffset;
using pelto::PeltoTable;
using pelto::PeltoTime;
using pelto::PeltoValue;

namespace {

PeltoTable table(std::vector<std::pair<std::string, PeltoValue>> entries) {
  PeltoTable t;
  for (auto& [k, v] : entries) t.set(k, std::move(v));
  return t;
}

// Reads `key = <written value>` back with toml++ and returns the converted value.
PeltoValue read_back(const PeltoValue& v) {
  const std::string doc = "k = " + pelto::canonical_write_value(v, true) + "\n";
  auto parsed = toml::parse(doc);
  EXPECT_TRUE(parsed) << doc << (parsed ? "" : pelto::toml_parse_error_text(parsed.error()));
  if (!parsed) return {};
  const auto* node = parsed.table().get("k");
  EXPECT_NE(node, nullptr);
  return node ? pelto::canonical_convert_value(*node) : PeltoValue{};
}

}  // namespace

TEST(CanonicalTable, WorkedExample) {
  PeltoTable t = table({
      {"name", "a"},
      {"opts", table({{"b", 1}, {"a", true}})},
      {"tags", PeltoArray{"x", "y"}},
      {"items", PeltoArray{table({{"k", 1}}), table({{"k", 2}})}},
  });
  EXPECT_EQ(pelto::canonical_write_table(t, {}),
            "name = \"a\"\n"
            "opts = { a = true, b = 1 }\n"
            "tags = [\"x\", \"y\"]\n"
            "\n"
            "[[items]]\n"
            "k = 1\n"
            "\n"
            "[[items]]\n"
            "k = 2\n");
}

TEST(CanonicalTable, Layout) {
  struct Case {
    const char* name;
    PeltoTable table;
    std::vector<std::string> path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty body", {}, {}, ""},
      {"bytewise key order",
       table({{"status", 1}, {"sid", 2}, {"ab", 3}, {"a_b", 4}, {"B", 5}}),
       {},
       "B = 5\na_b = 4\nab = 3\nsid = 2\nstatus = 1\n"},
      {"sections come after plain keys even when their key sorts first",
       table({{"a", PeltoArray{table({{"x", 1}})}}, {"z", PeltoArray{}}}),
       {},
       "z = []\n\n[[a]]\nx = 1\n"},
      {"no plain keys: no blank line before the first header",
       table({{"a", PeltoArray{table({}), table({{"x", 1}})}}}),
       {},
       "[[a]]\n\n[[a]]\nx = 1\n"},
      {"nested sections get the joined path",
       table({{"keys", PeltoArray{table({{"sub", PeltoArray{table({{"v", 1}})}}, {"w", 2}})}}}),
       {},
       "[[keys]]\nw = 2\n\n[[keys.sub]]\nv = 1\n"},
      {"header path prefixes the headers",
       table({{"s", PeltoArray{table({{"v", 1}})}}}),
       {"outer", "in ner"},
       "[[outer.\"in ner\".s]]\nv = 1\n"},
      {"empty inline table", table({{"t", PeltoTable{}}}), {}, "t = {  }\n"},
      {"nested tables stay inline", table({{"t", table({{"u", table({{"x", 1}})}})}}), {}, "t = { u = { x = 1 } }\n"},
      {"tables inside arrays are inline", table({{"a", PeltoArray{1, table({{"x", 1}})}}}), {}, "a = [1, { x = 1 }]\n"},
      {"keys that are not bare are quoted",
       table({{"a b", 1}, {"", 2}, {"é", 3}}),
       {},
       "\"\" = 2\n\"a b\" = 1\n\"é\" = 3\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelto::canonical_write_table(c.table, c.path), c.text) << c.name;
  EXPECT_EQ(pelto::pelto_text(PeltoTable{}), "O:\n");
  EXPECT_EQ(pelto::canonical_write_value(PeltoValue(table({{"a", 1}})), false), "a = 1\n");
}

TEST(CanonicalValue, Scalars) {
  struct Case {
    PeltoValue value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"a\tb", "\"a\\tb\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"cr\r", "\"cr\\r\""},
      {std::string("\x01\x08\x0c\x1b\x7f", 5), "\"\\u0001\\u0008\\u000C\\u001B\\u007F\""},
      {"nel\xc2\x85 and \xc2\xa0 and é", "\"nel\\u0085 and \xc2\xa0 and é\""},
      {"a\nb", "\"\"\"a\nb\"\"\""},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {5.0, "5.0"},
      {-3.0, "-3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e16, "10000000000000000.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {true, "true"},
      {false, "false"},
      {PeltoArray{}, "[]"},
      {PeltoArray{1, "x"}, "[1, \"x\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelto::canonical_write_value(c.value, true), c.text);
}

TEST(CanonicalValue, DateTimesBecomeQuotedTexts) {
  struct Case {
    PeltoDateTime dt;
    const char* text;
  };
  const PeltoDate date{1979, 5, 27};
  const PeltoTime time{7, 32, 0, 0};
  const std::vector<Case> cases = {
      {{date, time, PeltoOffset{true, 0}}, "\"1979-05-27 07:32:00\""},
      {{date, time, std::nullopt}, "\"1979-05-27 07:32:00\""},
      {{date, PeltoTime{7, 32, 0, 999000000}, std::nullopt}, "\"1979-05-27 07:32:00\""},
      {{date, std::nullopt, std::nullopt}, "\"1979-05-27\""},
      {{std::nullopt, PeltoTime{7, 32, 5, 500000000}, std::nullopt}, "\"07:32:05.5\""},
      // An offset other than Z is not cut off: its colon splits the time.
      {{date, time, PeltoOffset{false, -420}}, "\"1979-05-27 07:32:00-07\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pelto::canonical_write_value(PeltoValue(c.dt), true), c.text);
}

// Texts with line feeds keep the multi-line form and still read back exactly,
// whatever TOML would otherwise reinterpret inside it.
TEST(CanonicalValue, MultiLineTextsReadBackExactly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\nb", "\"\"\"a\nb\"\"\""},
      {"\nleading", "\"\"\"\\nleading\"\"\""},
      {"back\\slash\n", "\"\"\"back\\\\slash\n\"\"\""},
      {"line end \\\nnext", "\"\"\"line end \\\\\nnext\"\"\""},
      {"say \"\"\"x\"\"\"\n", "\"\"\"say \\\"\\\"\"x\\\"\\\"\"\n\"\"\""},
      {"\"\nq\"", "\"\"\"\\\"\nq\\\"\"\"\""},
      {"tab\tkept\n", "\"\"\"tab\tkept\n\"\"\""},
      {"crlf\r\n", "\"\"\"crlf\\r\n\"\"\""},
      {std::string("nul\0\n", 5), "\"\"\"nul\\u0000\n\"\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelto::canonical_write_value(PeltoValue(c.text), true), c.written);
    EXPECT_EQ(read_back(PeltoValue(c.text)), PeltoValue(c.text)) << c.written;
  }
}

TEST(CanonicalValue, GeneratedTextsAndFloatsReadBack) {
  std::mt19937_64 rng(20240601);
  const std::vector<std::string> atoms = {"a",
                                          "\n",
                                          "\"",
                                          "\\",
                                          "\t",
                                          "\r",
                                          "'",
                                          "\x01",
                                          "\x7f",
                                          "\xc2\x85",
                                          "é",
                                          "€",
                                          "𝄞",
                                          " ",
                                          "\"\"\"",
                                          "''",
                                          "a longer plain run of text "};
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const auto len = rng() % 24;
    for (std::size_t j = 0; j < len; ++j) text += atoms[rng() % atoms.size()];
    ASSERT_EQ(read_back(PeltoValue(text)), PeltoValue(text)) << pelto::canonical_write_value(PeltoValue(text), true);
  }
  // Any finite double is written without an exponent...
  for (int i = 0; i < 3000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d)) continue;
    const std::string written = pelto::canonical_write_value(PeltoValue(d), true);
    ASSERT_EQ(written.find_first_of("eE"), std::string::npos) << written;
  }
  // ...and reads back exactly; toml++ takes at most 128 digits, so the
  // read-back uses magnitudes within that reach.
  for (int i = 0; i < 3000; ++i) {
    const double mantissa = static_cast<double>(rng() >> 11) * 0x1p-53;
    const double d = std::ldexp(rng() % 2 ? mantissa : -mantissa, static_cast<int>(rng() % 120) - 60);
    ASSERT_EQ(read_back(PeltoValue(d)), PeltoValue(d)) << pelto::canonical_write_value(PeltoValue(d), true);
  }
}

TEST(CanonicalConvert, DocumentToCanonicalText) {
  auto parsed = toml::parse(R"(# comment
zeta = 1.5
'alpha' = "x"
when = 1979-05-27T07:32:00Z
[inner]
b = [1, 2]
a = { y = 2, x = 1 }
[[list]]
k = 'lit'
)");
  ASSERT_TRUE(parsed);
  const PeltoValue v = pelto::canonical_convert_value(parsed.table());
  ASSERT_EQ(v.kind(), PeltoKind::Table);
  EXPECT_EQ(pelto::canonical_write_value(v, false),
            "alpha = \"x\"\n"
            "inner = { a = { x = 1, y = 2 }, b = [1, 2] }\n"
            "when = \"1979-05-27 07:32:00\"\n"
            "zeta = 1.5\n"
            "\n"
            "[[list]]\n"
            "k = \"lit\"\n");
}

TEST(PeltoErrors, DisplayOfEveryVariant) {
  struct Case {
    PeltoError error;
    const char* display;
  };
  const std::vector<Case> cases = {
      {PeltoError::parse_error("missing field `x`"), "TOML parse error: missing field `x`"},
      {PeltoError::serialize_error("u64 value was too large"), "TOML serialization error: u64 value was too large"},
      {PeltoError::invalid_datetime("x"), "Invalid datetime format: expected 'YYYY-MM-DD HH:MM:SS', got 'x'"},
      {PeltoError::invalid_time("x"), "Invalid time: x"},
      {PeltoError::invalid_currency("x"), "Invalid currency: x"},
      {PeltoError::invalid_location("x"), "Invalid location: x"},
      {PeltoError::invalid_address("x"), "Invalid address: x"},
      {PeltoError::binary_serialize("x"), "Binary serialization error: x"},
      {PeltoError::binary_deserialize("x"), "Binary deserialization error: x"},
      {PeltoError::invalid_format(std::string(pelto::kMissingPrefixText)),
       "Invalid PELTO format: PELTO data must start with 'O:' prefix"},
      {PeltoError::json_serialize("x"), "JSON serialization error: x"},
      {PeltoError::json_deserialize("x"), "JSON deserialization error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelto::pelto_error_display(c.error), c.display);
  EXPECT_EQ(PeltoError::parse_error("a\"b").debug(), "ParseError(\"a\\\"b\")");
  EXPECT_NE(PeltoError::parse_error("x").cause(), nullptr);
  EXPECT_EQ(PeltoError::invalid_time("x").cause(), nullptr);
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(pelto::is_valid_utf8("plain é € 𝄞"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "a\x80"}) {
    EXPECT_FALSE(pelto::is_valid_utf8(bad)) << bad;
  }
}

// Text that would take toml++ into undefined behaviour is refused with the
// parser's own error or, when valid, read to its exact value.
TEST(TomlGuard, KeepsUnsafeTextFromTheParser) {
  struct Case {
    std::string text;
    std::string result;  // the value of `a`, or a part of the error text
  };
  const std::vector<Case> cases = {
      {"é = 1\n", "saw 'é' at line 1 column 1"},
      {"a = 1 é\n", "expected a comment or whitespace, saw 'é' at line 1 column 7"},
      {"b = \"é\"\na = [1, あ]\n", "at line 2 column 9"},
      {"a = \"\"\"x\"\"\" é\n", "at line 1 column 13"},
      {"a = \"\"\"\\é\"\"\"\n", "unknown escape sequence '\\é' at line 1 column 9"},
      {"a = \"\"\"x\\ é\"\"\"\n", "at line 1 column"},
      {"a = 1979-05-27é\n", "at line 1 column"},
      {"a = 170[{^l\"Ƥ\":\"x\"\n", "at line 1 column"},
      {"a = \"\"\"x\\\n\n  é\"\"\"\n", "xé"},
      {"a = \"\"\"x\\\r\n\tあy\\\n z\"\"\"\n", "xあyz"},
      {"a = \"é\" # ü\n", "é"},
      {"a = '''\\\né'''\n", "\\\né"},
      {"# é\n\"é\" = 1\na = \"\\\\é\"\n", "\\é"},
      {"a = \"\"\"q\\\"\"\"é\"\"\"\n", "q\"\"\"é"},
      {"a = \"\"\"é\"\"\"\"\"\n", "é\"\""},
      // Continuations in a row: the reader trims through all of them.
      {"a = \"\"\"x \\\n \\\nЖ y\"\"\"\n", "x Ж y"},
      {"a = \"\"\"x\\\n\\\n\t\\\n é\"\"\"\n", "xé"},
      {"a = \"\"\"x\\\n\xEF\xBB\xBF\xC2\xA0Ж\"\"\"\n", "xЖ"},
      {std::string("[\0#x]\n", 6), "NUL characters are not allowed in TOML documents at line 1 column 2"},
      {std::string("a = \"é\"\nb = \"\0\"\n", 16), "at line 2 column 6"},
  };
  for (const auto& c : cases) {
    auto parsed = pelto::parse_toml_text(c.text);
    std::string got;
    if (!parsed) {
      got = parsed.error();
      if (got.find(c.result) != std::string::npos) got = c.result;
    } else if (const auto* a = parsed->get("a"); a && a->is_string()) {
      got = a->as_string()->get();
    } else {
      got = "<no string a>";
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
  EXPECT_TRUE(pelto::is_unsafe_toml_character(U'é'));
  EXPECT_TRUE(pelto::is_unsafe_toml_character(U'あ'));
  EXPECT_FALSE(pelto::is_unsafe_toml_character(U'\u3000'));
  EXPECT_FALSE(pelto::is_unsafe_toml_character(U'€'));
  EXPECT_FALSE(pelto::has_unsafe_toml_characters("a = \"€ 𝄞\"\n"));
  EXPECT_EQ(pelto::replace_unsafe_toml_characters("aé€"), "a\xEF\xBF\xBD€");
}

// Every character the guard lets through may be classified by toml++; under
// the sanitizer build a wrong answer here stops the test.
TEST(TomlGuard, SafeCharactersAreSafeToClassify) {
  std::size_t unsafe = 0;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (pelto::is_unsafe_toml_character(c)) {
      ++unsafe;
      continue;
    }
    volatile bool sink = toml::impl::is_non_ascii_horizontal_whitespace(c);
    (void)sink;
  }
  EXPECT_EQ(unsafe, (0x499u - 0xA0u) + (0x3057u - 0x2C5Eu) + (0xFEFEu - 0xFB26u + 1));
  EXPECT_TRUE(pelto::is_unsafe_toml_character(U'\uFE7F'));
}
