/*
 * Checks who may read a VM through the service calls and how its record behaves under concurrent
 * use. The access tests store VMs with a given, an empty or no secret and compare what different
 * callers get back. They also check that no caller context stays set on the thread after a call.
 * The last two tests use threads on the record lock: changes to one VM must not get lost, and
 * different VMs must not wait for each other.
 */
#include "vorn_compute_server/cloud/service/vm_access.hpp"
#include "vorn_compute_server/cloud/service/vm_log.hpp"
#include "service_fixture.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class VmAccess : public ServiceFixture {};

TEST_F(VmAccess, GetVmOpensOnlyWithTheStoredSecret) {
  install_handler();
  std::string sid = store_vm("s");
  json vm = call_ok("computeservice.get_vm", json{{"sid", sid}, {"secret", "s"}});
  EXPECT_EQ(vm["sid"], sid);
  EXPECT_EQ(vm["secret"], "s");
  // Near misses of "s": the comparison is exact, so other case, a trailing blank or a repeated
  // letter fail like the empty secret. All get the same message.
  for (const char* wrong : {"x", "", "S", "s ", "ss"}) {
    EXPECT_EQ(call_error("computeservice.get_vm", json{{"sid", sid}, {"secret", wrong}}),
              "Not found: VM not found or secret does not match")
        << wrong;
  }
  EXPECT_EQ(stored_vm(sid).secret, "s");
  // The calls run on this thread, so a context left behind, even after a refusal, would show here.
  EXPECT_EQ(wexo::current_caller_context(), "");
}

TEST_F(VmAccess, OpenVmsOpenForEverySecret) {
  install_handler();
  std::string absent = store_vm(std::nullopt);
  std::string empty = store_vm("");
  for (const char* secret : {"", "x"}) {
    // An absent secret is left out of the JSON, while an empty one is written as "". Both kinds of
    // VM open for whatever secret is sent.
    EXPECT_FALSE(call_ok("computeservice.get_vm", json{{"sid", absent}, {"secret", secret}}).contains("secret"));
    EXPECT_EQ(call_ok("computeservice.get_vm", json{{"sid", empty}, {"secret", secret}})["secret"], "");
  }
}

// Unlike a wrong secret, a failed read passes on the text of the store, so an unknown sid and a
// malformed one can be told apart.
TEST_F(VmAccess, StoreErrorsAreNotFoundWithTheirText) {
  install_handler();
  EXPECT_EQ(call_error("computeservice.get_vm", json{{"sid", "zzzz"}, {"secret", "s"}}),
            "Not found: object not found: zzzz");
  EXPECT_EQ(call_error("computeservice.get_vm", json{{"sid", "ABCD"}, {"secret", ""}}),
            "Not found: invalid sid format: ABCD");
  EXPECT_EQ(wexo::current_caller_context(), "");
}

TEST_F(VmAccess, ListVmsShowsTheCallersAndTheOpenVms) {
  install_handler();
  std::string absent = store_vm(std::nullopt);
  std::string empty = store_vm("");
  std::string mine = store_vm("s");
  std::string theirs = store_vm("t");
  // The two open VMs show up for each caller; a secret adds only the VMs that carry it, and "x"
  // adds none.
  struct Case {
    const char* secret;
    std::set<std::string> expected;
  } cases[] = {
      {"s", {absent, empty, mine}},
      {"t", {absent, empty, theirs}},
      {"", {absent, empty}},
      {"x", {absent, empty}},
  };
  for (const auto& c : cases) {
    json list = call_ok("computeservice.list_vms", json{{"secret", c.secret}});
    std::set<std::string> got;
    for (const auto& vm : list) {
      got.insert(vm["sid"]);
      if (vm["sid"] == mine) {
        EXPECT_EQ(vm["secret"], "s");
      }
      if (vm["sid"] == theirs) {
        EXPECT_EQ(vm["secret"], "t");
      }
    }
    EXPECT_EQ(got, c.expected) << c.secret;
    // The set hides repeats, so the size of the list is compared too: a VM listed twice fails
    // here.
    EXPECT_EQ(list.size(), c.expected.size());
  }
  EXPECT_EQ(wexo::current_caller_context(), "");
}

TEST_F(VmAccess, ListVmsOnAnEmptyStoreIsAnEmptyArray) {
  install_handler();
  EXPECT_EQ(*call("computeservice.list_vms", json{{"secret", "s"}}), "[]");
}

// Lost updates: without the record lock a log line written by one thread
// could save a copy read before another thread's state change.
TEST_F(VmAccess, ConcurrentChangesOfOneVmAreNotLost) {
  install_handler();
  std::string sid = store_vm("s", VmState::Provisioning);
  // 4 * 40 = 160 lines stay below the cap of 500, so a smaller count at the end means lost writes
  // and not trimmed lines.
  constexpr int kWriters = 4, kLines = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) vm_log(*store_, sid, fmt::format("w{} {}", w, i));
    });
  }
  // Changes another field of the same record, so a log write that saved a stale copy would drop a
  // key, and the reverse would drop a line.
  threads.emplace_back([&] {
    for (int i = 0; i < kLines; ++i) {
      auto r = update_vm_record(*store_, sid, [&](Vm& vm) { vm.ssh_keys.push_back(std::to_string(i)); });
      EXPECT_TRUE(r);
    }
  });
  for (auto& t : threads) t.join();
  Vm vm = stored_vm(sid);
  EXPECT_EQ(vm.logs.size(), static_cast<std::size_t>(kWriters * kLines));
  EXPECT_EQ(vm.ssh_keys.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(vm.secret, "s");
}

TEST_F(VmAccess, RecordLocksOfDifferentVmsAreIndependent) {
  // Declared outside the block because the destructor of a future from std::async waits for its
  // task. Inside, it would run before the lock of "aaaa" is released, and a blocked taker would
  // hang the test.
  std::future<void> other;
  {
    auto a = lock_vm_record("aaaa");
    other = std::async(std::launch::async, [] { auto b = lock_vm_record("bbbb"); });
    // The limit turns a shared lock into a failed check instead of an endless wait.
    EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "taking the lock of VM bbbb waited for the held lock of VM aaaa";
  }
  other.get();  // "aaaa" is released here, so even a wrongly waiting taker ends
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
