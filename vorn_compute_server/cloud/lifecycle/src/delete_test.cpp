#include "lifecycle_fixture.hpp"

#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>

#include <vorn_common/runtime.hpp>
#include <vorn_common/work_gate.hpp>
#include <vorn_compute_server/cloud/rpc/router.hpp>
#include <vorn_compute_server/cloud/service/dispatch.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;
using Call = testing::ScriptedDriver::Call;

// Ends a test's looping thread on every path out of the test.
struct EndLoop {
  std::atomic<bool>& looping;
  std::thread& loop;
  ~EndLoop() {
    looping = false;
    if (loop.joinable()) loop.join();
  }
};

class DeleteTest : public testing::LifecycleFixture {
 protected:
  json params(const std::string& sid, const std::string& secret = "s3cret") {
    return {{"sid", sid}, {"secret", secret}};
  }

  // The answers of deletions dispatched as a connection dispatches them.
  struct Replies {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<wexo::RpcResponse> list;
  };

  // Dispatches the deletion of `sid` from a thread of `runtime`'s pool; its
  // answer joins `replies`.
  void dispatch_deletion(vorn_common::Runtime& runtime, Replies& replies, const std::string& sid) {
    (void)runtime.spawn_blocking([this, &replies, sid] {
      dispatch_compute_method_async(*store_, RpcRequest{"computeservice.delete_vm", "", params(sid)},
                                    [&replies](wexo::RpcResponse reply) {
                                      const std::lock_guard lock(replies.mutex);
                                      replies.list.push_back(std::move(reply));
                                      replies.answered.notify_all();
                                    });
    });
  }

  // Whether `count` deletions were answered (within a bound for a stuck
  // test, never a measure), each with success.
  static ::testing::AssertionResult all_deleted(Replies& replies, std::size_t count) {
    std::unique_lock lock(replies.mutex);
    if (!replies.answered.wait_for(lock, std::chrono::seconds(30), [&] { return replies.list.size() == count; })) {
      return ::testing::AssertionFailure() << replies.list.size() << " of " << count << " deletions answered";
    }
    for (const auto& reply : replies.list) {
      if (reply.result != "true") return ::testing::AssertionFailure() << reply.error.value_or(reply.result);
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(DeleteTest, FreesExactlyTheVmsSlicesAndRemovesIt) {
  auto slices = register_node(4);
  const std::string sid = store_vm(VmState::Running, "hv");
  const std::string other = store_vm(VmState::Running, "hv-other");
  bind(slices[0], sid);
  bind(slices[1], sid, SliceStatus::Reserved);  // bound, whatever its status
  bind(slices[2], other);

  EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
  EXPECT_FALSE(vm_exists(sid));
  EXPECT_EQ(driver_->calls(), (std::vector<Call>{{"stop_vm", "hv"}, {"delete_vm", "hv"}}));
  for (auto i : {0, 1, 3}) {
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free) << i;
    EXPECT_FALSE(stored_slice(slices[i]).vm_sid) << i;
  }
  EXPECT_EQ(stored_slice(slices[2]).vm_sid, other);
  EXPECT_EQ(stored_slice(slices[2]).status, SliceStatus::InUse);
  EXPECT_TRUE(vm_exists(other));
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " is Running, stopping before delete"));
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " \u2014 releasing 2 slice(s)"));
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " deleted, all slices freed"));
}

TEST_F(DeleteTest, TheStoredStateDecidesAboutStopping) {
  struct Case {
    VmState state;
    std::optional<std::string> hid;
    bool stop_fails;
    std::vector<Call> calls;
    std::string line;
  };
  const Case cases[] = {
      {VmState::Stopped, "hv", false, {{"delete_vm", "hv"}}, "already stopped/error, proceeding"},
      {VmState::Error, "hv", false, {{"delete_vm", "hv"}}, "already stopped/error, proceeding"},
      {VmState::Running,
       "hv",
       true,
       {{"stop_vm", "hv"}, {"delete_vm", "hv"}},
       "stop failed for VM @: boom \u2014 proceeding anyway"},
      {VmState::Starting, std::nullopt, false, {{"vm_status", "@"}}, "is Starting with no hypervisor, proceeding"},
      {VmState::Provisioning,
       "hv",
       true,
       {{"stop_vm", "hv"}, {"delete_vm", "hv"}},
       "is Provisioning, attempting stop before delete"},
      {VmState::Provisioning, std::nullopt, false, {{"vm_status", "@"}}, "sid=@ state=Provisioning freeing all slices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vm_state_text(c.state));
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    if (c.stop_fails) driver_->fail("stop_vm", "boom");
    driver_->fail("delete_vm", DriverError::not_found("no such VM"));
    const std::string sid = store_vm(c.state, c.hid);
    Vm no_job = stored_vm(sid);  // no job that may still make its VM
    no_job.job_id.reset();
    ASSERT_TRUE(wexo::db_set_vm(*store_, no_job));
    auto expected_calls = c.calls;
    for (auto& call : expected_calls) {
      if (call.id == "@") call.id = sid;
    }
    std::string line = "delete_vm: " + c.line;
    if (auto at = line.find('@'); at != std::string::npos) {
      line.replace(at, 1, sid);
    } else {
      line = "delete_vm: VM " + sid + " " + c.line;
    }

    EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
    wait_background_tasks();
    EXPECT_FALSE(vm_exists(sid));
    EXPECT_EQ(driver_->calls(), expected_calls);
    EXPECT_TRUE(logs_.contains(line)) << line;
  }
  // Only the running VM's failed stop is logged; the provisioning one's is not.
  EXPECT_EQ(logs_.starting_with("delete_vm: stop failed for VM").size(), 1u);
}

// The record and the slices go only once the hypervisor VM is gone: removed,
// or a working driver says it does not exist. Any other answer keeps both
// (the record is all that names a VM that may still run) and is the answer's
// error; a later deletion tries again.
TEST_F(DeleteTest, TheRecordAndSlicesGoOnlyWithTheHypervisorVm) {
  struct Case {
    const char* label;
    bool stand_by;
    std::optional<DriverError> removal;  // none: it succeeds
    bool gone;
  };
  const Case cases[] = {
      {"removed", false, std::nullopt, true},
      {"not found", false, DriverError::not_found("VM not found: hv"), true},
      {"removal error", false, DriverError::with_message("IO error: Device or resource busy"), false},
      {"state damaged", false, DriverError::with_message("VM state damaged: /vms/hv/state.json: EOF"), false},
      {"stand-by driver", true, std::nullopt, false},
  };
  auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    std::shared_ptr<HypervisorDriver> driver = driver_;
    if (c.stand_by) driver = std::make_shared<StubDriver>();
    install(driver);
    if (c.removal) driver_->fail("delete_vm", *c.removal);
    const std::string sid = store_vm(VmState::Stopped, std::string("hv"));
    bind(slices[i], sid);

    if (c.gone) {
      EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
      EXPECT_FALSE(vm_exists(sid));
      EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free);
      continue;
    }
    const std::string cause = c.stand_by ? std::string(kStubDriverError) : c.removal->text();
    EXPECT_EQ(call_error("computeservice.delete_vm", params(sid)),
              "Internal error: VM " + sid + " was not deleted: hypervisor VM hv could not be removed: " + cause);
    ASSERT_TRUE(vm_exists(sid));
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::InUse);
    EXPECT_EQ(stored_slice(slices[i]).vm_sid, sid);
    const Vm kept = stored_vm(sid);
    EXPECT_EQ(kept.logs.back(), "ERROR: Deletion failed: hypervisor VM hv could not be removed: " + cause +
                                    ". The VM and its slices are kept; delete it again.");
    EXPECT_TRUE(
        logs_.contains("delete_vm: VM " + sid + " \u2014 hypervisor VM hv was not removed, its slices stay bound"));

    // Once the driver can remove it, a second deletion completes.
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
    EXPECT_FALSE(vm_exists(sid));
    EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free);
  }
}

// Without a hypervisor id the record goes only once the VM its deployment
// made under the VM's id is known removed or not there: only the node's own
// VM (the one marked as the node's) is removed; one without the mark is
// another's whenever it was made, and stays; "cannot tell" is the answer's
// error and keeps record and slices.
TEST_F(DeleteTest, WithoutAHypervisorIdOnlyTheNodesOwnVmIsRemoved) {
  struct Case {
    const char* label;
    std::optional<std::string> mark;  // of the VM found under the VM's id
    bool found;
    std::optional<std::int64_t> made_at;  // when the VM manager made it
    std::optional<DriverError> lookup_error, removal_error;
    bool removed;
    std::string error;  // "" when the deletion completes; @ is the sid
  };
  const DriverError busy = DriverError::with_message("IO error: Device or resource busy");
  const DriverError timed_out = DriverError::with_message("kavrik inspect timed out");
  const Case cases[] = {
      {"no VM", std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, false, ""},
      {"its own VM", std::string(kNodeVmMark), true, std::nullopt, std::nullopt, std::nullopt, true, ""},
      {"its own VM, removal fails", std::string(kNodeVmMark), true, std::nullopt, std::nullopt, busy, true,
       "Internal error: VM @ was not deleted: hypervisor VM made-@ could not be removed: " + busy.text()},
      {"the look-up cannot tell", std::nullopt, false, std::nullopt, timed_out, std::nullopt, false,
       "Internal error: VM @ was not deleted: the VM its deployment made cannot be looked up: " + timed_out.text()},
      {"another's VM of that name", std::string("operator"), true, 200, std::nullopt, std::nullopt, false, ""},
      {"unmarked, made after the record", std::nullopt, true, 100, std::nullopt, std::nullopt, false, ""},
      {"unmarked, made before the record", std::nullopt, true, 99, std::nullopt, std::nullopt, false, ""},
  };
  auto slices = register_node(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    driver_ = std::make_shared<testing::ScriptedDriver>();
    install(driver_);
    const std::string sid = store_vm(VmState::Error, std::nullopt);  // made at 100
    bind(slices[i], sid);
    if (c.found) {
      ExternalVm vm{"made-" + sid, "running", std::nullopt, sid, c.mark};
      vm.created_at = c.made_at;
      driver_->set_external(sid, vm);
    }
    if (c.lookup_error) driver_->fail("vm_status", *c.lookup_error);
    if (c.removal_error) driver_->fail("delete_vm", *c.removal_error);

    if (c.error.empty()) {
      EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
      EXPECT_FALSE(vm_exists(sid));
      EXPECT_EQ(stored_slice(slices[i]).status, SliceStatus::Free);
    } else {
      std::string error = c.error;
      for (auto at = error.find('@'); at != std::string::npos; at = error.find('@')) error.replace(at, 1, sid);
      EXPECT_EQ(call_error("computeservice.delete_vm", params(sid)), error);
      ASSERT_TRUE(vm_exists(sid));
      EXPECT_EQ(stored_vm(sid).logs.back().rfind("ERROR: Deletion failed: ", 0), 0u);
      EXPECT_EQ(stored_slice(slices[i]).vm_sid, sid);
    }
    EXPECT_EQ(driver_->calls_of("delete_vm").size(), c.removed ? 1u : 0u);
  }
}

TEST_F(DeleteTest, AWrongSecretTouchesNothing) {
  auto slices = register_node(1);
  const std::string sid = store_vm(VmState::Running, "hv");
  bind(slices[0], sid);
  EXPECT_EQ(call_error("computeservice.delete_vm", params(sid, "guess")),
            "Not found: VM not found or secret does not match");
  EXPECT_TRUE(vm_exists(sid));
  EXPECT_EQ(stored_slice(slices[0]).vm_sid, sid);
  EXPECT_TRUE(driver_->calls().empty());
  EXPECT_EQ(call_error("computeservice.delete_vm", json{{"secret", "x"}}), "Missing required parameter: sid");
}

TEST_F(DeleteTest, AVmWithoutSlicesIsDeletedToo) {
  const std::string sid = store_vm(VmState::Error, std::string("hv"));
  EXPECT_EQ(call_ok("computeservice.delete_vm", params(sid)), true);
  EXPECT_TRUE(logs_.contains("delete_vm: VM " + sid + " \u2014 releasing 0 slice(s)"));
  EXPECT_FALSE(vm_exists(sid));
}

// Deletions released together (a burst of callers, or the waits of many
// VMs' deletions ending at once) run only as many at once as the node has
// places for heavy steps, one per processor; the others wait, holding no
// thread, and all end. Their stops, which wait for the guests as long as
// those take, hold no place: every VM's stop goes on at once.
TEST_F(DeleteTest, ABurstOfDeletionsRunsOnlyAsManyAtOnceAsTheNodeHasPlacesFor) {
  const std::size_t places = arms::heavy_vm_steps().places();
  const std::size_t count = places + 3;
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < count; ++i) sids.push_back(store_vm(VmState::Running, "hv-" + std::to_string(i)));
  driver_->close_gate("stop_vm");
  driver_->close_gate("delete_vm");
  Replies replies;
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, 512, std::chrono::milliseconds(10'000)});
  for (const std::string& sid : sids) dispatch_deletion(runtime, replies, sid);
  // Whatever fails below, nothing is left waiting at a gate.
  const testing::GatesOpenedAtEnd open(*driver_, {{"stop_vm"}, {"delete_vm"}});

  EXPECT_TRUE(driver_->wait_for_calls("stop_vm", count)) << driver_->calls_of("stop_vm").size() << " stops";
  driver_->open_gate("stop_vm");
  ASSERT_TRUE(driver_->wait_for_calls("delete_vm", places));
  // A burst not held back would be in the driver long before this.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(driver_->calls_of("delete_vm").size(), places);

  driver_->open_gate("delete_vm");
  EXPECT_TRUE(driver_->wait_for_calls("delete_vm", count));
  ASSERT_TRUE(all_deleted(replies, count));
  for (const std::string& sid : sids) EXPECT_FALSE(vm_exists(sid)) << sid;
  EXPECT_EQ(arms::heavy_vm_steps().taken(), 0u);
}

// A deletion whose guest takes its time to stop gives back its thread with
// its place while it waits for it, and runs again once the guest is gone:
// the threads made beyond the pool's bound for handed places never
// outnumber the places, however many deletions wait for their guests.
TEST_F(DeleteTest, DeletionsWaitingForTheirGuestsHoldNoThreads) {
  vorn_common::WorkGate& gate = arms::heavy_vm_steps();
  constexpr std::size_t kPlaces = 2;
  constexpr std::size_t kPoolThreads = 2;
  constexpr std::size_t kDeletions = 10;
  std::vector<vorn_common::WorkGate::Place> others;
  for (std::size_t i = kPlaces; i < gate.places(); ++i) others.push_back(gate.take());
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < kDeletions; ++i) sids.push_back(store_vm(VmState::Running, "hv-" + std::to_string(i)));
  driver_->close_gate("stop_vm");
  const testing::GatesOpenedAtEnd open(*driver_, {{"stop_vm"}});
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, kPoolThreads, std::chrono::milliseconds(10'000)});
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most_threads{0};
  std::thread sampler([&] {
    while (sampling) {
      most_threads = std::max(most_threads.load(), runtime.blocking_thread_count());
      std::this_thread::yield();
    }
  });
  const EndLoop stop_sampling{sampling, sampler};
  Replies replies;
  for (const std::string& sid : sids) dispatch_deletion(runtime, replies, sid);
  // Every guest was told to stop, and none has yet.
  ASSERT_TRUE(driver_->wait_for_calls("stop_vm", kDeletions));
  driver_->open_gate("stop_vm");
  ASSERT_TRUE(all_deleted(replies, kDeletions));
  sampling = false;
  sampler.join();
  EXPECT_LE(most_threads.load(), kPoolThreads + kPlaces);
  for (const std::string& sid : sids) EXPECT_FALSE(vm_exists(sid)) << sid;
  others.clear();
  EXPECT_EQ(gate.taken(), 0u);
}

// Whoever waits for a place among the node's heavy steps gets one in the
// order it asked, whether it waits on a thread (a VM task) or without one (a
// deletion). One tenant keeps starting and stopping its 3 VMs, asking for
// each VM's next start or stop as soon as the last one is in the driver, so
// that each VM's task waits for a place again as soon as its last one ends;
// another tenant's deletion then runs within a few of their turns (those
// ahead of it in the queue), not only when their loop happens to leave a
// place free.
TEST_F(DeleteTest, ADeletionGetsItsTurnWhileAnotherTenantKeepsItsVmsBusy) {
  vorn_common::WorkGate& gate = arms::heavy_vm_steps();
  // One place left for all of them.
  std::vector<vorn_common::WorkGate::Place> others;
  for (std::size_t i = 1; i < gate.places(); ++i) others.push_back(gate.take());
  register_node(8);
  constexpr std::size_t kBusy = 3;
  std::vector<std::string> busy;
  for (std::size_t i = 0; i < kBusy; ++i) {
    const std::string hid = "busy-" + std::to_string(i);
    driver_->set_status(hid, "stopped");
    busy.push_back(store_vm(VmState::Stopped, hid));
  }
  driver_->set_status("doomed", "stopped");
  const std::string doomed = store_vm(VmState::Stopped, "doomed");
  driver_->delay("start_vm", std::chrono::milliseconds(50));
  driver_->delay("stop_vm", std::chrono::milliseconds(50));
  // The busy tenant's heavy steps among the driver's calls [from, to), of
  // VM `hid` or of all.
  const auto turns = [](const std::vector<Call>& calls, std::size_t from, std::size_t to, const std::string& hid) {
    return static_cast<std::size_t>(std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(from),
                                                  calls.begin() + static_cast<std::ptrdiff_t>(to), [&](const Call& c) {
                                                    return (c.op == "start_vm" || c.op == "stop_vm") &&
                                                           (hid.empty() ? c.id.starts_with("busy-") : c.id == hid);
                                                  }));
  };
  const Call deletion{"delete_vm", "doomed"};
  std::atomic<bool> looping{true};
  std::thread tenant([&] {
    std::vector<std::size_t> asked_for(kBusy, 0);
    while (looping) {
      const auto calls = driver_->calls();
      for (std::size_t i = 0; i < kBusy; ++i) {
        // The VM's last start or stop is in the driver: the next is asked.
        if (turns(calls, 0, calls.size(), "busy-" + std::to_string(i)) < asked_for[i]) continue;
        const char* method = asked_for[i] % 2 == 0 ? "computeservice.start_vm" : "computeservice.stop_vm";
        if (call(method, params(busy[i]))) ++asked_for[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const EndLoop end_loop{looping, tenant};
  ASSERT_TRUE(eventually([&] {
    const auto calls = driver_->calls();
    return turns(calls, 0, calls.size(), "") >= 6 && gate.waiting() > 0;
  }));

  const std::size_t asked = driver_->calls().size();
  auto deleted = call_async("computeservice.delete_vm", params(doomed));
  // Patience for a deletion that waits without bound: this many turns.
  constexpr std::size_t kPatience = 100;
  EXPECT_TRUE(eventually([&] {
    const auto calls = driver_->calls();
    return std::find(calls.begin(), calls.end(), deletion) != calls.end() ||
           turns(calls, asked, calls.size(), "") > kPatience;
  }));
  looping = false;
  tenant.join();
  others.clear();
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(deleted.get(), ServiceOutcome("true"));
  const auto calls = driver_->calls();
  const auto at = std::find(calls.begin(), calls.end(), deletion);
  ASSERT_NE(at, calls.end());
  // Ahead of it: the turns that held or waited for the place when it asked
  // for one, and a few that were asked while its request reached the queue.
  EXPECT_LE(turns(calls, asked, static_cast<std::size_t>(at - calls.begin()), ""), 8u);
}

// A place handed to a deletion that waits for one without a thread starts
// its run at once, even while every thread the blocking pool may have is
// taken by VM tasks that wait for places themselves (behind the deletions):
// the places come back, and nothing waits forever.
TEST_F(DeleteTest, ADeletionHandedAPlaceRunsWhileThePoolIsFullOfTasksWaitingForPlaces) {
  vorn_common::WorkGate& gate = arms::heavy_vm_steps();
  const std::size_t places = gate.places();
  std::vector<vorn_common::WorkGate::Place> held;
  for (std::size_t i = 0; i < places; ++i) held.push_back(gate.take());
  constexpr std::size_t kPoolThreads = 2;
  vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, kPoolThreads, std::chrono::milliseconds(10'000)});
  Replies replies;
  std::vector<std::string> sids;
  for (std::size_t i = 0; i < places; ++i) {
    const std::string hid = "doomed-" + std::to_string(i);
    driver_->set_status(hid, "stopped");
    sids.push_back(store_vm(VmState::Stopped, hid));
    dispatch_deletion(runtime, replies, sids.back());
  }
  ASSERT_TRUE(eventually([&] { return gate.waiting() == places; }));
  std::atomic<std::size_t> tasks_ran{0};
  for (std::size_t i = 0; i < kPoolThreads; ++i) {
    (void)runtime.spawn_blocking([&, i] {
      (void)spawn_vm_task("task-" + std::to_string(i), "start", [&] {
        vorn_common::HeldPlace heavy(gate);
        ++tasks_ran;
      });
    });
  }
  ASSERT_TRUE(eventually([&] { return gate.waiting() == places + kPoolThreads; }));
  EXPECT_EQ(runtime.blocking_thread_count(), kPoolThreads);

  held.clear();
  ASSERT_TRUE(all_deleted(replies, places));
  EXPECT_TRUE(wait_background_tasks_for(std::chrono::seconds(30)));
  EXPECT_EQ(tasks_ran.load(), kPoolThreads);
  for (const std::string& sid : sids) EXPECT_FALSE(vm_exists(sid)) << sid;
  EXPECT_EQ(gate.taken(), 0u);
}

// A deletion that waits for its turn for a place goes with its runtime when
// the daemon stops (unanswered, as requests that wait do): the place that
// comes back later goes on to whoever waits next, and nothing of the
// stopped runtime is touched.
TEST_F(DeleteTest, ADeletionWaitingForAPlaceGoesWithItsRuntime) {
  vorn_common::WorkGate& gate = arms::heavy_vm_steps();
  std::vector<vorn_common::WorkGate::Place> held;
  for (std::size_t i = 0; i < gate.places(); ++i) held.push_back(gate.take());
  driver_->set_status("doomed", "stopped");
  const std::string sid = store_vm(VmState::Stopped, "doomed");
  std::atomic<bool> answered{false};
  {
    vorn_common::Runtime runtime(vorn_common::RuntimeOptions{1, 4, std::chrono::milliseconds(10'000)});
    (void)runtime.spawn_blocking([&] {
      dispatch_compute_method_async(*store_, RpcRequest{"computeservice.delete_vm", "", params(sid)},
                                    [&](wexo::RpcResponse) { answered = true; });
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  }
  std::optional<vorn_common::WorkGate::Place> after;
  std::thread next([&] { after.emplace(gate.take()); });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  held.clear();
  next.join();
  EXPECT_TRUE(after);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(driver_->calls_of("delete_vm").empty());
  EXPECT_TRUE(vm_exists(sid));
  after.reset();
  EXPECT_EQ(gate.taken(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
