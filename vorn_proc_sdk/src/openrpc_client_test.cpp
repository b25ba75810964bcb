#include "vorn_proc_sdk/openrpc_client.hpp"

#include "scripted_unix_server.hpp"

#include <vorn_proc_standin/launcher.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace vorn_proc_sdk;
using vorn_proc_standin::VornProcStandin;

struct ClientTest : ::testing::Test {
  vorn_test_support::TempDir dir{"proc_client"};
  // Built from dir, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string sock = (dir.path() / "pm.sock").string();

  // On failure this records the reason and returns null. ADD_FAILURE does not end the test, so
  // callers follow up with ASSERT_TRUE(pm).
  std::unique_ptr<VornProcStandin> start(const VornProcStandin::Env& env = {}) {
    auto pm = VornProcStandin::start(sock, env);
    if (!pm) ADD_FAILURE() << pm.error();
    return pm ? std::move(*pm) : nullptr;
  }

  static JobCreateParams job(std::string name, std::string script,
                             std::optional<std::string> context = "vorn_compute") {
    JobCreateParams p;
    p.spec.name = std::move(name);
    p.spec.script = std::move(script);
    p.context = std::move(context);
    return p;
  }

  // Polls job.get until the job has ended; its last record.
  static JobGetOutput wait_done(VornProcClient& c, std::int64_t id) {
    // 1000 rounds with a 10 ms pause give a job at least 10 seconds to end. A failed job_get is
    // not reported, just tried again in the next round.
    for (int i = 0; i < 1000; ++i) {
      auto got = c.job_get(id);
      if (got && got->phase && (*got->phase == "succeeded" || *got->phase == "failed")) return *got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
};

TEST_F(ClientTest, AllFourMethodsRoundTrip) {
  auto pm = start({{"STANDIN_TEST_VALUE", "from the environment"}});
  ASSERT_TRUE(pm);
  auto client = VornProcClient::connect_socket(sock);
  ASSERT_TRUE(client) << client.error().display();

  // One script covers both output streams, a variable handed over through the server's
  // environment, and a non-zero exit status.
  auto created =
      client->job_create(job("deploy_vm_0a", "echo out1; echo err1 >&2; echo \"$STANDIN_TEST_VALUE\"; exit 3"));
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_TRUE(created->id);
  EXPECT_EQ(created->phase, "pending");

  const JobGetOutput done = wait_done(*client, *created->id);
  EXPECT_EQ(done.phase, "failed");
  EXPECT_EQ(done.exit_code, 3);
  EXPECT_EQ(done.error, "exit status 3");
  ASSERT_TRUE(done.spec);
  EXPECT_EQ(done.spec->name, "deploy_vm_0a");
  EXPECT_EQ(done.context_name, "vorn_compute");

  auto logs = client->job_logs(*created->id, std::nullopt);
  ASSERT_TRUE(logs) << logs.error().display();
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& l : logs->value) {
    EXPECT_TRUE(l.timestamp_ms);
    lines.emplace_back(*l.stream, *l.line);
  }
  // Pairs sort by stream and then by line, so stderr comes before stdout and "from the
  // environment" before "out1", whatever order the lines arrived in.
  std::sort(lines.begin(), lines.end());  // the two streams are read apart
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"stderr", "err1"}, {"stdout", "from the environment"}, {"stdout", "out1"}}));
  auto last = client->job_logs(*created->id, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value.size(), 1u);

  auto ok = client->job_create(job("other", "true", std::nullopt));
  ASSERT_TRUE(ok);
  EXPECT_EQ(wait_done(*client, *ok->id).phase, "succeeded");

  auto all = client->job_list(std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->jobs->size(), 2u);
  EXPECT_EQ((*all->jobs)[0].name, "deploy_vm_0a");
  EXPECT_EQ((*all->jobs)[1].name, "other");
  JobListFilter limit1;
  limit1.limit = 1;
  auto one = client->job_list(limit1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->jobs->size(), 1u);
  // total counts the matching jobs before the limit is applied: one job is returned, but two
  // exist.
  EXPECT_EQ(one->total, 2);

  auto missing = client->job_get(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "RPC error -32000: job 999 not found");
}

TEST_F(ClientTest, FaultKnobsGiveTheirTexts) {
  struct Case {
    std::string fault;
    std::string want;
  };
  // The cases cover three layers: the HTTP status, the parsing of the envelope, and an error
  // object inside a well-formed reply, whose data is shown as compact JSON.
  const std::vector<Case> cases = {
      {"http_status:500", "Transport error: HTTP 500 Internal Server Error from /rpc: injected status"},
      {"http_status:404", "Transport error: HTTP 404 Not Found from /rpc: injected status"},
      {"not_json", "Deserialization error: Failed to parse response: expected ident at line 1 column 2"},
      {"error", R"(RPC error -32000: injected failure (data: {"knob":"error"}))"},
  };
  auto pm = start();
  ASSERT_TRUE(pm);
  for (const auto& c : cases) {
    ASSERT_TRUE(pm->set_faults(c.fault));
    auto client = VornProcClient::connect_socket(sock);
    ASSERT_TRUE(client);
    auto r = client->job_list(std::nullopt);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().display(), c.want) << c.fault;
  }

  // The id is a required field of the envelope, so a reply without it fails to parse even if its
  // result is usable. The column depends on the length of the reply and is left out of the
  // comparison.
  ASSERT_TRUE(pm->set_faults("no_id"));
  auto no_id = VornProcClient::connect_socket(sock)->job_list(std::nullopt);
  ASSERT_FALSE(no_id);
  EXPECT_TRUE(no_id.error().display().starts_with(
      "Deserialization error: Failed to parse response: missing field `id` at line 1 column "))
      << no_id.error().display();

  ASSERT_TRUE(pm->set_faults("close"));
  auto client = VornProcClient::connect_socket(sock);
  ASSERT_TRUE(client);
  auto closed = client->job_get(1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, RpcClientError::Kind::Transport);
  EXPECT_TRUE(closed.error().text.starts_with("Request failed: ")) << closed.error().text;

  // Arms two failing reads with no named fault. The loop uses up both, and the calls after it must
  // succeed.
  ASSERT_TRUE(pm->set_faults("", 2));
  for (int i = 0; i < 2; ++i) {
    auto failed = client->job_get(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(),
              "Transport error: HTTP 503 Service Unavailable from /rpc: injected read failure");
  }
  // Creation is no read; and after two failed reads the next one is answered.
  ASSERT_TRUE(client->job_create(job("deploy_vm_x", "true")));
  EXPECT_TRUE(client->job_get(1));
}

TEST_F(ClientTest, HangingProcessManagerEndsInTheTimeOut) {
  auto pm = start({{"VORN_PROC_STANDIN_FAULT", "hang"}});
  ASSERT_TRUE(pm);
  openrpc::TransportLimits quick;
  // A short limit keeps the test quick, and the same 400 ms must appear in the error text.
  quick.timeout = std::chrono::milliseconds(400);
  auto client = VornProcClient::connect_socket(sock, quick);
  ASSERT_TRUE(client);
  auto r = client->job_get(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcClientError::Kind::Timeout);
  EXPECT_EQ(r.error().display(), "Timeout: no complete answer from " + sock + " within 400 ms");
}

TEST_F(ClientTest, WideJobIdsStayWhole) {
  // 4294967297 is 2^32 + 1, so a cut to 32 bits anywhere on the way would turn it into 1.
  auto pm = start({{"VORN_PROC_STANDIN_FIRST_ID", "4294967297"}});
  ASSERT_TRUE(pm);
  auto client = VornProcClient::connect_socket(sock);
  ASSERT_TRUE(client);
  auto a = client->job_create(job("start_vm_1", "true"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, 4294967297);
  auto got = client->job_get(4294967297);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 4294967297);
  // Job 1 (the id cut to 32 bits) is another job: it does not exist here.
  EXPECT_FALSE(client->job_get(1));
}

// The server gives the same answer, with id 99, to whatever it is asked, while the client sends
// ids 1 and 2. job_list accepts it, which shows that the ids are not compared; job_logs gets past
// the envelope too and fails just because the result has no value field.
TEST_F(ClientTest, RequestIdsCountUpPerClientAndAnswersAreNotMatched) {
  openrpc_test::ScriptedUnixServer server(sock, [](const std::string&, int) {
    return openrpc_test::reply(200, "OK", R"({"jsonrpc":"2.0","result":{"jobs":[]},"id":99})");
  });
  auto client = VornProcClient::connect_socket(sock);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->job_list(std::nullopt));
  ASSERT_TRUE(client->job_logs(7, std::nullopt).error().text.find("missing field `value`") != std::string::npos);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The recorded request has the HTTP head in front of the body, hence the comparison of its end.
  EXPECT_TRUE(seen[0].ends_with(R"({"jsonrpc":"2.0","method":"job.list","params":{},"id":1})")) << seen[0];
  EXPECT_TRUE(seen[1].ends_with(R"({"jsonrpc":"2.0","method":"job.logs","params":{"id":7},"id":2})")) << seen[1];
}

TEST(ClientRequests, GoldenTexts) {
  // nlohmann turns a brace list of pairs that start with a string into an object, so {{"id", 7}}
  // is {"id":7} and not a nested array.
  EXPECT_EQ(*encode_request("job.get", {{"id", 7}}, 1),
            R"({"jsonrpc":"2.0","method":"job.get","params":{"id":7},"id":1})");
  nlohmann::ordered_json logs = {{"id", 7}, {"lines", 200}};
  EXPECT_EQ(*encode_request("job.logs", logs, 1),
            R"({"jsonrpc":"2.0","method":"job.logs","params":{"id":7,"lines":200},"id":1})");
  JobListFilter f;
  f.limit = 100;
  EXPECT_EQ(*encode_request("job.list", {{"filter", job_list_filter_to_json(f)}}, 1),
            R"({"jsonrpc":"2.0","method":"job.list","params":{"filter":{"limit":100}},"id":1})");
  // A default filter must still be sent as an empty object and not be dropped.
  EXPECT_EQ(*encode_request("job.list", {{"filter", job_list_filter_to_json({})}}, 2),
            R"({"jsonrpc":"2.0","method":"job.list","params":{"filter":{}},"id":2})");
}

}  // namespace
