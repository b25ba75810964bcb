#include "vorn_compute_server/cloud/vorn_proc_jobs.hpp"

#include "scripted_unix_server.hpp"

#include <vorn_proc_standin/launcher.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

using vorn_proc_sdk::JobSummary;
using vorn_proc_standin::VornProcStandin;

struct JobsTest : ::testing::Test {
  vorn_test_support::TempDir dir{"proc_jobs"};
  std::string sock = (dir.path() / "pm.sock").string();
};

JobSummary summary(std::optional<std::string> name, std::optional<std::string> context = std::nullopt) {
  JobSummary j;
  j.name = std::move(name);
  j.context_name = std::move(context);
  return j;
}

TEST(DaemonJobs, Selection) {
  struct Case {
    JobSummary job;
    bool want;
  };
  const std::vector<Case> cases = {
      {summary("deploy_vm_0ab"), true},
      {summary("stop_vm"), true},
      {summary("restart_vmX"), true},
      {summary("vorn_compute"), true},
      {summary("start_vm_1"), true},
      {summary("Deploy_vm_0ab"), false},
      {summary("deploy_v"), false},
      {summary("backup"), false},
      {summary(std::nullopt, "vorn_compute"), true},
      {summary("backup", "vorn_compute2"), false},
      {summary(std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_daemon_job(c.job), c.want) << c.job.name.value_or("<none>");
}

TEST_F(JobsTest, ListKeepsTheFirstFiftyOfTheDaemonsJobsInOrder) {
  auto pm = VornProcStandin::start(sock);
  ASSERT_TRUE(pm) << pm.error();
  // 100 jobs, 70 of them the daemon's: names alternate so that order shows.
  for (int i = 0; i < 100; ++i) {
    const bool ours = i % 10 < 7;
    auto client = vorn_proc_sdk::VornProcClient::connect_socket(sock);
    ASSERT_TRUE(client);
    vorn_proc_sdk::JobCreateParams p;
    p.spec.name = (ours ? "deploy_vm_" : "other_") + std::to_string(i);
    p.spec.script = "true";
    ASSERT_TRUE(client->job_create(p));
  }
  auto jobs = list_jobs_blocking(sock);
  ASSERT_TRUE(jobs) << jobs.error().display_chain();
  ASSERT_EQ(jobs->size(), 50u);
  int expected = 0;
  for (const auto& j : *jobs) {
    while (expected % 10 >= 7) ++expected;
    EXPECT_EQ(j.name, "deploy_vm_" + std::to_string(expected));
    ++expected;
  }
}

TEST_F(JobsTest, SubmissionKeepsTheWholeIdAndLogsFollowIt) {
  auto pm = VornProcStandin::start(sock, {{"VORN_PROC_STANDIN_FIRST_ID", "4294967297"}});
  ASSERT_TRUE(pm) << pm.error();
  auto id = vorn_proc_job_create(sock, "stop_vm_0ab", "echo stopping; echo oops >&2");
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, 4294967297);  // not 1
  std::vector<vorn_proc_sdk::JobLogLine> lines;
  for (int i = 0; i < 500 && lines.size() < 2; ++i) {
    auto got = job_logs_blocking(sock, *id);
    ASSERT_TRUE(got) << got.error().display();
    lines = *got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 2u);
  auto listed = list_jobs_blocking(sock);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, 4294967297);
  EXPECT_EQ((*listed)[0].context_name, "vorn_compute");

  // The low 32 bits name another job, which this process manager does not have.
  auto other = job_logs_blocking(sock, 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "vorn_proc job.logs failed: RPC error -32000: job 1 not found");
}

// A submission whose answer never comes may still have made its job: the
// job is then looked up by its name among the jobs made since the
// submission began, and only a job found there counts.
TEST_F(JobsTest, AnUnansweredSubmissionIsLookedUpByName) {
  auto pm = VornProcStandin::start(sock);
  ASSERT_TRUE(pm) << pm.error();
  // The limit a hanging answer runs into; the look-up after it shares it, so
  // it leaves a busy machine room to answer that.
  openrpc::TransportLimits quick;
  quick.timeout = std::chrono::milliseconds(2000);
  // An earlier job of the same name, already over, is no answer.
  auto old = submit_job(sock, "stop_vm_0ab", "true");
  ASSERT_TRUE(old) << old.error().display();
  EXPECT_FALSE(old->found_by_name);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later creation time

  ASSERT_TRUE((*pm)->set_faults("create_hang"));
  auto none = submit_job(sock, "stop_vm_0ab", "true", quick);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "vorn_proc job.create failed: Timeout: no complete answer from " + sock + " within 2000 ms");
  EXPECT_TRUE(none.error().job_may_exist);

  ASSERT_TRUE((*pm)->set_faults("create_accepted_hang"));
  auto found = submit_job(sock, "stop_vm_0ab", "true", quick);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(found->found_by_name);
  EXPECT_EQ(found->id, old->id + 1);

  // A look-up that fails too leaves the submission failed, the job perhaps made.
  ASSERT_TRUE((*pm)->set_faults("hang"));
  auto lost = submit_job(sock, "stop_vm_0ab", "true", quick);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().job_may_exist);

  // Answered failures made no job.
  ASSERT_TRUE((*pm)->set_faults("error"));
  auto refused = submit_job(sock, "stop_vm_0ab", "true");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().job_may_exist);
}

// The newest job of any of the names is found wherever the listing's pages
// put it, with its phase; an older job of another VM or name is no match.
TEST_F(JobsTest, TheNewestJobOfSeveralNamesIsFoundBeyondTheFirstPage) {
  auto pm = VornProcStandin::start(sock);
  ASSERT_TRUE(pm) << pm.error();
  auto client = vorn_proc_sdk::VornProcClient::connect_socket(sock);
  ASSERT_TRUE(client);
  const auto create = [&](const std::string& name, const std::string& script) {
    vorn_proc_sdk::JobCreateParams p;
    p.spec.name = name;
    p.spec.script = script;
    p.context = kVornComputeContext;
    auto made = client->job_create(p);
    EXPECT_TRUE(made && made->id);
    return made && made->id ? *made->id : 0;
  };
  (void)create("stop_vm_0ab", "true");
  // More than a page of other jobs, oldest first in the stand-in's listing.
  for (int i = 0; i < kJobListAsk + 5; ++i) (void)create("start_vm_other" + std::to_string(i), "true");
  const std::int64_t restart = create("restart_vm_0ab", "sleep 30");
  (void)create("restart_vm_0abc", "true");

  auto found = find_newest_job_named(sock, {"start_vm_0ab", "stop_vm_0ab", "restart_vm_0ab"}, 0);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, restart);
  EXPECT_EQ((*found)->name, "restart_vm_0ab");
  EXPECT_TRUE((*found)->phase == "pending" || (*found)->phase == "running") << (*found)->phase.value_or("none");

  auto none = find_newest_job_named(sock, {"start_vm_0a"}, 0);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
}

TEST_F(JobsTest, RequestsOnTheWire) {
  openrpc_test::ScriptedUnixServer server(sock, [](const std::string& req, int) {
    if (req.find("job.create") != std::string::npos) {
      return openrpc_test::reply(200, "OK", R"({"jsonrpc":"2.0","result":{"id":null,"phase":"pending"},"id":1})");
    }
    return openrpc_test::reply(200, "OK", R"({"jsonrpc":"2.0","result":{"value":[]},"id":1})");
  });
  auto none = vorn_proc_job_create(sock, "stop_vm_0ab", "kavrik stop h1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "vorn_proc job.create returned no id");
  auto logs = job_logs_blocking(sock, 4294967295);
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->empty());
  auto again = vorn_proc_job_create(sock, "stop_vm_0ab", "kavrik stop h1");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string create =
      R"({"jsonrpc":"2.0","method":"job.create","params":{"spec":{"name":"stop_vm_0ab","script":"kavrik stop h1"},"context":"vorn_compute"},"id":1})";
  EXPECT_TRUE(seen[0].ends_with(create)) << seen[0];
  EXPECT_TRUE(
      seen[1].ends_with(R"({"jsonrpc":"2.0","method":"job.logs","params":{"id":4294967295,"lines":200},"id":1})"))
      << seen[1];
  EXPECT_TRUE(seen[2].ends_with(create)) << seen[2];
  EXPECT_EQ(server.connections(), 6);  // a test connection and a request connection each
}

TEST_F(JobsTest, FailureTexts) {
  auto missing = list_jobs_blocking(sock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Failed to connect to vorn_proc socket");
  EXPECT_EQ(missing.error().display_chain(),
            "Failed to connect to vorn_proc socket: Connection error: Failed to connect to " + sock +
                ": No such file or directory");

  // A socket file with nobody listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  sock.copy(addr.sun_path, sock.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(job_logs_blocking(sock, 1).error().display(), "Failed to connect to vorn_proc socket");
  EXPECT_EQ(vorn_proc_job_create(sock, "n", "s").error().display(), "Failed to connect to vorn_proc socket");
  ::unlink(sock.c_str());

  auto pm = VornProcStandin::start(sock, {{"VORN_PROC_STANDIN_FAULT", "http_status:500"}});
  ASSERT_TRUE(pm) << pm.error();
  EXPECT_EQ(list_jobs_blocking(sock).error().display(),
            "vorn_proc job.list failed: Transport error: HTTP 500 Internal Server Error from /rpc: injected status");
  ASSERT_TRUE((*pm)->set_faults("error"));
  EXPECT_EQ(vorn_proc_job_create(sock, "n", "s").error().display(),
            R"(vorn_proc job.create failed: RPC error -32000: injected failure (data: {"knob":"error"}))");
  ASSERT_TRUE((*pm)->set_faults("hang"));
  openrpc::TransportLimits quick;
  quick.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(list_jobs_blocking(sock, quick).error().display(),
            "vorn_proc job.list failed: Timeout: no complete answer from " + sock + " within 300 ms");
}

// A process manager whose look-ups fail while its submissions are answered:
// each way a look-up by name fails, and the same look-up finding the job
// once the process manager is well again. A hang is answered late, once
// it is switched off, rather than never.
TEST_F(JobsTest, ALookUpFailsWhileTheProcessManagerMisbehavesAndFindsTheJobAfterwards) {
  struct Case {
    std::string fault;
    std::string error_begins;
  };
  const std::vector<Case> cases = {
      {"reads:error", R"(vorn_proc job.list failed: RPC error -32000: injected failure)"},
      {"reads:hang", "vorn_proc job.list failed: Timeout: no complete answer from " + sock},
      {"reads:close", "vorn_proc job.list failed: Transport error: "},
      {"many_jobs", "vorn_proc job.list: more than 2000 jobs made since "},
  };
  auto pm = VornProcStandin::start(sock);
  ASSERT_TRUE(pm) << pm.error();
  openrpc::TransportLimits quick;
  quick.timeout = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    ASSERT_TRUE((*pm)->set_faults(c.fault));
    const std::string name = "start_vm_" + std::to_string(&c - cases.data());
    auto made = vorn_proc_job_create(sock, name, "true");
    ASSERT_TRUE(made) << c.fault << ": " << made.error().display();
    auto failed = find_job_by_name(sock, name, 0, quick);
    ASSERT_FALSE(failed) << c.fault;
    EXPECT_TRUE(failed.error().display().starts_with(c.error_begins)) << c.fault << ": " << failed.error().display();
    ASSERT_TRUE((*pm)->set_faults(""));
    auto found = find_job_by_name(sock, name, 0, quick);
    ASSERT_TRUE(found) << c.fault << ": " << found.error().display();
    EXPECT_EQ(*found, std::optional<std::int64_t>(*made)) << c.fault;
  }

  ASSERT_TRUE((*pm)->set_faults("reads:hang"));
  auto late = std::async(std::launch::async, [&] { return find_job_by_name(sock, "start_vm_0", 0); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE((*pm)->set_faults(""));
  auto found = late.get();
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(*found);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
