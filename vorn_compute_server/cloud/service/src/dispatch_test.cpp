/*
 * Drives the dispatcher by method name through the fixture's `call` and `call_error` and pins the
 * exact texts that clients see. The tests cover the order of checks (name, parameters, handler),
 * the strict matching of names, and the answers of the job queries when no process manager is
 * there. The slot starts empty, so a test that needs the service itself calls `install_handler`
 * first.
 */
#include "service_fixture.hpp"

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

// Spelled out here instead of taken from the service's own constant, so that a change of the text
// sent to clients fails the tests.
constexpr const char* kNoHandler = "Handler not initialized. Call init_handlers() first.";

class Dispatch : public ServiceFixture {};

// Parameters are read before the handler is taken: without a handler, an
// incomplete call reports its first bad parameter; a complete one (or one
// without parameters) reports the missing handler.
TEST_F(Dispatch, MissingParameterComesBeforeMissingHandler) {
  // A value of the wrong type, a fraction, a number out of range and parameters that are not an
  // object all count as missing. The rows that expect `kNoHandler` are the counterpart: their
  // parameters were accepted, among them an empty key list and job id 0.
  struct Case {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"computeservice.node_status", "null", kNoHandler},
      {"computeservice.node_status", "[1, 2]", kNoHandler},
      {"computeservice.list_deployments", "{}", kNoHandler},
      {"computeservice.get_slice", "{}", "Missing required parameter: sid"},
      {"computeservice.get_slice", R"({"sid": 42})", "Missing required parameter: sid"},
      {"computeservice.get_slice", R"({"sid": null})", "Missing required parameter: sid"},
      {"computeservice.get_slice", R"({"sid": 1.5})", "Missing required parameter: sid"},
      {"computeservice.get_slice", R"(["abcd"])", "Missing required parameter: sid"},
      {"computeservice.get_slice", R"({"sid": "abcd"})", kNoHandler},
      {"computeservice.get_vm", R"({"secret": "s"})", "Missing required parameter: sid"},
      {"computeservice.get_vm", R"({"sid": "abcd"})", "Missing required parameter: secret"},
      {"computeservice.attach_hypervisor", R"({"sid": "abcd", "hypervisor_id": "h", "secret": ""})",
       "Missing required parameter: vm_sid"},
      {"computeservice.attach_hypervisor", R"({"vm_sid": "abcd", "secret": ""})",
       "Missing required parameter: hypervisor_id"},
      {"computeservice.set_ssh_keys", R"({"secret": "s", "keys": ["a"]})", "Missing required parameter: keys"},
      {"computeservice.inject_ssh_keys", R"({"sid": "abcd", "ssh_keys": ["a", 1], "secret": ""})",
       "Missing required parameter: ssh_keys"},
      {"computeservice.inject_ssh_keys", R"({"sid": "abcd", "ssh_keys": [], "secret": ""})", kNoHandler},
      {"computeservice.migrate_secret", R"({"new_secret": "n"})", "Missing required parameter: old_secret"},
      {"computeservice.get_deployment_logs", R"({"deployment_id": 7})", "Missing required parameter: deployment_id"},
      {"computeservice.job_logs", R"({"proc_job_id": -1})", "Missing required parameter: proc_job_id"},
      {"computeservice.job_logs", R"({"proc_job_id": 1.5})", "Missing required parameter: proc_job_id"},
      {"computeservice.job_logs", R"({"proc_job_id": "7"})", "Missing required parameter: proc_job_id"},
      {"computeservice.job_logs", R"({"proc_job_id": 4294967296})", "Missing required parameter: proc_job_id"},
      {"computeservice.job_logs", R"({"proc_job_id": 0})", kNoHandler},
  };
  for (const auto& c : cases) {
    // Method and parameters are printed on failure, since the rows share this one line.
    EXPECT_EQ(call_error(c.method, json::parse(c.params)), c.error) << c.method << " " << c.params;
  }
}

TEST_F(Dispatch, OnlyExactComputeServiceNamesAreAnswered) {
  // Near misses: wrong case in either half, a trailing space, the prefix alone and a name without
  // its prefix. None may be trimmed or folded into a match.
  for (const char* name :
       {"computeservice.Node_status", "ComputeService.node_status", "computeservice.node_status ",
        "computeservice.find", "computeservice.", "node_status", "computeservice.vm_exec ", "computeservice.Vm_logs"}) {
    // `rfind` with position 0 tests for a prefix, so the list of methods after "Available: " can
    // grow without breaking this test.
    EXPECT_EQ(call_error(name).rfind("Unknown method: " + std::string(name) + ". Available: ", 0), 0u) << name;
  }
}

TEST_F(Dispatch, MethodsWithoutParametersIgnoreParams) {
  install_handler();
  for (const char* params : {"null", "[]", "\"x\"", "{}"}) {
    // With a handler in place, this error comes from the node lookup itself, which shows that
    // parameters of any JSON type got past the dispatcher.
    EXPECT_EQ(call_error("computeservice.node_status", json::parse(params)),
              "Not found: No node registered yet. Call node_register first.");
  }
}

TEST_F(Dispatch, JobQueriesWithoutProcessManagerAnswerAnEmptyListAsAString) {
  install_handler();
  // The expected text is four characters, quotes included: a JSON string that holds an empty
  // array, not the array itself. It relies on the fixture's socket path not existing.
  EXPECT_EQ(*call("computeservice.list_jobs"), "\"[]\"");
  EXPECT_EQ(*call("computeservice.job_logs", json{{"proc_job_id", 0}}), "\"[]\"");
  // The largest id that fits in 32 bits is still accepted; one more is refused in the table above.
  EXPECT_EQ(*call("computeservice.job_logs", json{{"proc_job_id", 4294967295u}}), "\"[]\"");
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
