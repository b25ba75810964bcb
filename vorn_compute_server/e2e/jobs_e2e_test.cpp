// End-to-end tests of the job queries: the daemon binary asks the
// process-manager stand-in, listening on the socket VORN_PROC_SOCKET names.
#include "daemon_e2e.hpp"
#include "standin_process.hpp"

#include <vorn_proc_sdk/openrpc_client.hpp>
#include <vorn_proc_standin/launcher.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace e2e = vorn_compute_server::testing;
using nlohmann::json;
using vorn_proc_standin::VornProcStandin;

namespace {

class JobQueries : public e2e::DaemonTest {
 protected:
  std::string proc_socket() const { return (home_.path() / "pm.sock").string(); }

  void start_with_process_manager() {
    e2e::DaemonOptions options;
    options.env["VORN_PROC_SOCKET"] = proc_socket();
    start(std::move(options));
  }

  // Submits a job directly to the stand-in; its id.
  std::int64_t submit(const std::string& name, const std::string& script, std::optional<std::string> context) {
    auto client = vorn_proc_sdk::VornProcClient::connect_socket(proc_socket());
    EXPECT_TRUE(client);
    vorn_proc_sdk::JobCreateParams p;
    p.spec.name = name;
    p.spec.script = script;
    p.context = std::move(context);
    auto created = client->job_create(p);
    EXPECT_TRUE(created && created->id);
    // The expectations above do not end the test, so a failed creation hands the caller -1 in
    // place of an id.
    return created && created->id ? *created->id : -1;
  }

  // The JSON text inside a job query's string result, parsed.
  json jobs_result(std::string_view method, json params = json::object()) {
    // The RPC result is itself a string of JSON, hence the second parse. Anything else fails the
    // expectation and yields a null value, whose size is 0.
    json text = result(method, std::move(params));
    EXPECT_TRUE(text.is_string()) << text.dump();
    return text.is_string() ? json::parse(text.get<std::string>()) : json();
  }
};

TEST_F(JobQueries, ListAndLogsComeFromTheProcessManager) {
  auto pm = VornProcStandin::start(proc_socket());
  ASSERT_TRUE(pm) << pm.error();
  ASSERT_NO_FATAL_FAILURE(start_with_process_manager());

  // Only the first and third jobs carry the context, and only they are expected in the list. The
  // capitalised name of the last one must not get it listed.
  const auto deploy = submit("deploy_vm_0abc", "echo first; echo second >&2", "vorn_compute");
  submit("backup", "true", std::nullopt);
  const auto by_context = submit("nightly", "true", "vorn_compute");
  submit("Deploy_vm_x", "true", std::nullopt);

  json jobs;
  // Jobs run asynchronously, so the list is polled until the first job has finished. The size is
  // checked before indexing, and the second job's phase is not awaited, so only its id is compared
  // below.
  ASSERT_TRUE(e2e::eventually([&] {
    jobs = jobs_result("computeservice.list_jobs");
    return jobs.size() == 2 && jobs[0].value("phase", "") != "pending" && jobs[0].value("phase", "") != "running";
  })) << jobs.dump();
  EXPECT_EQ(jobs[0]["id"], deploy);
  EXPECT_EQ(jobs[0]["name"], "deploy_vm_0abc");
  EXPECT_EQ(jobs[0]["phase"], "succeeded");
  EXPECT_EQ(jobs[1]["id"], by_context);
  // Members in the record's order (its keys ascend).
  const auto text = result("computeservice.list_jobs").get<std::string>();
  std::vector<std::string> keys;
  // The ordered type keeps the keys as they stand in the text; plain json would sort them and the
  // check could not fail.
  const auto first = nlohmann::ordered_json::parse(text)[0];
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << text;
  EXPECT_EQ(keys.front(), "context_name") << text;

  json lines = jobs_result("computeservice.job_logs", json{{"proc_job_id", deploy}});
  ASSERT_EQ(lines.size(), 2u) << lines.dump();
  for (const auto& l : lines) {
    EXPECT_TRUE(l.contains("timestamp_ms"));
    // Pairs each line with its stream without assuming which arrives first.
    EXPECT_EQ(l["line"] == "first" ? "stdout" : "stderr", l["stream"]);
  }

  EXPECT_EQ(
      error("computeservice.job_logs", json{{"proc_job_id", 4294967295u}}),
      "Redis operation error: Internal error: vorn_proc job.logs failed: RPC error -32000: job 4294967295 not found");
}

TEST_F(JobQueries, FailuresAndAnAbsentSocket) {
  ASSERT_NO_FATAL_FAILURE(start_with_process_manager());
  // No socket file: the answers of a daemon without a process manager.
  EXPECT_EQ(result("computeservice.list_jobs"), "[]");
  EXPECT_EQ(result("computeservice.job_logs", json{{"proc_job_id", 7}}), "[]");

  // The running daemon is not restarted, so its next query has to find the new socket.
  auto pm = VornProcStandin::start(proc_socket(), {{"VORN_PROC_STANDIN_FAULT", "not_json"}});
  ASSERT_TRUE(pm) << pm.error();
  const std::string list_error = error("computeservice.list_jobs");
  // Only the prefix is compared, since the parser's own message follows it.
  EXPECT_TRUE(list_error.starts_with(
      "Redis operation error: Internal error: vorn_proc job.list failed: Deserialization error: Failed to "
      "parse response: "))
      << list_error;
  ASSERT_TRUE((*pm)->set_faults("http_status:502"));
  EXPECT_EQ(error("computeservice.job_logs", json{{"proc_job_id", 1}}),
            "Redis operation error: Internal error: vorn_proc job.logs failed: Transport error: HTTP 502 Bad Gateway "
            "from /rpc: injected status");
  pm->reset();
  // The stand-in removed its socket: back to the empty answers.
  EXPECT_EQ(result("computeservice.list_jobs"), "[]");
}

}  // namespace
