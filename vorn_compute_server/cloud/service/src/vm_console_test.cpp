// `computeservice.vm_exec` and `computeservice.vm_logs` through the method
// arms, over a driver whose answers the test sets.
#include "vorn_compute_server/cloud/service/vm_console.hpp"
#include "service_fixture.hpp"

#include <vorn_compute_server/cloud/lifecycle/scripted_driver.hpp>

#include <vorn_compute_server/cloud/stats/stats.hpp>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

// Whole error texts as a caller receives them, including the prefix for the kind of error.
constexpr const char* kNoHypervisor =
    "Invalid input: VM has no hypervisor ID \u2014 deploy the VM first to attach a hypervisor.";
constexpr const char* kNotRunning = "Invalid input: VM must be running to exec";

// Puts a scripted driver behind the handler, so that a test sets the guest's answers and can
// afterwards see which calls reached the driver. Requests still go through the service's own
// checks and limits.
class VmConsole : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // Replaces the stand-by driver that `install_handler` puts in. A test that installs another
    // handler loses this one and must set it again.
    install_handler()->driver = driver_;
  }

  // A VM with secret "s" in `state`, attached to `hid` unless it is empty.
  std::string vm(VmState state, const std::string& hid = "hv-1") {
    std::string sid = store_vm("s", state);
    if (!hid.empty()) {
      // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
      // compile in a function that returns a string.
      EXPECT_TRUE(update_vm_record(*store_, sid, [&](Vm& v) { v.hypervisor_id = hid; }));
    }
    return sid;
  }

  // The defaults make a valid call for a VM from `vm()`, so a test passes only the part it wants
  // to vary.
  json exec_params(const std::string& sid, json args = json::array(), const std::string& secret = "s") {
    return json{{"sid", sid}, {"command", "echo"}, {"args", std::move(args)}, {"secret", secret}};
  }

  // The hypervisor ids whose console log was read, in order.
  std::vector<std::string> log_reads() const {
    std::vector<std::string> ids;
    // The driver records a read as `console_log`, although the service asks it for `console_tail`.
    for (const auto& c : driver_->calls_of("console_log")) ids.push_back(c.id);
    return ids;
  }

  // How many of `calls` are answered once all but `held` are (waiting at
  // most 20 s for that).
  static std::size_t answered_once_settled(std::vector<std::future<ServiceOutcome>>& calls, std::size_t held) {
    // A wait of zero seconds only polls, so calls stuck in the driver do not block the count.
    auto answered = [&] {
      return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](auto& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
    };
    // 2000 rounds of 10 ms make up the 20 s. `held` must not exceed the number of calls, since the
    // subtraction is unsigned. On a timeout the count reached so far is returned, and the caller's
    // comparison fails.
    for (int i = 0; i < 2000 && answered() < calls.size() - held; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answered();
  }

  // Created with the fixture, so it exists before SetUp hands it to the handler; both then share
  // it, and tests can change its answers between calls.
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
};

// Parameters are read in the documented order before anything else: the
// first one absent or mistyped is the one named.
TEST_F(VmConsole, ParametersAreCheckedInOrder) {
  // The rows go through sid, command, args and secret in turn. Parameters sent as null or as a
  // positional array count as lacking a sid, and one element that is not a string makes the whole
  // args list count as missing.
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
  // No VM is stored in this test, so an error about a parameter also shows that the check comes
  // before the lookup.
  for (const auto& c : cases) {
    EXPECT_EQ(call_error(c.method, json::parse(c.params)), c.error) << c.method << " " << c.params;
  }
  EXPECT_TRUE(driver_->execs().empty());
  EXPECT_TRUE(log_reads().empty());
}

TEST_F(VmConsole, WithoutAHandlerCompleteCallsReportIt) {
  // Takes the handler away. The calls below carry complete parameters, because a missing one would
  // be reported first.
  store_->computeservice_handler.install(nullptr);
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params("0001")), kHandlerNotInitialized);
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", "0001"}, {"secret", "s"}}), kHandlerNotInitialized);
}

TEST_F(VmConsole, ExecRunsTheCommandWithItsArgumentsAndReturnsTheExitCode) {
  std::string sid = vm(VmState::Running, "hv-7");
  // -1 and 255 are the same value in a single byte; both must come back as they were set.
  for (std::int32_t code : {0, 2, -1, 255}) {
    driver_->set_exec_exit(code);
    // A space, an empty string and quotes would be split, dropped or stripped if the arguments
    // were joined into a shell line on the way.
    auto outcome = call("computeservice.vm_exec", exec_params(sid, json{"a b", "", "'c'"}));
    ASSERT_TRUE(outcome) << outcome.error();
    // The raw reply is a bare JSON number, for example `-1` without quotes.
    EXPECT_EQ(*outcome, std::to_string(code));
    EXPECT_EQ(json::parse(*outcome), code);
  }
  const auto execs = driver_->execs();
  // One run for each of the four codes: no call was repeated or answered without the driver.
  ASSERT_EQ(execs.size(), 4u);
  EXPECT_EQ(execs[0].id, "hv-7");
  EXPECT_EQ(execs[0].command, "echo");
  EXPECT_EQ(execs[0].args, (std::vector<std::string>{"a b", "", "'c'"}));

  // An empty argument list runs the command alone.
  driver_->set_exec_exit(0);
  EXPECT_EQ(call_ok("computeservice.vm_exec", exec_params(sid)), 0);
  EXPECT_TRUE(driver_->execs().back().args.empty());
}

// Only the stored state counts: a VM that is still starting is refused even
// if its guest may already be up, and the driver is never asked.
TEST_F(VmConsole, ExecNeedsAStoredRunningStateAndAHypervisorId) {
  // These VMs do have a hypervisor id, so it is the state alone that refuses them.
  for (VmState state : {VmState::Provisioning, VmState::Stopped, VmState::Starting, VmState::Stopping,
                        VmState::Restarting, VmState::Error}) {
    EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(vm(state))), kNotRunning) << vm_state_text(state);
  }
  // The state is checked before the hypervisor id.
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(vm(VmState::Stopped, ""))), kNotRunning);
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(vm(VmState::Running, ""))), kNoHypervisor);
  // Each refusal above came from the stored record, before any command reached the driver.
  EXPECT_TRUE(driver_->execs().empty());
}

TEST_F(VmConsole, WrongSecretAndUnknownIdAreDifferentNotFounds) {
  std::string sid = vm(VmState::Running);
  // The fixed text for a wrong secret. An unknown id instead gets the store's own text, which
  // names the id.
  const std::string refused = "Not found: VM not found or secret does not match";
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(sid, json::array(), "x")), refused);
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", sid}, {"secret", "x"}}), refused);
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params("zzzz")), "Not found: object not found: zzzz");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", "zzzz"}, {"secret", "s"}}),
            "Not found: object not found: zzzz");
  // `ABCD` fails the check of the sid's form, while `zzzz` is well formed and merely absent.
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", "ABCD"}, {"secret", "s"}}),
            "Not found: invalid sid format: ABCD");
  EXPECT_TRUE(driver_->execs().empty());
  EXPECT_TRUE(log_reads().empty());
}

TEST_F(VmConsole, LogsOfAnyStateAreReturnedAsAJsonString) {
  std::string stopped = vm(VmState::Stopped, "hv-s");
  std::string failed = vm(VmState::Error, "hv-e");
  std::string fresh = vm(VmState::Running, "hv-new");
  // Quotes, a tab and line breaks check that the text is escaped on its way into the JSON string
  // and comes back unchanged.
  driver_->set_console("hv-s", "boot\n\"quoted\"\tdone\n");
  driver_->set_console("hv-e", "kernel panic\n");

  EXPECT_EQ(call_ok("computeservice.vm_logs", json{{"sid", stopped}, {"secret", "s"}}), "boot\n\"quoted\"\tdone\n");
  EXPECT_EQ(call_ok("computeservice.vm_logs", json{{"sid", failed}, {"secret", "s"}}), "kernel panic\n");
  // A console log not written yet is an empty result, not an error.
  auto empty = call("computeservice.vm_logs", json{{"sid", fresh}, {"secret", "s"}});
  ASSERT_TRUE(empty) << empty.error();
  // Compared before parsing: the reply is two quote characters, a JSON string with nothing in it,
  // and not an empty reply.
  EXPECT_EQ(*empty, "\"\"");
  // The read of the empty log is listed too, so its answer came from the driver and not from a
  // shortcut.
  EXPECT_EQ(log_reads(), (std::vector<std::string>{"hv-s", "hv-e", "hv-new"}));

  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", vm(VmState::Stopped, "")}, {"secret", "s"}}),
            kNoHypervisor);
}

// Guests write arbitrary bytes to their console; the reply must stay valid
// JSON, so ill-formed sequences become U+FFFD and the rest is kept.
TEST_F(VmConsole, ConsoleBytesThatAreNotUtf8AreReplaced) {
  std::string sid = vm(VmState::Running, "hv-b");
  // C3 A9 is a whole two-byte character and stays. FF and FE never occur in UTF-8 and are replaced
  // one by one. E2 82 begins a three-byte character that is cut off, and the pair becomes one
  // replacement, which makes three in all.
  driver_->set_console("hv-b", "ok \xC3\xA9 \xFF\xFE end \xE2\x82");
  auto outcome = call("computeservice.vm_logs", json{{"sid", sid}, {"secret", "s"}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(json::parse(*outcome), "ok \u00e9 \uFFFD\uFFFD end \uFFFD");
}

TEST_F(VmConsole, DriverErrorsAreInternalWithTheirOwnMessageOnly) {
  std::string sid = vm(VmState::Running);
  auto cause = std::make_shared<const DriverError>(DriverError::with_message("vsock connect refused"));
  // The outer message is what the caller may see; the text of `cause` must not show up in either
  // answer.
  driver_->fail("exec", DriverError{"guest channel failed", cause});
  driver_->fail("console_log", DriverError{"guest channel failed", cause});
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(sid)), "Internal error: guest channel failed");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", sid}, {"secret", "s"}}),
            "Internal error: guest channel failed");
}

// 100 commands to a guest that never answers: its own slots fill up and the
// rest are refused as guest commands, while another VM's commands, console
// and statistics answer as ever and the driver's tickets all come back.
TEST_F(VmConsole, HangingGuestCommandsOfOneVmHoldUpNoOtherVm) {
  // A handler with a sampler is needed for the vm_stats call below. It replaces the one from
  // SetUp, so the scripted driver is set again.
  auto handler = install_handler(4, 1, make_shared_stats_sampler());
  handler->driver = driver_;
  const std::string hanging = vm(VmState::Running, "hv-hang");
  const std::string other = vm(VmState::Running, "hv-other");
  driver_->set_console("hv-other", "booted\n");
  driver_->set_pid("hv-other", static_cast<std::uint32_t>(::getpid()));
  driver_->set_exec_exit(4);
  // Commands for this id now block inside the driver until the gate opens; the gate does not
  // affect `hv-other`.
  driver_->close_gate("exec", "hv-hang");

  std::vector<std::future<ServiceOutcome>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return call("computeservice.vm_exec", exec_params(hanging)); }));
  }
  const std::size_t per_vm = GuestCommandLimit::kDefaultPerVm;
  // Once this many commands are inside the driver, the VM's slots are full and further ones must
  // be refused.
  ASSERT_TRUE(driver_->wait_for_calls("exec", per_vm));
  // With a limit of 8, for example, 92 of the 100 calls would be answered while 8 still hang.
  EXPECT_EQ(answered_once_settled(calls, per_vm), calls.size() - per_vm);

  EXPECT_EQ(call_ok("computeservice.vm_exec", exec_params(other)), 4);
  EXPECT_EQ(call_ok("computeservice.vm_logs", json{{"sid", other}, {"secret", "s"}}), "booted\n");
  const json stats =
      json::parse(call_ok("computeservice.vm_stats", json{{"vm_sid", other}, {"secret", "s"}}).get<std::string>());
  EXPECT_EQ(stats["pid"], ::getpid());
  // The hanging commands are still running at this point. Their tickets covered only the search
  // for the guest and were returned before the command was sent.
  EXPECT_EQ(handler->driver_calls.taken(), 0u);

  // Must come before the `get` calls below, which would otherwise wait for the hanging commands
  // without end.
  driver_->open_gate("exec", "hv-hang");
  std::size_t ran = 0;
  // Which calls won a slot depends on thread timing, so the loop accepts either outcome and only
  // the total is fixed.
  for (auto& f : calls) {
    auto outcome = f.get();
    if (outcome) {
      EXPECT_EQ(*outcome, "4");
      ++ran;
    } else {
      EXPECT_EQ(outcome.error(), "Internal error: guest commands busy: too many guest commands running in this VM");
    }
  }
  EXPECT_EQ(ran, per_vm);
}

// A burst of console reads of one VM fills only that VM's console slots:
// the rest are refused naming that VM's console, and another VM's console,
// statistics and commands are served meanwhile.
TEST_F(VmConsole, ConsoleReadsOfOneVmRefuseNoOtherVm) {
  const std::string busy = vm(VmState::Running, "hv-busy");
  const std::string other = vm(VmState::Running, "hv-other");
  driver_->set_console("hv-busy", "busy\n");
  driver_->set_console("hv-other", "booted\n");
  // A read takes its VM's console slot before it asks the driver, so the reads stopped at this
  // gate keep their slots and the later ones are refused.
  driver_->close_gate("console_log", "hv-busy");
  std::vector<std::future<ServiceOutcome>> calls;
  for (int i = 0; i < 100; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return call("computeservice.vm_logs", json{{"sid", busy}, {"secret", "s"}});
    }));
  }
  const std::size_t per_vm = ConsoleReadLimit::kDefaultPerVm;
  // Waiting for a full set of reads inside the driver makes the refusals below certain and not a
  // matter of timing.
  ASSERT_TRUE(driver_->wait_for_calls("console_log", per_vm));
  EXPECT_EQ(answered_once_settled(calls, per_vm), calls.size() - per_vm);
  EXPECT_EQ(call_ok("computeservice.vm_logs", json{{"sid", other}, {"secret", "s"}}), "booted\n");
  // Commands and console reads have separate limits. The scripted driver's exit code is not set in
  // this test, and 0 is what it gives.
  EXPECT_EQ(call_ok("computeservice.vm_exec", exec_params(other)), 0);

  driver_->open_gate("console_log", "hv-busy");
  std::size_t read = 0;
  for (auto& f : calls) {
    auto outcome = f.get();
    if (outcome) {
      // Parsed first, because the raw reply has quotes around it and the line break escaped.
      EXPECT_EQ(json::parse(*outcome), "busy\n");
      ++read;
    } else {
      EXPECT_EQ(outcome.error(), "Internal error: console busy: too many reads of this VM's console running");
    }
  }
  EXPECT_EQ(read, per_vm);
}

// The stand-by driver installed when the VM manager is missing.
TEST_F(VmConsole, StandByDriverRefusesBoth) {
  // Replaces the handler from SetUp, and with it the scripted driver, by one that keeps the
  // stand-by driver.
  install_handler();
  // Running and with the default hypervisor id, so both calls pass the service's own checks and
  // the refusal comes from the driver.
  std::string sid = vm(VmState::Running);
  EXPECT_EQ(call_error("computeservice.vm_exec", exec_params(sid)),
            "Internal error: VM operations require Linux (drel-lib)");
  EXPECT_EQ(call_error("computeservice.vm_logs", json{{"sid", sid}, {"secret", "s"}}),
            "Internal error: VM operations require Linux (drel-lib)");
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
