/*
 * Sends requests through the dispatcher to fake handlers in a small object server and checks the
 * replies, the handler calls and their order. The fixture's `call` runs a request through both
 * entry points and requires the same answer and the same logged calls, so the table of cases
 * covers both. The fakes write to one shared log, which a test empties when it reads it. Further
 * tests hold answers back to check the search across domains, and compare service texts with the
 * exact reply lines they must give.
 */
#include "fake_handler.hpp"
#include "wexo/dispatcher.hpp"
#include "wexo/json.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace wexo;
using wexo::testing::CallLog;
using wexo::testing::FakeHandler;

namespace {

// One type and one service method that returns it are enough for discovery to produce a method
// whose "$ref" has a schema to point to.
constexpr std::string_view kCloudSchema = R"(
Slice = {
    sid: str
}
service ComputeService {
    version: "1.0"
    get_slice(sid: str) -> Slice
}
)";

// The error's display puts "Redis operation error: " before the text, which is why the expected
// messages below begin with it and why "Unknown method" stands in the middle of a message.
tl::expected<std::string, Error> fail(std::string text) {
  return tl::make_unexpected(Error::redis_operation(std::move(text)));
}

// Answers of the fake compute service behind every handler of "cloud".
tl::expected<std::string, Error> cloud_service(std::string_view method, const json& params) {
  // The three texts cover what a service result can be: an object with blanks around it, a bare
  // number, and text that is not JSON and must arrive as a string.
  if (method == "computeservice.deploy_vm") return std::string(R"( {"sid":"1000","state":"provisioning"} )");
  if (method == "computeservice.node_status") return std::string("123");
  if (method == "computeservice.list_jobs") return std::string("not json");
  if (method == "computeservice.get_vm") {
    if (!params.is_object() || !params.contains("sid")) return fail("Missing required parameter: sid");
    return std::string("{}");
  }
  // These words send a two-part request on to the next domain; a three-part request gets them back
  // as a service error.
  return fail("Unknown method: " + std::string(method) + ". Available: ...");
}

// Answers of the fake object handlers: the text is chosen by the argument.
ObjectResponse cloud_object(const ObjectRequest& r) {
  // Tested before the kind of operation, so the argument "missing" fails whatever the operation
  // is.
  if (r.argument == "missing") return {r.request_id, "Redis operation error: Not found: missing", false};
  if (r.op.kind == ObjectOpKind::Custom) {
    return {r.request_id, "Unknown method: Custom method '" + r.op.custom + "' not supported", false};
  }
  if (r.op.kind == ObjectOpKind::Exists) return {r.request_id, r.argument == "ab12" ? "true" : "false", true};
  if (r.op.kind == ObjectOpKind::Delete) return {r.request_id, "", true};
  // Digits are answered on purpose: the reply must hold the string "1000", not the number.
  if (r.op.kind == ObjectOpKind::Set || r.op.kind == ObjectOpKind::List) return {r.request_id, "1000", true};
  return {r.request_id, "sid = \"ab12\"\nname = \"x\"\n", true};
}

class Dispatcher : public ::testing::Test {
 protected:
  // The context must exist before its domains, and a domain before its schema and handlers. Asked
  // in byte order, "alpha" comes before "cloud", which the search tests rely on. "empty" has
  // neither schema nor handler, and "zeta" has no handler and a schema that does not parse, so
  // both must be passed over without harm to the others.
  void SetUp() override {
    register_context(server, "root");
    for (const char* d : {"alpha", "cloud", "zeta", "empty"}) ASSERT_TRUE(register_domain(server, "root", d));
    ASSERT_TRUE(set_domain_schema(server, "root", "cloud", std::string(kCloudSchema)));
    ASSERT_TRUE(set_domain_schema(server, "root", "alpha", "service Alpha { ping() }\n"));
    ASSERT_TRUE(set_domain_schema(server, "root", "zeta", "service {"));  // does not parse
    for (const char* t : {"computenode", "slice", "sshkeystore", "vm"}) {
      ASSERT_TRUE(register_handler(server, "root", "cloud", t,
                                   std::make_unique<FakeHandler>("cloud", t, log, cloud_service, cloud_object)));
    }
    // "alpha" knows one service method of its own and passes on the rest.
    ASSERT_TRUE(register_handler(server, "root", "alpha", "alphatype",
                                 std::make_unique<FakeHandler>(
                                     "alpha", "alphatype", log,
                                     [](std::string_view m, const json&) -> tl::expected<std::string, Error> {
                                       // The quotes belong to the JSON text, so the client gets
                                       // the string pong without them.
                                       if (m == "alpha.ping") return std::string("\"pong\"");
                                       // An error other than "Unknown method", so a two-part
                                       // search must end here although "cloud" knows the method
                                       // too.
                                       if (m == "computeservice.get_vm")
                                         return fail("Missing required parameter: secret");
                                       // Made with another kind of error than the one "cloud"
                                       // uses; the search must recognise both by their text.
                                       return tl::make_unexpected(
                                           Error::unknown_method("Unknown method: " + std::string(m)));
                                     },
                                     cloud_object)));
  }

  // Defaults give a valid request with id 1; passing `std::nullopt` as the id leaves the id out.
  JsonRpcResponse call(std::string method, std::optional<json> params = std::nullopt, std::optional<json> id = 1,
                       std::string version = "2.0") {
    const JsonRpcRequest request{std::move(version), std::move(method), std::move(params), std::move(id)};
    // Entries of earlier calls are set aside so that `calls` holds just what this request caused.
    const auto earlier = log->take();
    JsonRpcResponse answer = dispatch_request(request, "root", server);
    const auto calls = log->take();
    // The asynchronous entry makes the same handler calls and gives the same
    // answer, once (these handlers answer at once).
    int answers = 0;
    // `answers` and `answer` can be captured by reference because the fixture's handlers answer
    // before this call returns.
    dispatch_request_async(request, "root", server, [&](JsonRpcResponse r) {
      ++answers;
      EXPECT_EQ(r, answer) << request.method;
    });
    EXPECT_EQ(answers, 1) << request.method;
    // Reading the log here also removes the entries of the second run.
    EXPECT_EQ(log->take(), calls) << request.method;
    // The log is put back as if the request had been made once: first the older entries, then
    // those of the synchronous run. A test can therefore make several calls and check the log at
    // the end.
    for (const auto& c : earlier) log->add(c);
    for (const auto& c : calls) log->add(c);
    return answer;
  }

  ObjectServer server;
  // Shared by the handlers of both domains, so the order of its entries shows which domain was
  // asked first.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

// A case with `result` set expects success and leaves the error fields unused; without it the
// reply must be an error that matches all three.
struct Case {
  std::string method;
  std::optional<json> params;
  // Expected: a result, or code/message/data.
  std::optional<json> result;
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> data;
};

// The result as a value, whether it came as a value or as text.
std::optional<json> result_of(const JsonRpcResponse& r) {
  // A service result that was JSON is carried as text, so it is parsed here to be compared by
  // value. An error reply has neither form and gives an empty optional.
  if (r.result_text) return json::parse(*r.result_text);
  return r.result;
}

Case ok(std::string method, std::optional<json> params, json result) {
  return Case{std::move(method), std::move(params), std::move(result), 0, {}, {}};
}
Case err(std::string method, std::optional<json> params, std::int32_t code, std::string message,
         std::optional<std::string> data = std::nullopt) {
  return Case{std::move(method), std::move(params), std::nullopt, code, std::move(message), std::move(data)};
}

}  // namespace

// Some rows show how spelling is treated. "vm.Rename" reports the custom method 'rename', so
// object operations are lowercased, while "ComputeService.NoSuch" comes back as it was sent. "vm."
// has an empty second part and still reaches the handler, as the custom method ''.
// `computeservice.get_vm` fails with alpha's "secret" message, but with "cloud." in front it fails
// with cloud's "sid" message, because then alpha is not asked.
TEST_F(Dispatcher, Table) {
  const Case cases[] = {
      ok("rpc.health", json::array({1, 2}), json{{"status", "ok"}}),
      ok("context.register", json{{"name", "root"}}, json{{"context", "root"}, {"status", "already_exists"}}),
      err("context.register", json{{"name", "other"}}, kInternalError, "Internal error",
          "Context lifecycle not configured"),
      err("context.register", json{{"name", ""}}, kInvalidParams, "Invalid params",
          "Missing or empty 'name' parameter"),
      err("context.register", json{{"name", 3}}, kInvalidParams, "Invalid params", "Missing or empty 'name' parameter"),
      err("context.register", json::array({"root"}), kInvalidParams, "Invalid params",
          "Missing or empty 'name' parameter"),
      err("context.register", std::nullopt, kInvalidParams, "Invalid params", "Missing or empty 'name' parameter"),
      err("context.delete", json{{"name", "root"}}, kMethodNotFound, "Method not found", "context.delete"),
      err("context.list", std::nullopt, kMethodNotFound, "Method not found", "context.list"),
      err("rpc.healthz", std::nullopt, kMethodNotFound, "Method not found", "rpc.healthz"),
      err("nodot", std::nullopt, kMethodNotFound, "Method not found", "nodot"),
      err("", std::nullopt, kMethodNotFound, "Method not found", ""),
      err("a.b.c.d", std::nullopt, kMethodNotFound, "Method not found", "a.b.c.d"),
      // Object operations: results are texts; only `exists` is a truth value.
      ok("vm.get", json{{"sid", "ab12"}}, json("sid = \"ab12\"\nname = \"x\"\n")),
      ok("VM.GET", json{{"sid", "ab12"}}, json("sid = \"ab12\"\nname = \"x\"\n")),
      ok("cloud.Vm.get", json{{"sid", "ab12"}}, json("sid = \"ab12\"\nname = \"x\"\n")),
      ok("vm.set", json{{"data", "sid = \"1000\""}}, json("1000")),
      ok("slice.list", std::nullopt, json("1000")),
      ok("vm.exists", json{{"sid", "ab12"}}, json(true)),
      ok("vm.exists", json{{"sid", "zz"}}, json(false)),
      ok("vm.delete", json{{"sid", "ab12"}}, json("")),
      err("vm.get", json{{"sid", "missing"}}, kInternalError, "Internal error",
          "Redis operation error: Not found: missing"),
      err("vm.", std::nullopt, kInternalError, "Internal error", "Unknown method: Custom method '' not supported"),
      err("vm.Rename", std::nullopt, kInternalError, "Internal error",
          "Unknown method: Custom method 'rename' not supported"),
      err("nosuch.vm.get", std::nullopt, kInternalError, "Internal error",
          "Redis operation error: Domain 'nosuch' not found"),
      err("empty.thing.op", std::nullopt, kInternalError, "Internal error",
          "Redis operation error: No handlers registered in domain 'empty'"),
      // Service calls: result texts that are JSON become values.
      ok("computeservice.deploy_vm", json{{"image", "x"}}, json{{"sid", "1000"}, {"state", "provisioning"}}),
      ok("cloud.ComputeService.node_status", std::nullopt, json(123)),
      ok("computeservice.list_jobs", std::nullopt, json("not json")),
      ok("alpha.ping", std::nullopt, json("pong")),
      err("computeservice.nosuch", std::nullopt, kMethodNotFound, "Method not found", "computeservice.nosuch"),
      err("ComputeService.NoSuch", std::nullopt, kMethodNotFound, "Method not found", "ComputeService.NoSuch"),
      err("cloud.computeservice.nosuch", std::nullopt, kServiceError,
          "Redis operation error: Unknown method: computeservice.nosuch. Available: ..."),
      // The first domain whose answer is not "Unknown method" decides.
      err("computeservice.get_vm", json{{"sid", "1"}}, kServiceError,
          "Redis operation error: Missing required parameter: secret"),
      err("cloud.computeservice.get_vm", json{{"x", 1}}, kServiceError,
          "Redis operation error: Missing required parameter: sid"),
  };
  for (const auto& c : cases) {
    // Names the method in failures, including those reported inside `call`.
    SCOPED_TRACE(c.method);
    auto r = call(c.method, c.params, 5);
    EXPECT_EQ(r.jsonrpc, "2.0");
    EXPECT_EQ(r.id, json(5));
    if (c.result) {
      // An assertion rather than an expectation, because after a reply of the wrong kind the
      // checks below would read a value that is not there. The message shows the error that came
      // instead.
      ASSERT_FALSE(r.error) << r.error->message << " " << r.error->data.value_or("");
      EXPECT_EQ(result_of(r), c.result);
    } else {
      ASSERT_TRUE(r.error) << result_of(r).value_or(nullptr).dump();
      // A reply carries a result or an error, not both.
      EXPECT_FALSE(result_of(r));
      EXPECT_EQ(r.error->code, c.code);
      EXPECT_EQ(r.error->message, c.message);
      EXPECT_EQ(r.error->data, c.data);
    }
  }
}

TEST_F(Dispatcher, VersionIsCheckedFirst) {
  // "2.0 " with a blank at its end must fail as well: the version is compared exactly, not
  // trimmed.
  for (const char* version : {"1.0", "2.0 ", ""}) {
    auto r = call("rpc.health", std::nullopt, json{{"k", "v"}}, version);
    ASSERT_TRUE(r.error);
    // Comparing the whole line also checks that an error without data has no "data" member and
    // that an object used as id comes back unchanged.
    EXPECT_EQ(response_to_line(r),
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"},"id":{"k":"v"}})"
              "\n");
  }
  EXPECT_TRUE(log->take().empty());
}

// The answers are thrown away; only what reached the handlers counts. The log shows that the
// domain is dropped from "cloud.VM.Get", that its type and operation are lowercased, and that
// `vm.set` without a "data" member passes its whole params object as the argument.
TEST_F(Dispatcher, HandlersGetWhatTheNameAndParamsSay) {
  (void)call("cloud.VM.Get", json{{"sid", "ab12"}}, json{{"b", 1}, {"a", 2}});
  (void)call("vm.set", json{{"obj", "t"}}, std::nullopt);
  (void)call("ComputeService.Deploy_VM", std::nullopt);
  (void)call("computeservice.get_vm", json{{"sid", "1"}});
  // The four calls leave five entries, since Deploy_VM reaches two domains. An object entry ends
  // with the id: {"b":1,"a":2} appears with its members in byte order, and the call without an id
  // ends in a bare colon. A service call without params is logged with null.
  EXPECT_EQ(log->take(), (std::vector<std::string>{
                             R"(vm:object:get:ab12:{"a":2,"b":1})",
                             R"(vm:object:set:{"obj":"t"}:)",
                             // two parts: alpha is asked first and passes it on
                             "alpha:service:computeservice.Deploy_VM:null",
                             "cloud:service:computeservice.Deploy_VM:null",
                             // alpha's answer is not "Unknown method": cloud is never asked
                             R"(alpha:service:computeservice.get_vm:{"sid":"1"})",
                         }));
}

TEST_F(Dispatcher, RequestWithoutIdIsAnsweredWithNullId) {
  auto r = call("rpc.health", std::nullopt, std::nullopt);
  // The id is written as null, not left out of the line.
  EXPECT_EQ(response_to_line(r), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":null})"
                                 "\n");
}

TEST_F(Dispatcher, DiscoverCollectsTheMethodsAndSchemasOfEveryParsableDomain) {
  // `rpc.discover` takes no params, so a plain string here must not turn the request into an
  // error.
  auto r = call("rpc.discover", json("ignored"));
  ASSERT_TRUE(r.result);
  const json& doc = *r.result;
  EXPECT_EQ(doc["openrpc"], "1.3.2");
  EXPECT_EQ(doc["info"], (json{{"title", "Vorn WEXO — root"}, {"version", "0.1.0"}}));
  // "alpha" and "cloud" give one method each. "zeta" does not parse and "empty" has no schema, so
  // they add nothing.
  ASSERT_EQ(doc["methods"].size(), 2u);
  EXPECT_EQ(doc["methods"][0]["name"], "Alpha.ping");  // domains in byte order
  EXPECT_EQ(doc["methods"][1]["name"], "ComputeService.get_slice");
  // Every reference resolves inside the reply.
  const std::string ref = doc["methods"][1]["result"]["schema"]["$ref"];
  EXPECT_EQ(ref, "#/components/schemas/Slice");
  EXPECT_TRUE(doc["components"]["schemas"].contains("Slice"));
  auto line = response_to_line(r);
  // `rfind` with position 0 can match only at the start, so this is a prefix test. "components"
  // comes first because members are written in byte order.
  EXPECT_EQ(line.rfind(R"({"jsonrpc":"2.0","result":{"components":{"schemas":{)", 0), 0u) << line;
  EXPECT_NE(line.find(R"("info":{"title":"Vorn WEXO — root","version":"0.1.0"},"methods":[)"), std::string::npos);
}

TEST_F(Dispatcher, DiscoverOfAContextWithoutParsableSchemasIsStillASuccess) {
  register_context(server, "bare");
  ASSERT_TRUE(register_domain(server, "bare", "d"));
  ASSERT_TRUE(set_domain_schema(server, "bare", "d", "not a schema {"));
  // Called directly because `call` is tied to the context "root".
  auto r = dispatch_request(JsonRpcRequest{"2.0", "rpc.discover", {}, {}}, "bare", server);
  ASSERT_TRUE(r.result);
  // With nothing to collect, "methods" is still an array and "schemas" still an object, so a
  // client can go through them without testing for null.
  EXPECT_EQ(
      to_json_text(*r.result).value(),
      R"({"components":{"schemas":{}},"info":{"title":"Vorn WEXO — bare","version":"0.1.0"},"methods":[],"openrpc":"1.3.2"})");
  // A context without usable schemas is a success, but one that does not exist is an error.
  auto missing = dispatch_request(JsonRpcRequest{"2.0", "rpc.discover", {}, {}}, "gone", server);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->data, "Redis operation error: Context 'gone' not found");
}

// A handler may answer a service call later; a two-part name then goes on to
// the next domain only once the first has answered "Unknown method".
TEST_F(Dispatcher, ServiceAnswersMayComeLater) {
  // Holds the callbacks the handlers were given, so that the test decides when each domain
  // answers.
  std::vector<ServiceCallDone> pending;
  // Stores the callback instead of calling it, which leaves the request open after the dispatch
  // has returned.
  auto defer = [&](std::string_view, const json&, ServiceCallDone done) { pending.push_back(std::move(done)); };
  register_context(server, "later");
  for (const char* d : {"a", "b"}) {
    ASSERT_TRUE(register_domain(server, "later", d));
    ASSERT_TRUE(register_handler(
        server, "later", d, std::string(d) + "type",
        std::make_unique<FakeHandler>(d, std::string(d) + "type", log, cloud_service, cloud_object, defer)));
  }
  std::vector<JsonRpcResponse> answers;
  // The registered types are "atype" and "btype", so "Svc.op" matches no object type and becomes a
  // service search that starts at "a". The request is a temporary that is gone after this
  // statement; the later steps work only because the search keeps its own copies.
  dispatch_request_async(JsonRpcRequest{"2.0", "Svc.op", json{{"k", 1}}, json(7)}, "later", server,
                         [&](JsonRpcResponse r) { answers.push_back(std::move(r)); });
  // "b" must not have been called yet, since the answer of "a" is still open.
  EXPECT_EQ(log->take(), (std::vector<std::string>{"a:async:svc.op:{\"k\":1}"}));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(answers.empty());

  // Taken out of the vector before it is called, because the call asks "b", whose handler adds to
  // `pending`. Called in place, the callback could be moved or destroyed by the growing vector
  // while it runs.
  auto first = std::move(pending.front());
  pending.clear();
  first(tl::make_unexpected(Error::unknown_method("Unknown method: svc.op")));
  // The params {"k":1} must reach "b" unchanged, although the request they came from is gone.
  EXPECT_EQ(log->take(), (std::vector<std::string>{"b:async:svc.op:{\"k\":1}"}));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(answers.empty());

  // The text is valid JSON, so the client gets an array, under the id 7 kept since the start.
  pending.front()(std::string("[1,2]"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, json(7));
  EXPECT_EQ(result_of(answers[0]), json::array({1, 2}));
}

// No server is needed, as the decision rests on version and name alone. "vm.get" with version
// "1.0" is true because the version error comes before any routing. "rpc.healthz" is false
// although it ends as "Method not found", because its one dot sends it through the search.
// "rpc.discover" is false for the size of its work, not for a handler.
TEST(AnswersInPlace, OnlyRequestsThatReachNoHandler) {
  struct InPlace {
    const char* version;
    const char* method;
    bool in_place;
  } cases[] = {
      {"2.0", "rpc.health", true},    {"1.0", "vm.get", true},         {"2.0", "context.register", true},
      {"2.0", "context.list", true},  {"2.0", "context.delete", true}, {"2.0", "nodot", true},
      {"2.0", "a.b.c.d", true},       {"2.0", "rpc.discover", false},  {"2.0", "vm.get", false},
      {"2.0", "cloud.vm.get", false}, {"2.0", "rpc.healthz", false},   {"2.0", "computeservice.node_stats", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers_in_place(JsonRpcRequest{c.version, c.method, std::nullopt, json(1)}), c.in_place) << c.method;
  }
}

// A result text that is one JSON text is answered as the value it reads as,
// written as the writer writes that value (members in byte order, the last
// of a repeated name kept), just as the tree of it would be; anything else,
// a text the reader would refuse included, is answered as a string.
TEST(ServiceResult, OneJsonTextIsWrittenAsItsValue) {
  // One level deeper than the reader goes, so the text must come back as a string.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // Objects out of order as deep as the reader goes.
  std::string deepest = "1";
  std::string deepest_written = "1";
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) {
    deepest = R"({"b":0,"a":)" + deepest + "}";
    deepest_written = R"({"a":)" + deepest_written + R"(,"b":0})";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"1000", "1000"},
      {" true ", "true"},
      {"[ ]", "[]"},
      {"{ \"b\" :\n\t[1.50, \"a b\\\" c\\\\\" ] ,\r\n \"a\" : -0 }", R"({"a":-0.0,"b":[1.5,"a b\" c\\"]})"},
      {R"({"b":1,"a":{"d":"\u00e9\/\u0001","c":1E2,"":[{}]},"b":{"z":null}})",
       R"({"a":{"":[{}],"c":100.0,"d":"é/\u0001"},"b":{"z":null}})"},
      {"", R"("")"},
      {"1\n2", R"("1\n2")"},
      {"sid = \"x\"", R"("sid = \"x\"")"},
      {"[1e400]", R"("[1e400]")"},
      {R"(["\ud800"])", R"("[\"\\ud800\"]")"},
      {"[01]", R"("[01]")"},
      {deep, json(deep).dump()},
      {deepest, deepest_written},
      // Members put in order at every level, each object on its own: the
      // members of an object's values are not its own.
      {R"({"c":{"z":[{"q":1,"p":{"y":0,"x":[]}}],"y":0},"b":[{"b":1,"a":2}],"a":{"a":{"b":0,"a":1}}})",
       R"({"a":{"a":{"a":1,"b":0}},"b":[{"a":2,"b":1}],"c":{"y":0,"z":[{"p":{"x":[],"y":0},"q":1}]}})"},
      // Names compared and repeated as the values they spell.
      {R"({"\u0062":1,"b":2,"a\"":3,"a":4,"\u00e9":5,"é":6,"\ud83d\ude00":7,"a\\":8,"\/":9,"\u0000":10})",
       R"({"\u0000":10,"/":9,"a":4,"a\"":3,"a\\":8,"b":2,"é":6,"😀":7})"},
      {R"({"b":1,"\u0062":2,"b":3,"\u0062":{"a":4}})", R"({"b":{"a":4}})"},
      {R"({"ab":1,"a":2,"":3,"a":4,"":5})", R"({"":5,"a":4,"ab":1})"},
      // Numbers as the writer spells their values.
      {"[123456789012345678,1234567890123456789,18446744073709551615,18446744073709551616,"
       "-9223372036854775808,-9223372036854775809,0,-0,1e15,1E-7,2.50]",
       "[123456789012345678,1234567890123456789,18446744073709551615,1.8446744073709552e19,"
       "-9223372036854775808,-9.223372036854776e18,0,-0.0,1000000000000000.0,1e-7,2.5]"},
  };
  for (const auto& [text, result] : cases) {
    const JsonRpcResponse r = service_result(json(3), text);
    const std::string line = response_to_line(r);
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","result":)" + result +
                        R"(,"id":3})"
                        "\n")
        << text;
    // The size is worked out separately from the writing, so it must equal the real length, with
    // the newline counted.
    EXPECT_EQ(response_line_size(r), line.size()) << text;
    // The very line the value's tree would give.
    if (auto value = parse_json_text(text)) {
      EXPECT_EQ(line, response_to_line(response_ok(json(3), *value))) << text;
    }
    // Whether objects out of order are listed before or as they are written.
    for (const std::size_t small_object : {std::size_t{0}, std::size_t{16}}) {
      // The second argument may change how the rewriting is done but not its outcome, so both
      // values must agree with the default call, for refused texts too.
      EXPECT_EQ(detail::rewrite_json_text(text, small_object), rewrite_json_text(text)) << text;
    }
  }
}
