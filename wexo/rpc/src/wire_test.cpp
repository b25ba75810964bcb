/*
 * Pins down the JSON-RPC wire layer: how a request line becomes a JsonRpcRequest or an error
 * message, how responses become lines, and how errors, operation words and operation arguments
 * turn into text. Expected texts are compared character for character, so a changed word, column,
 * member order or number format fails here. Larger sets of inputs sit in tables walked by a loop,
 * while cases that need several checks on one value stand as separate expectations. The tests
 * share no state and can run in any order.
 */
#include "wexo/error.hpp"
#include "wexo/json.hpp"
#include "wexo/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using nlohmann::json;
using namespace wexo;

namespace {

// Omitted params and id stay std::nullopt. The table relies on this to show that a null in the
// line reads like an absent member, since an optional holding a JSON null would not equal an empty
// one.
JsonRpcRequest req(std::string v, std::string m, std::optional<json> params = std::nullopt,
                   std::optional<json> id = std::nullopt) {
  return JsonRpcRequest{std::move(v), std::move(m), std::move(params), std::move(id)};
}

struct ReadCase {
  std::string line;
  std::variant<JsonRpcRequest, std::string> expected;  // the request or the -32700 message
};

// Builds a request whose params are depth nested empty arrays. The text before the first bracket
// is 39 characters long, so with depth 128 the last opening bracket stands at column 167, the
// column in the recursion error. Depth 127 is still accepted, which makes 128 open levels once the
// enclosing object is counted.
std::string nested_params(int depth) {
  return R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

}  // namespace

TEST(ReadRequestLine, Table) {
  // A request may be an object with members in any order, or an array in the order jsonrpc,
  // method, params, id whose last two elements may be left out. Unknown members are skipped, and
  // neither the version text nor the case of the method is checked or changed. Columns count from
  // 1 and mark where reading stopped: in the line without a method, column 24 is the closing
  // brace, and for the repeated id, column 41 is the closing quote of the second key. Input that
  // is empty or blank reports column 0, and invalid UTF-8 carries no position.
  const ReadCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"rpc.health"})", req("2.0", "rpc.health")},
      {R"({"jsonrpc":"2.0","method":"rpc.health","id":null,"params":null})", req("2.0", "rpc.health")},
      {R"({"method":"vm.get","id":7,"extra":{"a":[1,{"x":null}]},"jsonrpc":"2.0"})", req("2.0", "vm.get", {}, 7)},
      {R"({"jsonrpc":"1.0","method":"Vm.GET","params":{"sid":"ab12"},"id":"x"})",
       req("1.0", "Vm.GET", json{{"sid", "ab12"}}, "x")},
      {R"(["2.0","rpc.health"])", req("2.0", "rpc.health")},
      {R"(["2.0","m",{"a":1},"x"])", req("2.0", "m", json{{"a", 1}}, "x")},
      {R"(["2.0","m",null,null])", req("2.0", "m")},
      {" \t{\"jsonrpc\":\"2.0\",\"method\":\"m\"}\xC2\xA0\r\n", req("2.0", "m")},  // Unicode blanks trimmed
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \t ", "EOF while parsing a value at line 1 column 0"},
      {"hello", "expected value at line 1 column 1"},
      {R"({"jsonrpc":"2.0","id":1})", "missing field `method` at line 1 column 24"},
      {R"({"method":"m"})", "missing field `jsonrpc` at line 1 column 14"},
      {R"({"jsonrpc":"2.0","method":"m","id":1,"id":2})", "duplicate field `id` at line 1 column 41"},
      // The duplicate is seen before the broken value after it.
      {R"({"jsonrpc":"2.0","method":"m","id":1,"id":)", "duplicate field `id` at line 1 column 41"},
      {R"({"jsonrpc":"2.0","jsonrpc":"2.0","method":"m"})", "duplicate field `jsonrpc` at line 1 column 26"},
      {"42", "invalid type: integer `42`, expected struct JsonRpcRequest at line 1 column 2"},
      {"-1.5e1", "invalid type: floating point `-15.0`, expected struct JsonRpcRequest at line 1 column 6"},
      {R"("hi")", "invalid type: string \"hi\", expected struct JsonRpcRequest at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct JsonRpcRequest at line 1 column 4"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {R"(["2.0"])", "invalid length 1, expected struct JsonRpcRequest with 4 elements at line 1 column 7"},
      {"[]", "invalid length 0, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {R"([{"jsonrpc":"2.0","method":"m"}])", "invalid type: map, expected a string at line 1 column 1"},
      {R"({"jsonrpc":"2.0","method":"a"} {"jsonrpc":"2.0","method":"b"})", "trailing characters at line 1 column 32"},
      {R"(["2.0","m",null,1,5])", "trailing characters at line 1 column 19"},
      {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","method":["x"]})", "invalid type: sequence, expected a string at line 1 column 26"},
      {R"({"jsonrpc":"2.0","method":"m",})", "trailing comma at line 1 column 31"},
      {R"({"jsonrpc":"2.0","method":"m")", "EOF while parsing an object at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1 2]})", "expected `,` or `]` at line 1 column 43"},
      {R"({"jsonrpc":"2.0",method:"m"})", "key must be a string at line 1 column 18"},
      {R"({"jsonrpc":"2.0","method":"\q"})", "invalid escape at line 1 column 29"},
      {R"({"jsonrpc":"2.0","method":"m","id":01})", "invalid number at line 1 column 37"},
      {nested_params(127), req("2.0", "m", json::parse(std::string(127, '[') + std::string(127, ']')))},
      {nested_params(128), "recursion limit exceeded at line 1 column 167"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xFF\"}", "stream did not contain valid UTF-8"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xED\xA0\x80\"}", "stream did not contain valid UTF-8"},  // a surrogate
  };
  for (const auto& c : cases) {
    auto got = read_request_line(c.line);
    // The alternative held by the variant decides whether the line must be read or refused.
    if (const auto* want = std::get_if<JsonRpcRequest>(&c.expected)) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result. ASSERT also leaves the test at once, which keeps the next line
      // from dereferencing a result that holds no request; the remaining rows are then not run.
      ASSERT_TRUE(got) << c.line << " -> " << got.error();
      EXPECT_EQ(*got, *want) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << c.line;
    }
  }
}

TEST(ReadRequestLine, ValuesKeepTheirKindAndObjectsSortTheirMembers) {
  // The exponent is too large for a double, and this is an error instead of an infinity. The
  // closing brace of the request is missing too, but reading stops at the number, so the range
  // error is the one reported.
  auto r = read_request_line(R"({"jsonrpc":"2.0","method":"m","id":{"b":1,"a":"x","b":2},)"
                             R"("params":[18446744073709551615,-9223372036854775808,1e400000000000000000000])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "number out of range at line 1 column 132");
  // The same shape with numbers that fit: the largest unsigned 64-bit value, the smallest signed
  // one, a fraction and a negative zero.
  r = read_request_line(R"({"jsonrpc":"2.0","method":"m","id":{"b":1,"a":"\u00e9\ud83d\ude00","b":2},)"
                        R"("params":[18446744073709551615,-9223372036854775808,2.5,-0]})");
  ASSERT_TRUE(r) << r.error();
  // Inside a value a repeated key is allowed and the last one wins, so b is 2, unlike a repeated
  // member of the request itself, which is an error. Keys come out sorted, and the escapes,
  // including the surrogate pair, are written back as plain UTF-8.
  EXPECT_EQ(to_json_text(*r->id).value(), "{\"a\":\"é😀\",\"b\":2}");
  EXPECT_TRUE((*r->params)[0].is_number_unsigned());
  EXPECT_TRUE((*r->params)[1].is_number_integer());
  // The integers survive without rounding through a double. The input -0 comes back as -0.0
  // because an integer could not keep the sign of zero.
  EXPECT_EQ(to_json_text(*r->params).value(), "[18446744073709551615,-9223372036854775808,2.5,-0.0]");
}

TEST(ParseJsonText, ErrorsAndBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {" [1,2] ", ""},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1\n,x]", "expected value at line 2 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xC3\x28", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse_json_text(text);
    if (error.empty()) {
      EXPECT_TRUE(r) << text;
    } else {
      ASSERT_FALSE(r) << text;
      // Here the error is an object whose message() is compared, whereas read_request_line hands
      // back the message itself.
      EXPECT_EQ(r.error().message(), error) << text;
    }
  }
}

TEST(WriteJson, NumbersAndStrings) {
  // A whole double keeps its .0, so 100.0 still reads as floating point, and very large or small
  // values switch to an exponent without a plus sign. In strings only the quote, the backslash and
  // control characters below 0x20 are escaped; the slash, 0x7f and non-ASCII letters pass
  // unchanged.
  const std::pair<json, std::string> cases[] = {
      {json(1e300), "1e300"},
      {json(1.5e-7), "1.5e-7"},
      {json(0.001), "0.001"},
      {json(100.0), "100.0"},
      {json(0.1), "0.1"},
      {json(-2.5), "-2.5"},
      {json(123456789012345678.0), "1.2345678901234568e17"},
      {json(std::string("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f é")), R"("q\"b\\s/\n\r\t\b\f\u0001\u001f)"
                                                              "\x7f"
                                                              R"( é")"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(to_json_text(value).value(), text);
  // Bytes that are not UTF-8 and numbers that JSON cannot express make the writer fail, with no
  // replacement character or null put in their place.
  EXPECT_FALSE(to_json_text(json(std::string("\xFF"))));
  EXPECT_FALSE(to_json_text(json(std::numeric_limits<double>::infinity())));
}

TEST(ResponseLine, Goldens) {
  // The id comes last and is written as null when absent, whereas an error without data leaves the
  // data member out entirely. Object members inside an id are sorted, as the row with b before a
  // shows.
  const std::pair<JsonRpcResponse, std::string> cases[] = {
      {response_ok(std::nullopt, json{{"status", "ok"}}), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":null})"},
      {response_error(1, method_not_found("a.b.c.d")),
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found","data":"a.b.c.d"},"id":1})"},
      {response_error(std::nullopt, JsonRpcError{kParseError, "trailing characters at line 1 column 33", {}}),
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"trailing characters at line 1 column 33"},"id":null})"},
      {response_ok(json{{"b", 1}, {"a", json::array({true, nullptr, 1.5, -3})}}, "x\ny"),
       R"({"jsonrpc":"2.0","result":"x\ny","id":{"a":[true,null,1.5,-3],"b":1}})"},
      {response_error("req-1",
                      JsonRpcError{kServiceError, "Redis operation error: Missing required parameter: sid", {}}),
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Redis operation error: Missing required parameter: sid"},"id":"req-1"})"},
      // Both members present: written in declared order.
      {JsonRpcResponse{"2.0", json(true), JsonRpcError{1, "m", "d"}, json(2), std::nullopt},
       R"({"jsonrpc":"2.0","result":true,"error":{"code":1,"message":"m","data":"d"},"id":2})"},
      // A result given as written text stands in the line as it is.
      {response_ok_text("t", R"({"a":-0.0,"z":[1.5,"é"]})"),
       R"({"jsonrpc":"2.0","result":{"a":-0.0,"z":[1.5,"é"]},"id":"t"})"},
  };
  for (const auto& [response, text] : cases) {
    // The line feed belongs to the line, and response_line_size must count it too: the predicted
    // size has to match the bytes really written.
    EXPECT_EQ(response_to_line(response), text + "\n");
    EXPECT_EQ(response_line_size(response), text.size() + 1);
  }
}

TEST(ResponseLine, FallbackWhenTheResponseCannotBeWritten) {
  EXPECT_EQ(kFallbackLine.size(), 84u);
  // The invalid byte makes the result unwritable, so the fixed fallback line is returned in place
  // of an error. The next check shows that response_to_json reports the same kind of problem as a
  // failure to its caller.
  EXPECT_EQ(response_to_line(response_ok(7, json(std::string("bad \xC0 utf8")))), kFallbackLine);
  EXPECT_FALSE(response_to_json(response_error(7, JsonRpcError{1, "\xFF", {}})));
}

TEST(ErrorDisplay, PrefixesAndPayloads) {
  // The display text is a prefix chosen by the kind of error followed by the payload unchanged;
  // shutdown has no payload and is a fixed sentence.
  EXPECT_EQ(Error::redis_operation("Context 'root' not found").display(),
            "Redis operation error: Context 'root' not found");
  EXPECT_EQ(Error::unknown_type("Type 'job' not found in domain").display(),
            "Unknown type: Type 'job' not found in domain");
  EXPECT_EQ(Error::http("x").display(), "HTTP error: x");
  EXPECT_EQ(Error::shutdown().display(), "Shutdown signal received");
  // The text after the prefix is the message of the std::error_code, so its wording comes from the
  // standard library and platform.
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            "IO error: No such file or directory");
  EXPECT_EQ(fmt::format("{}", Error::unknown_method("Custom method 'x' not supported")),
            "Unknown method: Custom method 'x' not supported");
}

TEST(ParseObjectOp, Words) {
  // Words match whatever their case, and built-in operations carry an empty name. Any other word,
  // even an empty one, becomes Custom with its lowercased text, so Rename yields rename.
  const std::pair<std::string, ObjectOp> cases[] = {
      {"GET", {ObjectOpKind::Get, ""}},       {"get", {ObjectOpKind::Get, ""}},
      {"Exists", {ObjectOpKind::Exists, ""}}, {"OpenRPC", {ObjectOpKind::Spec, ""}},
      {"spec", {ObjectOpKind::Spec, ""}},     {"Rename", {ObjectOpKind::Custom, "rename"}},
      {"", {ObjectOpKind::Custom, ""}},       {"ÉTAT", {ObjectOpKind::Custom, "état"}},
  };
  for (const auto& [word, op] : cases) EXPECT_EQ(parse_object_op(word), op) << word;
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ İ"), "οδος i\xCC\x87");
}

TEST(ParseObjectParams, ArgumentText) {
  const auto op = [](ObjectOpKind k) { return ObjectOp{k, {}}; };
  const json pelto_set = {{"data", "sid = \"ab12\"\n"}};
  // Here data is an object, not a string, so Set must pass the whole params on as JSON text
  // instead of unwrapping the member as it does for pelto_set.
  const json object_data = {{"data", {{"x", 1}}}, {"obj", "t"}};
  // Get and Exists take the string member sid and Find takes query; a missing member, another type
  // or a differently cased key gives an empty argument, not an error. New and Custom receive the
  // params as JSON text with sorted keys, and absent params give an empty string.
  struct Case {
    ObjectOpKind kind;
    std::optional<json> params;
    std::string argument;
  } cases[] = {
      {ObjectOpKind::Set, pelto_set, "sid = \"ab12\"\n"},
      {ObjectOpKind::Set, object_data, R"({"data":{"x":1},"obj":"t"})"},
      {ObjectOpKind::Set, json("abc"), R"("abc")"},
      {ObjectOpKind::Set, std::nullopt, ""},
      {ObjectOpKind::Get, json{{"sid", "ab12"}}, "ab12"},
      {ObjectOpKind::Get, json{{"sid", 12}}, ""},
      {ObjectOpKind::Get, json("ab12"), ""},
      {ObjectOpKind::Delete, json{{"SID", "ab12"}}, ""},
      {ObjectOpKind::Exists, json{{"sid", "x"}}, "x"},
      {ObjectOpKind::Find, json{{"query", "q"}}, "q"},
      {ObjectOpKind::Find, json{{"query", 1}}, ""},
      {ObjectOpKind::New, json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {ObjectOpKind::List, std::nullopt, ""},
      {ObjectOpKind::Custom, json::array({1}), "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_object_params(op(c.kind), c.params), c.argument);
}
