// End-to-end tests of the compute-service methods over the daemon's socket:
// registration and slices, the VM secret rule, and SSH key stores with
// secret migration, as a client sees them (results and JSON-RPC errors).
#include "daemon_e2e.hpp"

#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace e2e = vorn_compute_server::testing;
namespace cloud = vorn_compute_server::cloud;
using nlohmann::json;

namespace {

class ServiceE2e : public e2e::DaemonTest {
 protected:
  void SetUp() override {
    e2e::DaemonOptions options;
    // One slice per GB of the host's memory, so the count is predictable.
    options.env["VORN_COMPUTE_SLICE_SIZE_GB"] = "1";
    // With nothing held back and slices of 1 GB, the slice count must equal the total memory,
    // which the registration test relies on.
    options.env["VORN_COMPUTE_RESERVED_MEMORY_GB"] = "0";
    start(std::move(options));
  }
  // Encodes a running VM as text, stores it through vm.set and returns the sid from the reply. A
  // reply that is not a string records a failure and yields "", so the calling test runs on.
  std::string vm_set(std::optional<std::string> secret) {
    cloud::Vm vm;
    vm.name = "web";
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    vm.secret = std::move(secret);
    auto text = cloud::encode_vm_pelto(vm);
    EXPECT_TRUE(text);
    json sid = result("vm.set", json{{"obj", *text}});
    EXPECT_TRUE(sid.is_string()) << sid.dump();
    return sid.is_string() ? sid.get<std::string>() : std::string();
  }
};

TEST_F(ServiceE2e, RegistrationSlicesAndParameterErrors) {
  json node = result("computeservice.node_register");
  ASSERT_TRUE(node.is_object()) << node.dump();
  EXPECT_EQ(node["slice_count"], node["total_memory_gb"]);
  EXPECT_EQ(node["reserved_memory_gb"], 0);
  // Reading the status and registering again must both return the first object unchanged.
  EXPECT_EQ(result("computeservice.node_status"), node);
  EXPECT_EQ(result("computeservice.node_register"), node);

  json slices = result("computeservice.list_slices");
  ASSERT_EQ(slices.size(), node["slice_count"].get<std::size_t>());
  // With a slice_count of 0 the size check still passes, and there would be no slices[0] to look
  // up.
  if (!slices.empty()) {
    EXPECT_EQ(result("computeservice.get_slice", json{{"sid", slices[0]["sid"]}}), slices[0]);
  }
  // A sid of the wrong JSON type is reported as missing, while a string that is no sid gets
  // further and is quoted in the error.
  EXPECT_EQ(error("computeservice.get_slice", json::parse(R"({"sid": 1.5})")),
            "Redis operation error: Missing required parameter: sid");
  EXPECT_EQ(error("computeservice.get_slice", json{{"sid", "zz"}}),
            "Redis operation error: Not found: invalid sid format: zz");
}

TEST_F(ServiceE2e, VmsAreGuardedByTheirSecret) {
  std::string mine = vm_set("s");
  std::string open = vm_set(std::nullopt);
  vm_set("t");
  EXPECT_EQ(result("computeservice.get_vm", json{{"sid", mine}, {"secret", "s"}})["secret"], "s");
  // One message covers both an unknown VM and a wrong secret, so the client cannot tell which it
  // met.
  EXPECT_EQ(error("computeservice.get_vm", json{{"sid", mine}, {"secret", "x"}}),
            "Redis operation error: Not found: VM not found or secret does not match");
  std::set<std::string> listed;
  for (const auto& vm : result("computeservice.list_vms", json{{"secret", "s"}})) listed.insert(vm["sid"]);
  // The list for "s" holds its own VM and the one without a secret; the VM stored with "t" must
  // stay out.
  EXPECT_EQ(listed, (std::set<std::string>{mine, open}));
}

TEST_F(ServiceE2e, KeyStoresFollowTheirSecret) {
  std::string sid = vm_set("old");
  // A secret without stored keys gives the text "[]", a JSON string and not an array.
  EXPECT_EQ(result("computeservice.get_ssh_keys", json{{"secret", "old"}}), "[]");
  // Keys go in as label and value pairs and come back as objects with "enabled" false.
  json stored =
      result("computeservice.set_ssh_keys", json{{"secret", "old"}, {"keys", R"([["laptop","ssh-ed25519 K"]])"}});
  EXPECT_EQ(stored, R"([{"label":"laptop","value":"ssh-ed25519 K","enabled":false}])");
  // The count is 1 although both a VM and a key store used "old"; the next two checks show that
  // both moved to "new".
  EXPECT_EQ(result("computeservice.migrate_secret", json{{"old_secret", "old"}, {"new_secret", "new"}}),
            json::parse(R"({"migrated_count":1,"failed_count":0})"));
  EXPECT_EQ(result("computeservice.get_ssh_keys", json{{"secret", "new"}}), stored);
  EXPECT_EQ(result("computeservice.get_vm", json{{"sid", sid}, {"secret", "new"}})["secret"], "new");
  EXPECT_EQ(error("computeservice.set_ssh_keys", json{{"secret", ""}, {"keys", "[]"}}),
            "Redis operation error: Invalid input: Secret is required to store SSH keys");
}

}  // namespace
