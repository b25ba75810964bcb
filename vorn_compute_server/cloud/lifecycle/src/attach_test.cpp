#include "lifecycle_fixture.hpp"
#include "vorn_compute_server/cloud/lifecycle/attach.hpp"

#include <vorn_compute_server/cloud/service/vm_access.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;

class AttachTest : public testing::LifecycleFixture {
 protected:
  json attach(const std::string& sid, const std::string& hid, const std::string& secret = "s3cret") {
    auto answer =
        call("computeservice.attach_hypervisor", {{"vm_sid", sid}, {"hypervisor_id", hid}, {"secret", secret}});
    return answer ? json::parse(*answer) : json(answer.error());
  }
  json by_sid(const std::string& sid, const std::string& secret = "s3cret") {
    return {{"sid", sid}, {"secret", secret}};
  }
  // Changes the stored record as an operator's object operation would.
  bool write_vm_record(const std::string& sid, const std::function<void(Vm&)>& change) {
    Vm vm = stored_vm(sid);
    change(vm);
    return static_cast<bool>(wexo::db_set_vm(*store_, vm));
  }
};

// Tenant A, with its own secret, names on its own record what it likes; only
// its own VM is ever taken. After each attempt A stops, runs a command in and
// deletes its record: tenant B's VM runs on, its record true, and no driver
// call of A's ever names B's VM.
TEST_F(AttachTest, ARecordNamesOnlyItsOwnVm) {
  enum class Target { Own, Creating, Deleting };
  struct Case {
    const char* label;
    Target target;
    std::string (*hid)(const std::string& own, const std::string& other_sid, const std::string& other_hid);
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"the other VM's sid", Target::Own, [](auto&, auto& sid, auto&) { return sid; },
       "Invalid input: hypervisor VM {} is not this VM's own"},
      {"the other VM's hypervisor id", Target::Own, [](auto&, auto&, auto& hid) { return hid; },
       "Invalid input: hypervisor VM {} is not this VM's own"},
      {"a prefix of the other VM's id", Target::Own, [](auto&, auto&, auto& hid) { return hid.substr(0, 5); },
       "Invalid input: hypervisor VM {} is not this VM's own"},
      {"a VM nobody made", Target::Own, [](auto&, auto&, auto&) { return std::string("a1b2c3d4e5f6"); },
       "Invalid input: hypervisor VM {} is not this VM's own"},
      {"an empty id", Target::Own, [](auto&, auto&, auto&) { return std::string(); },
       "Invalid input: hypervisor_id is required"},
      {"during the creation", Target::Creating, [](auto&, auto&, auto& hid) { return hid; },
       "Invalid input: VM is being created"},
      {"on a record marked deleted", Target::Deleting, [](auto&, auto&, auto& hid) { return hid; },
       "Invalid input: VM is being deleted"},
      {"its own VM's id", Target::Own, [](auto& own, auto&, auto&) { return own; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    register_node(2);
    json other_params = deploy_params("tenant-b");
    other_params["secret"] = "b-secret";
    const std::string other = call_ok("computeservice.deploy_vm", other_params)["sid"];
    wait_background_tasks();
    const std::string other_hid = "hv-" + other;
    ASSERT_EQ(stored_vm(other).hypervisor_id, other_hid);
    const std::size_t its_own_calls = driver_->calls().size();

    if (c.target == Target::Creating) driver_->close_gate("create_vm");
    const std::string sid = call_ok("computeservice.deploy_vm", deploy_params("tenant-a"))["sid"];
    if (c.target == Target::Creating) {
      ASSERT_TRUE(driver_->wait_for_calls("create_vm", 2));
    } else {
      wait_background_tasks();
    }
    if (c.target == Target::Deleting) {
      // A removal that fails keeps the record, marked.
      driver_->fail("delete_vm", "IO error: Device or resource busy");
      (void)call("computeservice.delete_vm", by_sid(sid));
      driver_->succeed("delete_vm");
      ASSERT_EQ(stored_vm(sid).state, VmState::Deleted);
    }
    const Vm before = stored_vm(sid);
    const std::string own = "hv-" + sid;
    const std::string hid = c.hid(own, other, other_hid);

    const json answer = attach(sid, hid);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.is_object()) << answer;
      EXPECT_EQ(answer["hypervisor_id"], own);
      EXPECT_EQ(stored_vm(sid).hypervisor_id, own);
    } else {
      EXPECT_EQ(answer, fmt::format(fmt::runtime(c.error), hid));
      Vm after = stored_vm(sid);
      EXPECT_EQ(after, before);
    }

    (void)call("computeservice.stop_vm", by_sid(sid));
    (void)call("computeservice.vm_exec",
               {{"sid", sid}, {"command", "true"}, {"args", json::array()}, {"secret", "s3cret"}});
    driver_->open_gate("create_vm");
    (void)call("computeservice.delete_vm", by_sid(sid));
    wait_background_tasks();

    // Only the attachment's look-up may name it.
    const auto calls = driver_->calls();
    for (std::size_t i = its_own_calls; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (call.op == "create_vm" || call.op == "vm_by_id" || call.id.empty()) continue;
      EXPECT_FALSE(other_hid.rfind(call.id, 0) == 0 || call.id == other) << call.op << " " << call.id;
    }
    const Vm kept = stored_vm(other);
    EXPECT_EQ(kept.state, VmState::Running);
    EXPECT_EQ(kept.hypervisor_id, other_hid);
    EXPECT_EQ(driver_->vm_status(other_hid).value_or("gone"), "running");
    EXPECT_FALSE(vm_exists(sid));
  }
}

// Getting its own id back changes nothing else of the record; a secret that
// does not open the record changes nothing at all.
TEST_F(AttachTest, AttachingItsOwnVmChangesOnlyTheIdAndTheTime) {
  register_node(1);
  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  wait_background_tasks();
  ASSERT_TRUE(write_vm_record(sid, [](Vm& vm) { vm.hypervisor_id.reset(); }));
  const Vm before = stored_vm(sid);
  EXPECT_EQ(attach(sid, "hv-" + sid, "x"), "Not found: VM not found or secret does not match");
  EXPECT_EQ(stored_vm(sid), before);

  const json answer = attach(sid, "hv-" + sid);
  EXPECT_EQ(answer["hypervisor_id"], "hv-" + sid);
  EXPECT_EQ(answer["secret"], "s3cret");
  const Vm after = stored_vm(sid);
  Vm expected = before;
  expected.hypervisor_id = "hv-" + sid;
  expected.updated_at = after.updated_at;
  EXPECT_EQ(after, expected);
  EXPECT_GE(after.updated_at, now_secs() - 5);
}

// A creation has ended once its record names the VM it made: the record may
// be re-attached to its own VM at once, while the deployment still sets its
// guest up (here held in its first guest command until the test lets it go).
TEST_F(AttachTest, ARecordIsReattachedToItsOwnVmAsSoonAsItsCreationEnded) {
  register_node(1);
  const std::filesystem::path hold = dir_ / "hold-guest";
  const std::filesystem::path tool = dir_ / "held-kavrik";
  std::ofstream(tool) << "#!/bin/sh\nwhile [ -e '" << hold.string() << "' ]; do sleep 0.01; done\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::ofstream(hold) << "";
  // Let go however the test ends, so that the deployment ends too.
  struct Release {
    std::filesystem::path file;
    ~Release() {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  } release{hold};
  handler_->guest.kavrik_program = tool.string();

  const std::string sid = call_ok("computeservice.deploy_vm", deploy_params())["sid"];
  const std::string hid = "hv-" + sid;
  ASSERT_TRUE(eventually([&] { return stored_vm(sid).hypervisor_id == hid; }));
  const json answer = attach(sid, hid);
  // Still setting its guest up: the deployment has not ended.
  EXPECT_NE(stored_vm(sid).logs.back(), "VM created: " + hid);
  std::filesystem::remove(hold);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["hypervisor_id"], hid);
  EXPECT_EQ(answer["state"], "running");

  wait_background_tasks();
  EXPECT_EQ(stored_vm(sid).logs.back(), "VM created: " + hid);
  EXPECT_EQ(stored_vm(sid).state, VmState::Running);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
