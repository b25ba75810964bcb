// The "index.json" reader: a table of texts and the index or the exact error
// each gives.
#include "kavrik/oci/cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kavrik {
namespace {

// Feeds fixed texts to `parse_cache_index` and checks either the index that comes back or the
// exact error message, position included. `kEntry` holds the six required members of an entry
// without braces, and `with_entry` wraps it into a whole document. `base_entry` builds the same
// entry by hand, so the two must be changed together. Each test lays out a table of `ReadCase`
// rows and passes them one by one to `run`, which picks its check from the kind of value the row
// expects.
constexpr const char* kEntry = R"("digest":"sha256:ab","refs":["r"],"size":5,"created_at":"2026-01-02T03:04:05Z",)"
                               R"("last_used_at":"2026-01-02T03:04:05Z","layer_paths":["l0"])";

// `extra` must begin with a comma when not empty, since `kEntry` ends without one. The three
// closing braces end the entry, the "images" map and the document.
std::string with_entry(const std::string& extra) { return std::string(R"({"images":{"k":{)") + kEntry + extra + "}}}"; }

// The value `kEntry` should read as. "rootfs_path", "config" and "labels" stay at their defaults,
// which is what an entry without those members must give.
CachedImage base_entry() {
  CachedImage e;
  e.digest = "sha256:ab";
  e.refs = {"r"};
  e.size = 5;
  // Dereferenced unchecked, so the literal must remain a valid time. It goes through
  // `parse_rfc3339`, so a fault there shows up in these tests too.
  e.created_at = *parse_rfc3339("2026-01-02T03:04:05Z");
  e.last_used_at = e.created_at;
  e.layer_paths = {"l0"};
  return e;
}

// Files the entry under "k", the key used in the texts. It need not match the digest: the reader
// does not compare the two.
CacheIndex index_of(CachedImage e) {
  CacheIndex x;
  x.images.emplace("k", std::move(e));
  return x;
}

struct ReadCase {
  const char* name;
  std::string text;
  // The alternative held decides the check: a `CacheIndex` means the text must be accepted, a
  // string means it must be refused with that message.
  std::variant<CacheIndex, std::string> expected;  // the index, or the error message
};

// Returns void because the ASSERT macros leave the function with a plain return. A failed row
// therefore ends only its own call, and the caller's loop goes on to the next.
void run(const ReadCase& c) {
  // Adds the row's name to any failure below, which would otherwise point at the same lines for
  // every row.
  SCOPED_TRACE(c.name);
  auto got = parse_cache_index(c.text);
  if (const auto* error = std::get_if<std::string>(&c.expected)) {
    // Must stop here on an unexpected success: `error()` may only be read when there is no value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), *error);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got == std::get<CacheIndex>(c.expected));
  }
}

TEST(CacheIndexReader, AcceptedForms) {
  CachedImage with_options = base_entry();
  with_options.rootfs_path = "/i/ab/rootfs";
  // Expected from both the object form and the array form. The empty second list is "entrypoint",
  // as the order follows the field table.
  with_options.config = ImageConfig{{"sh"}, {}, {"A=1"}, "/w", "u", {{"x", "y"}}};
  // The object form gives label "x" twice, "1" then "2"; the last one stays.
  with_options.labels = {{"x", "2"}};

  CachedImage later = base_entry();
  // Half a second is 500,000,000 nanoseconds. The text 22:04:05.5 at -05:00 on January 1 is
  // 03:04:05.5 UTC on January 2, while 05:34:05 at +02:30 is 03:04:05 UTC.
  later.last_used_at = UtcTime{later.created_at.seconds, 500'000'000};

  CachedImage partial_config = base_entry();
  // Sets the optional before `->` is used on it. A config with absent members is still a config,
  // unlike null, which leaves it unset.
  partial_config.config = ImageConfig{};
  // The text also has "User":"x", which is skipped as unknown because member names are
  // case-sensitive.
  partial_config.config->user = "root";

  CachedImage big = base_entry();
  // 2^64 - 1, the top of the u64 range. The refused table holds the next number up, which is read
  // as floating point.
  big.size = 18446744073709551615u;

  const ReadCase cases[] = {
      {"no images", R"({"images":{}})", CacheIndex{}},
      {"blanks around", " \n\t{ \"images\" : { } }\r\n", CacheIndex{}},
      {"required members only", with_entry(""), index_of(base_entry())},
      {"null optionals are unset", with_entry(R"(,"rootfs_path":null,"config":null)"), index_of(base_entry())},
      {"every member",
       with_entry(R"(,"rootfs_path":"/i/ab/rootfs","config":{"cmd":["sh"],"entrypoint":[],"env":["A=1"],)"
                  R"("working_dir":"/w","user":"u","labels":{"x":"y"}},"labels":{"x":"1","x":"2"})"),
       index_of(with_options)},
      {"unknown members skipped",
       std::string(R"({"version":2,"images":{"k":{"extra":[1,{}],)") + kEntry +
           R"(,"config":{"User":"x","user":"root"}}}})",
       index_of(partial_config)},
      {"a repeated image key keeps the last",
       std::string(R"({"images":{"k":{"digest":"old","refs":[],"size":0,"created_at":"1970-01-01T00:00:00Z",)"
                   R"("last_used_at":"1970-01-01T00:00:00Z","layer_paths":[]},"k":{)") +
           kEntry + "}}}",
       index_of(base_entry())},
      {"array forms",
       R"([{"k":["sha256:ab",["r"],5,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",["l0"],"/i/ab/rootfs",)"
       R"([["sh"],[],["A=1"],"/w","u",{"x":"y"}],{"x":"2"}]}])",
       index_of(with_options)},
      {"six elements are enough",
       R"({"images":{"k":["sha256:ab",["r"],5,"2026-01-02T03:04:05Z","2026-01-02T03:04:05Z",["l0"]]}})",
       index_of(base_entry())},
      {"times with offsets become UTC",
       std::string(R"({"images":{"k":{"digest":"sha256:ab","refs":["r"],"size":5,)") +
           R"("created_at":"2026-01-02T05:34:05+02:30","last_used_at":"2026-01-01t22:04:05.5-05:00",)" +
           R"("layer_paths":["l0"]}}})",
       index_of(later)},
      {"largest size", with_entry("").replace(with_entry("").find("\"size\":5"), 8, "\"size\":18446744073709551615"),
       index_of(big)},
  };
  for (const auto& c : cases) run(c);
}

TEST(CacheIndexReader, RefusedTexts) {
  // Columns count from 1. A scalar of the wrong type is reported at its last character: in
  // `{"images":{"k":{"size":"5"}}}` the text "5" fills columns 24 to 26, giving 26. A list where a
  // map belongs is reported just before its bracket, and a missing member at the closing brace.
  // When several are missing, the first in the field table is named, hence `created_at` before
  // `last_used_at`. The text that is not UTF-8 has no position.
  const ReadCase cases[] = {
      {"empty object", "{}", std::string("missing field `images` at line 1 column 2")},
      {"trailing text", R"({"images":{}} x)", std::string("trailing characters at line 1 column 15")},
      {"truncated", R"({"images":{)", std::string("EOF while parsing an object at line 1 column 11")},
      {"not UTF-8 inside a string", "{\"images\":{\"\xff\":1}}", std::string("stream did not contain valid UTF-8")},
      {"repeated member", R"({"images":{},"images":{}})", std::string("duplicate field `images` at line 1 column 22")},
      {"images not a map", R"({"images":[]})",
       std::string("invalid type: sequence, expected a map at line 1 column 10")},
      {"first missing member in declaration order", R"({"images":{"k":{}}})",
       std::string("missing field `digest` at line 1 column 17")},
      {"missing later member", R"({"images":{"k":{"digest":"d","refs":[],"size":0,"layer_paths":[]}}})",
       std::string("missing field `created_at` at line 1 column 65")},
      {"text of wrong type", R"({"images":{"k":{"digest":1}}})",
       std::string("invalid type: integer `1`, expected a string at line 1 column 26")},
      {"negative size", R"({"images":{"k":{"size":-1}}})",
       std::string("invalid value: integer `-1`, expected u64 at line 1 column 25")},
      {"fractional size", R"({"images":{"k":{"size":1.5}}})",
       std::string("invalid type: floating point `1.5`, expected u64 at line 1 column 26")},
      {"size as text", R"({"images":{"k":{"size":"5"}}})",
       std::string("invalid type: string \"5\", expected u64 at line 1 column 26")},
      {"size beyond u64", R"({"images":{"k":{"size":18446744073709551616}}})",
       std::string("invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43")},
      {"impossible date", R"({"images":{"k":{"created_at":"2026-13-01T00:00:00Z"}}})",
       std::string("invalid value: string \"2026-13-01T00:00:00Z\", expected an RFC 3339 formatted date and time "
                   "string at line 1 column 51")},
      {"time as number", R"({"images":{"k":{"last_used_at":5}}})",
       std::string(
           "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 32")},
      {"non-text reference", R"({"images":{"k":{"refs":["a",2]}}})",
       std::string("invalid type: integer `2`, expected a string at line 1 column 29")},
      {"null required list", R"({"images":{"k":{"layer_paths":null}}})",
       std::string("invalid type: null, expected a sequence at line 1 column 34")},
      {"null labels", R"({"images":{"k":{"labels":null}}})",
       std::string("invalid type: null, expected a map at line 1 column 29")},
      {"numeric label", R"({"images":{"k":{"labels":{"a":1}}}})",
       std::string("invalid type: integer `1`, expected a string at line 1 column 31")},
      {"null in image config", R"({"images":{"k":{"config":{"cmd":null}}}})",
       std::string("invalid type: null, expected a sequence at line 1 column 36")},
      {"config of wrong type", R"({"images":{"k":{"config":5}}})",
       std::string("invalid type: integer `5`, expected struct ImageConfig at line 1 column 26")},
      {"config labels as list", R"({"images":{"k":{"config":{"labels":[]}}}})",
       std::string("invalid type: sequence, expected a map at line 1 column 35")},
      {"rootfs path of wrong type", R"({"images":{"k":{"rootfs_path":7}}})",
       std::string("invalid type: integer `7`, expected a string at line 1 column 31")},
      {"short array", R"({"images":{"k":["d",[],0]}})",
       std::string("invalid length 3, expected struct CachedImage with 9 elements at line 1 column 25")},
      {"long array", R"({"images":{"k":["d",[],0,"1970-01-01T00:00:00Z","1970-01-01T00:00:00Z",[],null,null,{},1]}})",
       std::string("invalid length 10, expected fewer elements in array at line 1 column 89")},
      {"entry of wrong type", R"({"images":{"k":"x"}})",
       std::string("invalid type: string \"x\", expected struct CachedImage at line 1 column 18")},
      {"repeated entry member", R"({"images":{"k":{"digest":"a","digest":"b"}}})",
       std::string("duplicate field `digest` at line 1 column 38")},
      {"position on a later line", "{\n  \"images\": {\n    \"k\": {\n      \"size\": true\n    }\n  }\n}",
       std::string("invalid type: boolean `true`, expected u64 at line 4 column 18")},
  };
  for (const auto& c : cases) run(c);
}

}  // namespace
}  // namespace kavrik
