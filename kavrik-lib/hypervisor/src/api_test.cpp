#include "kavrik/hypervisor/api.hpp"

#include "kavrik/hypervisor/testsupport/standin_vm.hpp"
#include "kavrik/utils/process.hpp"

#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrik {
namespace {

using namespace std::chrono_literals;
using testsupport::StandinVm;

class HypervisorApi : public ::testing::Test {
 protected:
  vorn_test_support::TempDir dir_{"kavrik_api"};
};

TEST_F(HypervisorApi, ShutdownEndsTheStandIn) {
  vorn_test_support::Leftovers leftovers;
  {
    StandinVm vm(dir_.path() / "vm");
    auto pid = vm.launch();
    ASSERT_TRUE(pid) << pid.error().display();
    auto ping = api_request(vm.api_socket(), "GET", "/api/v1/vmm.ping");
    ASSERT_TRUE(ping) << ping.error().display();
    EXPECT_EQ(*ping, R"({"version":"stand-in"})");
    auto r = api_shutdown(vm.api_socket());
    ASSERT_TRUE(r) << r.error().display();
    // The request's success and the end of the process are two checks: after the answer the
    // process gets up to 30 s to go.
    EXPECT_TRUE(testsupport::wait_gone(vm.pid(), 30s));
  }
  // Checked after the inner scope, so the VM's destructor has already run.
  leftovers.expect_none();
}

TEST_F(HypervisorApi, Errors) {
  StandinVm plain(dir_.path() / "plain");
  ASSERT_TRUE(plain.launch());
  StandinVm failing(dir_.path() / "failing", {{"CH_STANDIN_HTTP_500", "1"}});
  ASSERT_TRUE(failing.launch());
  StandinVm hanging(dir_.path() / "hanging", {{"CH_STANDIN_HANG", "1"}});
  ASSERT_TRUE(hanging.launch());

  struct Case {
    std::string socket;
    std::string path;
    std::string display;  // empty: only the start is checked against `prefix`
    std::string prefix;
  };
  const Case cases[] = {
      {failing.api_socket(), "/api/v1/vm.shutdown",
       R"(API error: API error 500 Internal Server Error: {"error":"stand-in failure"})", ""},
      {plain.api_socket(), "/api/v1/vm.bogus", R"(API error: API error 404 Not Found: {"error":"unknown endpoint"})",
       ""},
      {(dir_.path() / "none.sock").string(), "/api/v1/vm.shutdown",
       "API error: failed to connect to API socket: No such file or directory", ""},
      // No state directory: the empty path fails at the connect, never over TCP.
      {"", "/api/v1/vm.shutdown", "API error: failed to connect to API socket: No such file or directory", ""},
      // A hypervisor that never answers holds the caller only for the time limit.
      {hanging.api_socket(), "/api/v1/vm.shutdown", "", "API error: request failed: "},
  };
  for (const auto& c : cases) {
    // The 500 ms limit matters for the hanging VM; the other rows fail on an answer or at the
    // connect.
    auto r = api_request(c.socket, "PUT", c.path, std::nullopt, 500ms);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), Error::Kind::ApiError);
    if (c.display.empty()) {
      EXPECT_THAT(r.error().display(), ::testing::StartsWith(c.prefix));
    } else {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  // A shutdown answered with 500 has to leave the process running.
  EXPECT_TRUE(is_vmm_process_alive(failing.pid(), failing.api_socket()));
}

TEST(HypervisorApiPhrases, StandardAndUnknownCodes) {
  EXPECT_EQ(http_reason_phrase(204), "No Content");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace kavrik
