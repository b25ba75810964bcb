// `computeservice.vm_exec` and `computeservice.vm_logs` through the method
// arms, over a driver whose answers the test sets.
#include "vorn_compute_server/cloud/service/vm_console.hpp"
#include "service_fixture.hpp"

#include <optional>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

// Both texts are compared whole, category prefix included, so a change of wording on the service
// side fails these tests.
constexpr const char* kNoHypervisor =
    "Invalid input: VM has no hypervisor ID \u2014 deploy the VM first to attach a hypervisor.";
constexpr const char* kNotRunning = "Invalid input: VM must be running to exec";

// Answers exec and console_log as scripted and records what reached it;
// every other operation answers as the stand-by driver.
class ConsoleDriver final : public HypervisorDriver {
 public:
  // One exec call as it arrived. The arguments stay a list, so a test can tell one argument with a
  // space in it from two arguments.
  struct Exec {
    std::string id, command;
    std::vector<std::string> args;
  };

  // The three scripted answers are written by the tests without the mutex, while exec and
  // console_log read them under it. Set them only when no call is in progress.
  std::int32_t exit_code = 0;
  std::map<std::string, std::string> console;  // hypervisor id -> log bytes; absent: ""
  std::optional<DriverError> failure;          // exec and console_log fail with it

  // Mutable because the operations are const and still have to lock and append.
  mutable std::mutex mutex;
  mutable std::vector<Exec> execs;
  mutable std::vector<std::string> log_reads;

  tl::expected<std::int32_t, DriverError> exec(const std::string& id, const std::string& command,
                                               std::vector<std::string> args) const override {
    std::lock_guard guard(mutex);
    // Recorded before the failure is looked at, so a call that fails leaves its entry too.
    execs.push_back({id, command, std::move(args)});
    if (failure) return tl::make_unexpected(*failure);
    return exit_code;
  }
  tl::expected<std::string, DriverError> console_log(const std::string& id) const override {
    std::lock_guard guard(mutex);
    log_reads.push_back(id);
    if (failure) return tl::make_unexpected(*failure);
    // find and not operator[], which would insert an entry and cannot be used on a const map.
    auto it = console.find(id);
    return it == console.end() ? std::string() : it->second;
  }

  // The overrides from here on leave no trace in execs or log_reads, so empty records say nothing
  // about these operations.
  tl::expected<std::string, DriverError> create_vm(const std::string& id, const std::string& image, std::uint32_t cpu,
                                                   std::uint64_t memory_mb, std::uint64_t disk_gb) const override {
    return stub_.create_vm(id, image, cpu, memory_mb, disk_gb);
  }
  tl::expected<void, DriverError> start_vm(const std::string& id) const override { return stub_.start_vm(id); }
  tl::expected<void, DriverError> stop_vm(const std::string& id) const override { return stub_.stop_vm(id); }
  tl::expected<void, DriverError> delete_vm(const std::string& id) const override { return stub_.delete_vm(id); }
  tl::expected<std::string, DriverError> vm_status(const std::string& id) const override { return stub_.vm_status(id); }
  tl::expected<std::optional<std::string>, DriverError> get_ovalnet_ip(const std::string& id) const override {
    return stub_.get_ovalnet_ip(id);
  }
  tl::expected<void, DriverError> refresh_vm_states() const override { return stub_.refresh_vm_states(); }
  tl::expected<std::optional<std::uint32_t>, DriverError> vm_pid(const std::string& id) const override {
    return stub_.vm_pid(id);
  }
  tl::expected<ExternalVm, DriverError> resolve_external_vm(const std::string& name) const override {
    return stub_.resolve_external_vm(name);
  }

 private:
  StubDriver stub_;
};

// GoogleTest builds a new fixture object for each test, so each starts with empty records, exit
// code 0 and no scripted failure.
class VmConsole : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Replaces the driver the handler came with. The fixture keeps its own shared pointer, so a
    // test can still change the answers and read the records after this.
    install_handler()->driver = driver_;
  }

  // A VM with secret "s" in `state`, attached to `hid` unless it is empty.
  std::string vm(VmState state, const std::string& hid = "hv-1") {
    // An empty `hid` skips the update below, which is how tests reach the refusal for a VM that
    // was never attached.
    std::string sid = store_vm("s", state);
    if (!hid.empty()) {
      // EXPECT and not ASSERT: the ASSERT macros return without a value, so they compile only in
      // void functions.
      EXPECT_TRUE(update_vm_record(*store_, sid, [&](Vm& v) { v.hypervisor_id = hid; }));
    }
    return sid;
  }

  // The default is json::array() because a default-constructed json is null, which would be sent
  // in place of an empty list.
  json exec_params(const std::string& sid, json args = json::array(), const std::string& secret = "s") {
    // Each inner pair begins with a string, so nlohmann builds an object here and not an array of
    // arrays.
    return json{{"sid", sid}, {"command", "echo"}, {"args", std::move(args)}, {"secret", secret}};
  }

  std::shared_ptr<ConsoleDriver> driver_ = std::make_shared<ConsoleDriver>();
};

// Parameters are read in the documented order before anything else: the
// first one absent or mistyped is the one named.
TEST_F(VmConsole, ParametersAreCheckedInOrder) {
  // The parameters are kept as JSON text so that rows can also hold null or a positional array,
  // neither of which has a "sid" member. In an argument list one wrong element spoils the whole:
  // ["a", 1] is reported as missing args. The test stores no VM, so a row that got past the
  // parameter checks would answer with some other error and fail.
  struct Case {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"computeservice.vm_exec", "{}", "Missing required parameter: sid"},
      {"computeservice.vm_exec", "null", "Missing required parameter: sid"},
      {"computeservice.vm_exec", R"(["0001", "echo", [], "s"])", "Missing required parameter: sid"},
      {"computeservice.vm_exec", R"({"sid": 1, "command": "echo", "args": [], "secret": "s"})",
       "Missing required parameter: sid"},
      {"computeservice.vm_exec", R"({"sid": "0001", "args": [], "secret": "s"})",
       "Missing required parameter: command"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": ["echo"], "args": [], "secret": "s"})",
       "Missing required parameter: command"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "secret": "s"})",
       "Missing required parameter: args"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "args": "a b", "secret": "s"})",
       "Missing required parameter: args"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "args": ["a", 1], "secret": "s"})",
       "Missing required parameter: args"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "args": [null], "secret": "s"})",
       "Missing required parameter: args"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "args": [["a"]], "secret": "s"})",
       "Missing required parameter: args"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "args": []})",
       "Missing required parameter: secret"},
      {"computeservice.vm_exec", R"({"sid": "0001", "command": "echo", "args": [], "secret": null})",
       "Missing required parameter: secret"},
      {"computeservice.vm_logs", "{}", "Missing required parameter: sid"},
      {"computeservice.vm_logs", R"({"sid": 1.5, "secret": "s"})", "Missing required parameter: sid"},
      {"computeservice.vm_logs", R"({"sid": "0001"})", "Missing required parameter: secret"},
  };
  for (const auto& c : cases) {
    // The streamed method and parameters tell which row failed, as all rows share this one line.
    EXPECT_EQ(call_error(c.method, json::parse(c.params)), c.error) << c.method << " " << c.params;
  }
  // Checked once after the loop, so it covers all the rows together.
  EXPECT_TRUE(driver_->execs.empty());
  EXPECT_TRUE(driver_->log_reads.empty());
}

TEST_F(VmConsole, WithoutAHandlerCompleteCallsReportIt) {
  // Takes away the handler that SetUp installed.
  store_->computeservice_handler.install(nullptr);
  // The parameters are complete, but no VM was stored under "0001". Getting the handler error and
  // not a "not found" shows that the handler is checked before the VM is looked up.
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params("0001")), kHandlerNotInitialized);
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", "0001"}, {"secret", "s"}}), kHandlerNotInitialized);
}

TEST_F(VmConsole, ExecRunsTheCommandWithItsArgumentsAndReturnsTheExitCode) {
  // An id other than the default "hv-1", so the check on execs[0].id below shows that it comes
  // from this VM's record.
  std::string sid = vm(VmState::Running, "hv-7");
  // A command that exits with a non-zero or negative code is still a successful call: the code is
  // the result, not an error.
  for (std::int32_t code : {0, 2, -1, 255}) {
    driver_->exit_code = code;
    auto outcome = call("computeservice.vm_exec", exec_params(sid, json{"a b", "", "'c'"}));
    // ASSERT, because reading the value of an expected that holds an error is undefined.
    ASSERT_TRUE(outcome) << outcome.error();
    // The reply is a bare JSON number: for -1 the text is exactly "-1", with no object or quotes
    // around it. The next check reads the same text back as a number.
    EXPECT_EQ(*outcome, std::to_string(code));
    EXPECT_EQ(json::parse(*outcome), code);
  }
  // One driver call for each of the four codes. It must be an ASSERT, since the lines below index
  // the vector.
  ASSERT_EQ(driver_->execs.size(), 4u);
  EXPECT_EQ(driver_->execs[0].id, "hv-7");
  EXPECT_EQ(driver_->execs[0].command, "echo");
  // The three arguments arrive as three: the space does not split the first, the empty one is not
  // dropped and the quotes of the last are kept.
  EXPECT_EQ(driver_->execs[0].args, (std::vector<std::string>{"a b", "", "'c'"}));

  // An empty argument list runs the command alone.
  driver_->exit_code = 0;
  EXPECT_EQ(call_ok("computeservice.vm_exec", exec_params(sid)), 0);
  EXPECT_TRUE(driver_->execs.back().args.empty());
}

// Only the stored state counts: a VM that is still starting is refused even
// if its guest may already be up, and the driver is never asked.
TEST_F(VmConsole, ExecNeedsAStoredRunningStateAndAHypervisorId) {
  // A new VM for each state, attached to "hv-1", so that the state is the only reason left to
  // refuse it.
  for (VmState state : {VmState::Provisioning, VmState::Stopped, VmState::Starting, VmState::Stopping,
                        VmState::Restarting, VmState::Error}) {
    EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(vm(state))), kNotRunning) << vm_state_text(state);
  }
  // The state is checked before the hypervisor id.
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(vm(VmState::Stopped, ""))), kNotRunning);
  // With the state accepted, the absent hypervisor id is the next thing to be refused.
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(vm(VmState::Running, ""))), kNoHypervisor);
  EXPECT_TRUE(driver_->execs.empty());
}

TEST_F(VmConsole, WrongSecretAndUnknownIdAreDifferentNotFounds) {
  // Running and attached, so the exec call below has nothing but the secret to fail on.
  std::string sid = vm(VmState::Running);
  const std::string refused = "Not found: VM not found or secret does not match";
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(sid, json::array(), "x")), refused);
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", sid}, {"secret", "x"}}), refused);
  // "zzzz" passes the format check and is then not found, while "ABCD" further down is refused for
  // its format before that. All of these answers share the "Not found" category and differ only in
  // their text.
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params("zzzz")), "Not found: object not found: zzzz");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", "zzzz"}, {"secret", "s"}}),
            "Not found: object not found: zzzz");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", "ABCD"}, {"secret", "s"}}),
            "Not found: invalid sid format: ABCD");
  EXPECT_TRUE(driver_->execs.empty());
  EXPECT_TRUE(driver_->log_reads.empty());
}

TEST_F(VmConsole, LogsOfAnyStateAreReturnedAsAJsonString) {
  // Each VM has its own hypervisor id, so a log taken from the wrong one would show up in the
  // texts and in log_reads.
  std::string stopped = vm(VmState::Stopped, "hv-s");
  std::string failed = vm(VmState::Error, "hv-e");
  std::string fresh = vm(VmState::Running, "hv-new");
  // Line feeds, quotes and a tab all need escaping in JSON. The comparison below is with the
  // unescaped text, so it fails if one is lost or escaped twice.
  driver_->console["hv-s"] = "boot\n\"quoted\"\tdone\n";
  driver_->console["hv-e"] = "kernel panic\n";

  EXPECT_EQ(call_ok("computeservice.vm_logs", json{{"sid", stopped}, {"secret", "s"}}), "boot\n\"quoted\"\tdone\n");
  EXPECT_EQ(call_ok("computeservice.vm_logs", json{{"sid", failed}, {"secret", "s"}}), "kernel panic\n");
  // A console log not written yet is an empty result, not an error.
  auto empty = call("computeservice.vm_logs", json{{"sid", fresh}, {"secret", "s"}});
  ASSERT_TRUE(empty) << empty.error();
  // Compared as raw text: the reply is two quote characters, an empty JSON string, and not null or
  // an empty reply.
  EXPECT_EQ(*empty, "\"\"");
  // One read per call, in call order. The VM without a log is in the list too, so its empty result
  // came from the driver.
  EXPECT_EQ(driver_->log_reads, (std::vector<std::string>{"hv-s", "hv-e", "hv-new"}));

  // The same stopped, unattached VM gets the "must be running" error from exec. Logs have no state
  // check, so here the absent id is what is reported.
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", vm(VmState::Stopped, "")}, {"secret", "s"}}),
            kNoHypervisor);
}

// Guests write arbitrary bytes to their console; the reply must stay valid
// JSON, so ill-formed sequences become U+FFFD and the rest is kept.
TEST_F(VmConsole, ConsoleBytesThatAreNotUtf8AreReplaced) {
  std::string sid = vm(VmState::Running, "hv-b");
  // C3 A9 is a complete two-byte character and is kept. FF and FE can never occur in UTF-8 and
  // give one U+FFFD each. E2 82 begins a three-byte character that the end cuts off, and the pair
  // gives a single U+FFFD. The space after \xFE is needed in the literal: without it the "e" of
  // "end" would be read as another hex digit.
  driver_->console["hv-b"] = "ok \xC3\xA9 \xFF\xFE end \xE2\x82";
  auto outcome = call("computeservice.vm_logs", json{{"sid", sid}, {"secret", "s"}});
  ASSERT_TRUE(outcome) << outcome.error();
  // json::parse throws on ill-formed UTF-8, so this line also checks that the reply is valid.
  EXPECT_EQ(json::parse(*outcome), "ok \u00e9 \uFFFD\uFFFD end \uFFFD");
}

TEST_F(VmConsole, DriverErrorsAreInternalWithTheirOwnMessageOnly) {
  std::string sid = vm(VmState::Running);
  // A nested cause with a text of its own. The whole-string comparisons below fail if any of that
  // text gets into the reply.
  auto cause = std::make_shared<const DriverError>(DriverError::with_message("vsock connect refused"));
  driver_->failure = DriverError{"guest channel failed", cause};
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(sid)), "Internal error: guest channel failed");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", sid}, {"secret", "s"}}),
            "Internal error: guest channel failed");
}

// The stand-by driver installed when the VM manager is missing.
TEST_F(VmConsole, StandByDriverRefusesBoth) {
  // Installs a handler again without setting its driver, so calls no longer reach `driver_`.
  install_handler();
  // Running and attached, so both calls pass the service's own checks and the refusal comes from
  // the driver.
  std::string sid = vm(VmState::Running);
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(sid)),
            "Internal error: VM operations require Linux (drel-lib)");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", sid}, {"secret", "s"}}),
            "Internal error: VM operations require Linux (drel-lib)");
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
