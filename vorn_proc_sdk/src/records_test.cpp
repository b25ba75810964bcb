/*
 * Pins the exact behaviour of the job client's readers and writers. Reader tests wrap a result in
 * a response envelope, decode it and compare either the complete error text or selected fields;
 * writer tests fill records in memory and compare the complete JSON. Because whole strings are
 * compared, wording, key order and reported columns are all part of the contract. The tests share
 * only stateless helpers, so they can run in any order.
 */
#include "vorn_proc_sdk/openrpc_client.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vorn_proc_sdk;

// Pastes `result` in verbatim, without escaping or checking, so a caller can pass any JSON value.
// The envelope has a fixed length that expected columns depend on: 26 characters before the result
// and 8 after it, so `{}` gives 36 and a trailing "x" is reported at column 37.
std::string reply(const std::string& result) { return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":1})"; }

// The display of the first error of each reader, or "ok".
template <class T>
std::string outcome(const tl::expected<T, RpcClientError>& r) {
  // The decoded value is dropped here, so an "ok" row proves only that reading succeeded; field
  // values are checked in ValuesAndForms.
  return r ? std::string("ok") : r.error().display();
}

TEST(ReplyReaders, ErrorTable) {
  // Prefix of faults found inside the result. Envelope faults read "Failed to parse response"
  // instead and end with a line and column, so those rows spell out their text in full.
  const std::string des = "Deserialization error: Failed to deserialize result: ";
  // `text` is the whole response body, `want` the complete display text or "ok", and `name` serves
  // only to identify a failing row.
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Some rows hold less obvious rules. 1.0 is refused for an integer although it is whole, and
  // 9223372036854775808 is one above the i64 maximum. With both `pid` and `exit_code` wrong,
  // `exit_code` is reported although `pid` comes first in the text, so input order does not
  // decide. A null result counts as no result, and error data is printed with its keys sorted.
  const std::vector<Case> get = {
      {"empty object", reply("{}"), "ok"},
      {"capitalised key ignored", reply(R"({"Phase":"running"})"), "ok"},
      {"id as string", reply(R"({"id":"7"})"), des + "invalid type: string \"7\", expected i64"},
      {"fraction", reply(R"({"exit_code":1.5})"), des + "invalid type: floating point `1.5`, expected i64"},
      {"one point zero", reply(R"({"exit_code":1.0})"), des + "invalid type: floating point `1.0`, expected i64"},
      {"above i64", reply(R"({"exit_code":9223372036854775808})"),
       des + "invalid value: integer `9223372036854775808`, expected i64"},
      {"first key wins the report", reply(R"({"pid":"x","exit_code":"y"})"),
       des + "invalid type: string \"y\", expected i64"},
      {"is_process 1", reply(R"({"is_process":1})"), des + "invalid type: integer `1`, expected a boolean"},
      {"cpu as text", reply(R"({"cpu_percent":"a"})"), des + "invalid type: string \"a\", expected f64"},
      {"spec without script", reply(R"({"spec":{"name":"n"}})"), des + "missing field `script`"},
      {"spec name null", reply(R"({"spec":{"name":null,"script":"s"}})"),
       des + "invalid type: null, expected a string"},
      {"spec name in other case", reply(R"({"spec":{"Name":"n","script":"s"}})"), des + "missing field `name`"},
      {"spec port not a list", reply(R"({"spec":{"name":"n","script":"s","kill_other":{"port":5}}})"),
       des + "invalid type: integer `5`, expected a sequence"},
      {"spec null health check", reply(R"({"spec":{"name":"n","script":"s","health_checks":[null]}})"),
       des + "invalid type: null, expected struct HealthCheck"},
      {"spec env number", reply(R"({"spec":{"name":"n","script":"s","env":{"A":1}}})"),
       des + "invalid type: integer `1`, expected a string"},
      {"spec env array", reply(R"({"spec":{"name":"n","script":"s","env":[]}})"),
       des + "invalid type: sequence, expected a map"},
      {"not a record", reply("5"), des + "invalid type: integer `5`, expected struct JobGetOutput"},
      {"error wins over bad result",
       R"({"jsonrpc":"2.0","result":{"id":"x"},"error":{"code":-32601,"message":"nope"},"id":1})",
       "RPC error -32601: nope"},
      {"error with data", R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":{"b":1,"a":[true]}},"id":99})",
       R"(RPC error 1: m (data: {"a":[true],"b":1}))"},
      {"null result", R"({"jsonrpc":"2.0","result":null,"id":1})",
       "Invalid response: Response contains neither result nor error"},
      {"no jsonrpc", R"({"result":{},"id":1})",
       "Deserialization error: Failed to parse response: missing field `jsonrpc` at line 1 column 20"},
      {"no id", R"({"jsonrpc":"2.0","result":{}})",
       "Deserialization error: Failed to parse response: missing field `id` at line 1 column 29"},
      {"empty body", "",
       "Deserialization error: Failed to parse response: EOF while parsing a value at line 1 column 0"},
      {"trailing text", reply("{}") + "x",
       "Deserialization error: Failed to parse response: trailing characters at line 1 column 37"},
      {"repeated envelope key", R"({"jsonrpc":"2.0","jsonrpc":"2.0","result":{},"id":1})",
       "Deserialization error: Failed to parse response: duplicate field `jsonrpc` at line 1 column 27"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : get) {
    EXPECT_EQ(outcome(decode_job_get_response(c.text)), c.want) << c.name;
  }

  // Row position selects the reader: rows 0 to 4 go to the logs reader, rows from 5 on to the list
  // reader. Inserting or removing a logs row means changing the indexes below. A record may also
  // come as an array with one element per field, and too few and too many elements give different
  // messages.
  const std::vector<Case> others = {
      {"logs empty object", reply("{}"), des + "missing field `value`"},
      {"logs value null", reply(R"({"value":null})"), des + "invalid type: null, expected a sequence"},
      {"logs empty array", reply(R"({"value":[]})"), "ok"},
      {"logs array form", reply("[[]]"), "ok"},
      {"logs short array", reply("[]"), des + "invalid length 0, expected struct JobLogsOutput with 1 element"},
      {"list null entry", reply(R"({"jobs":[null]})"), des + "invalid type: null, expected struct JobSummary"},
      {"list 16 elements",
       reply(R"({"jobs":[[null,null,null,null,null,null,null,null,null,null,"n",null,null,null,null,null]]})"),
       des + "invalid length 16, expected struct JobSummary with 17 elements"},
      {"list 18 elements",
       reply(
           R"({"jobs":[[null,null,null,null,null,null,null,null,null,null,"n",null,null,null,null,null,null,null]]})"),
       des + "invalid length 18, expected fewer elements in array"},
      {"list jobs not a list", reply(R"({"jobs":{}})"), des + "invalid type: map, expected a sequence"},
  };
  EXPECT_EQ(outcome(decode_job_logs_response(others[0].text)), others[0].want);
  EXPECT_EQ(outcome(decode_job_logs_response(others[1].text)), others[1].want);
  EXPECT_EQ(outcome(decode_job_logs_response(others[2].text)), others[2].want);
  EXPECT_EQ(outcome(decode_job_logs_response(others[3].text)), others[3].want);
  EXPECT_EQ(outcome(decode_job_logs_response(others[4].text)), others[4].want);
  // Starts at 5, the first row that holds a job list.
  for (std::size_t i = 5; i < others.size(); ++i) {
    EXPECT_EQ(outcome(decode_job_list_response(others[i].text)), others[i].want) << others[i].name;
  }
  EXPECT_EQ(outcome(decode_job_create_response(reply(R"({"id":"7"})"))),
            des + "invalid type: string \"7\", expected i64");
}

TEST(ReplyReaders, ValuesAndForms) {
  // The first job is in object form, the second in array form with all 17 positions filled.
  // Position 3 holds `cpu_percent` (-3), position 10 `name` and position 12 `pid` (-1). `total` is
  // 500 with two jobs present, so it is read as sent and not checked against the list.
  auto list = decode_job_list_response(
      reply(R"({"jobs":[{"name":"a","id":1,"cpu_percent":12,"exit_code":-1,"tags":["x"],"is_process":null},)"
            R"([null,null,null,-3,null,null,null,2,null,null,"b",null,-1,null,null,null,null]],"total":500})"));
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->jobs->size(), 2u);
  const auto& a = (*list->jobs)[0];
  EXPECT_EQ(a.name, "a");
  // The JSON integer 12 is accepted for a floating-point field, whereas the reverse, 1.0 for an
  // integer, is an error.
  EXPECT_EQ(a.cpu_percent, 12.0);
  EXPECT_EQ(a.exit_code, -1);
  EXPECT_FALSE(a.is_process);
  const auto& b = (*list->jobs)[1];
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.cpu_percent, -3.0);
  EXPECT_EQ(b.pid, -1);
  EXPECT_EQ(list->total, 500);

  // A null `jobs` reads as absent, unlike the null `value` of a logs reply, which is an error.
  auto absent = decode_job_list_response(reply(R"({"jobs":null,"total":3})"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->jobs);
  EXPECT_EQ(absent->total, 3);

  // A later repeated key wins inside a result, as in any generic JSON value.
  auto create = decode_job_create_response(reply(R"({"id":1,"phase":"pending","id":7})"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->id, 7);

  // An answer id that differs from the request's is accepted.
  auto other_id = decode_job_create_response(R"({"jsonrpc":"1.0","result":{"phase":"x"},"id":99})");
  // The version text "1.0" is accepted as well, although leaving `jsonrpc` out is an error.
  ASSERT_TRUE(other_id);
  EXPECT_FALSE(other_id->id);
}

TEST(ActionSpecRecords, ArrayAndObjectFormsAgree) {
  // The null `tty` and the unknown key must both be tolerated for this form to equal the array
  // one.
  auto from_object = parse_response(reply(R"({"name":"n","script":"s","tty":null,"unknown":{"x":1}})"));
  std::string arr = "[";
  for (int i = 0; i < 18; ++i) {
    if (i) arr += ",";
    // Of the 18 positions, 9 is `name` and 12 is `script`, the two fields that may not be null.
    arr += i == 9 ? "\"n\"" : i == 12 ? "\"s\"" : "null";
  }
  auto from_array = parse_response(reply(arr + "]"));
  ASSERT_TRUE(from_object && from_array);
  auto o = deserialize_action_spec(*from_object->result);
  auto a = deserialize_action_spec(*from_array->result);
  // The message picks the side that failed; it is evaluated only on failure, when at least one of
  // the two holds an error.
  ASSERT_TRUE(o && a) << (o ? a.error() : o.error());
  EXPECT_EQ(*o, *a);
  EXPECT_FALSE(o->tty);

  auto short17 =
      parse_response(reply("[null,null,null,null,null,null,null,null,null,\"n\",null,null,\"s\",null,null,null,null]"));
  // This reader returns the bare message, without the prefix the reply decoders add. Name and
  // script sit at their proper positions, so the length is the only fault.
  EXPECT_EQ(deserialize_action_spec(*short17->result).error(),
            "invalid length 17, expected struct ActionSpec with 18 elements");
  auto long19 = parse_response(
      reply("[null,null,null,null,null,null,null,null,null,\"n\",null,null,\"s\",null,null,null,null,null,null]"));
  EXPECT_EQ(deserialize_action_spec(*long19->result).error(), "invalid length 19, expected fewer elements in array");
  auto empty = parse_response(reply("{}"));
  // `script` is missing too, but only the first missing field is reported.
  EXPECT_EQ(deserialize_action_spec(*empty->result).error(), "missing field `name`");
  auto big = parse_response(reply(R"({"name":"n","script":"s","timeout_ms":9223372036854775808})"));
  EXPECT_EQ(deserialize_action_spec(*big->result).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  auto wide_port = parse_response(reply(R"({"name":"n","script":"s","health_checks":[{"tcp_port":70000}]})"));
  // 70000 does not fit in 16 bits, yet it is accepted: this reader does not limit ports to 65535.
  ASSERT_TRUE(deserialize_action_spec(*wide_port->result));
}

TEST(Writers, ExactForms) {
  JobCreateParams params;
  params.spec.name = "stop_vm_0abc";
  params.spec.script = "kavrik stop h1";
  params.context = "vorn_compute";
  std::string out;
  ASSERT_TRUE(encode_job_create_request({"2.0", "job.create", params, 1}, out));
  // Here `spec` precedes `context`, so the request's keys are not sorted, and unset optional
  // fields are left out.
  EXPECT_EQ(
      out,
      R"({"jsonrpc":"2.0","method":"job.create","params":{"spec":{"name":"stop_vm_0abc","script":"kavrik stop h1"},"context":"vorn_compute"},"id":1})");

  JobCreateParams full;
  full.spec.name = "n";
  full.spec.script = "s";
  // A field that is set but empty must still be written, as `{}` or `[]`; only unset fields
  // disappear. The expected text has its keys in alphabetical order, whatever the order of
  // assignment.
  full.spec.retry_policy = RetryPolicy{};
  full.spec.kill_other = KillOther{};
  full.spec.tags = std::vector<std::string>{};
  full.spec.timeout_ms = -5;
  full.spec.env = std::map<std::string, std::string>{};
  EXPECT_EQ(
      *compact_text(job_create_params_to_json(full)),
      R"({"spec":{"env":{},"kill_other":{},"name":"n","retry_policy":{},"script":"s","tags":[],"timeout_ms":-5}})");

  JobSummary two;
  two.name = "a";
  two.id = 3;
  JobSummary odd;
  // JSON has no infinity, so the value is written as null while the key stays.
  odd.cpu_percent = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*job_summaries_to_json_text({two, JobSummary{}, odd}), R"([{"id":3,"name":"a"},{},{"cpu_percent":null}])");
  EXPECT_EQ(*job_summaries_to_json_text({}), "[]");
  JobLogLine line;
  line.line = "x";
  line.timestamp_ms = 5;
  EXPECT_EQ(*job_log_lines_to_json_text({line}), R"([{"line":"x","timestamp_ms":5}])");

  // Empty params are written as `{}` rather than omitted.
  EXPECT_EQ(*encode_request("job.list", nlohmann::ordered_json::object(), 1),
            R"({"jsonrpc":"2.0","method":"job.list","params":{},"id":1})");
  JobSummary bad;
  // The byte 0xff never occurs in valid UTF-8, so the writer must report failure instead of
  // returning text.
  bad.name = std::string("\xff");
  EXPECT_FALSE(job_summaries_to_json_text({bad}));
}

}  // namespace
