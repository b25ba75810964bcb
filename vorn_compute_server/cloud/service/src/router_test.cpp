// The compute-service methods as the object server reaches them: through the
// compute method router, next to the object operations of the records.
#include "service_fixture.hpp"

#include <vorn_compute_server/cloud/pelto_codec.hpp>
#include <vorn_compute_server/cloud/rpc/router.hpp>

#include <set>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

// Sends requests through dispatch_compute_method on the fixture's store. route returns the whole
// reply, while ok and error also check which way it went and unpack it. Unlike the fixture's call
// helpers, these send a request id, so ok can check that it is echoed.
class Router : public ServiceFixture {
 protected:
  wexo::RpcResponse route(const std::string& method, json params = json::object()) {
    return dispatch_compute_method(*store_, RpcRequest{method, "7", std::move(params)});
  }
  json ok(const std::string& method, json params = json::object()) {
    auto r = route(method, std::move(params));
    EXPECT_TRUE(r.success) << method << ": " << r.error.value_or("");
    EXPECT_EQ(r.id, "7");
    // The result is JSON text. A method that answers with a JSON string therefore yields a json
    // string here, not the list written inside it.
    return r.success ? json::parse(r.result) : json();
  }
  std::string error(const std::string& method, json params = json::object()) {
    auto r = route(method, std::move(params));
    EXPECT_FALSE(r.success) << method << " succeeded with " << r.result;
    EXPECT_EQ(r.result, "");
    return r.error.value_or("(no message)");
  }
  // Stores a VM the way a client does: `vm.set` with its PELTO text.
  std::string vm_set(std::optional<std::string> secret) {
    Vm vm;
    vm.name = "web";
    vm.state = VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    vm.secret = std::move(secret);
    auto text = encode_vm_pelto(vm);
    EXPECT_TRUE(text);
    auto r = route("vm.set", json{{"obj", *text}});
    EXPECT_TRUE(r.success) << r.error.value_or("");
    // The raw result is returned unparsed, because callers use it directly as the VM's sid.
    return r.result;
  }
};

TEST_F(Router, RegistrationAndSlicesFollowTheSettings) {
  set_meminfo_kb(16357860);  // 15 GB
  // 16357860 kB is about 15.6 GB and counts as 15; taking off the reserve of 1 leaves 14, and 14 /
  // 4 gives the 3 slices expected below.
  install_handler(4, 1);
  json node = ok("computeservice.node_register");
  EXPECT_EQ(node["slice_count"], 3);
  EXPECT_EQ(ok("computeservice.node_status"), node);
  json slices = ok("computeservice.list_slices");
  ASSERT_EQ(slices.size(), 3u);
  for (const auto& s : slices) {
    // The fixture's df reports 100G; split over three slices that is 33 each, rounded down.
    EXPECT_EQ(s["disk_gb"], 33);
    EXPECT_EQ(ok("computeservice.get_slice", json{{"sid", s["sid"]}}), s);
  }
  // A sid of the wrong JSON type is reported as missing, while a string that is no sid gets as far
  // as the sid parser and fails there.
  EXPECT_EQ(error("computeservice.get_slice", json::parse(R"({"sid": 1.5})")), "Missing required parameter: sid");
  EXPECT_EQ(error("computeservice.get_slice", json{{"sid", "zz"}}), "Not found: invalid sid format: zz");
  // The records are the object operations' too.
  EXPECT_EQ(route("slice.list").result.size(), 3 * 4 + 2u);
}

TEST_F(Router, SlicesOfAnotherSliceSize) {
  // 33 GB less the reserve of 1 is 32, and 32 / 8 gives 4 slices.
  set_meminfo_kb(33 * 1048576ull);
  install_handler(8, 1);
  EXPECT_EQ(ok("computeservice.node_register")["slice_count"], 4);
  EXPECT_EQ(ok("computeservice.list_slices").size(), 4u);
}

TEST_F(Router, AVmStoredWithVmSetIsGuardedByItsSecret) {
  install_handler();
  std::string sid = vm_set("s");
  json vm = ok("computeservice.get_vm", json{{"sid", sid}, {"secret", "s"}});
  EXPECT_EQ(vm["secret"], "s");
  EXPECT_EQ(vm["name"], "web");
  // One message names both causes, so the caller cannot tell a wrong secret from an absent VM.
  EXPECT_EQ(error("computeservice.get_vm", json{{"sid", sid}, {"secret", "x"}}),
            "Not found: VM not found or secret does not match");
  // The object operation never hands the secret out.
  EXPECT_EQ(route("vm.get", json{{"sid", sid}}).result.find("secret"), std::string::npos);
}

TEST_F(Router, ListVmsShowsTheCallersAndOpenVms) {
  install_handler();
  std::string mine = vm_set("s");
  std::string open = vm_set(std::nullopt);
  // The sid is dropped because this VM must not turn up in the list: its secret is neither the
  // caller's nor absent.
  vm_set("t");
  json list = ok("computeservice.list_vms", json{{"secret", "s"}});
  // A set, so that the check does not depend on the order in which the VMs are listed.
  std::set<std::string> sids;
  for (const auto& vm : list) sids.insert(vm["sid"]);
  EXPECT_EQ(sids, (std::set<std::string>{mine, open}));
}

TEST_F(Router, KeysAndSecretMigrationRoundTrip) {
  install_handler();
  std::string sid = vm_set("old");
  // `keys` is itself a string holding JSON text, not a JSON array.
  auto set = route("computeservice.set_ssh_keys",
                   json{{"secret", "old"}, {"keys", R"([{"label":"a","value":"ssh-ed25519 K"}])"}});
  ASSERT_TRUE(set.success) << set.error.value_or("");
  // The reply is a JSON string that holds the list, hence the escaped quotes. ok() removes that
  // one layer, which is why the later checks compare with plain list text.
  EXPECT_EQ(set.result, R"("[{\"label\":\"a\",\"value\":\"ssh-ed25519 K\",\"enabled\":false}]")");
  EXPECT_EQ(ok("computeservice.get_ssh_keys", json{{"secret", "old"}}),
            R"([{"label":"a","value":"ssh-ed25519 K","enabled":false}])");
  EXPECT_EQ(ok("computeservice.migrate_secret", json{{"old_secret", "old"}, {"new_secret", "new"}}),
            json::parse(R"({"migrated_count":1,"failed_count":0})"));
  EXPECT_EQ(ok("computeservice.get_ssh_keys", json{{"secret", "new"}}),
            R"([{"label":"a","value":"ssh-ed25519 K","enabled":false}])");
  // The key store now carries the new secret's hash, so a lookup by the old one finds nothing and
  // gives an empty list.
  EXPECT_EQ(ok("computeservice.get_ssh_keys", json{{"secret", "old"}}), "[]");
  EXPECT_EQ(ok("computeservice.get_vm", json{{"sid", sid}, {"secret", "new"}})["secret"], "new");
}

TEST_F(Router, NoHandlerAndUnknownNames) {
  EXPECT_EQ(error("computeservice.node_status"), "Handler not initialized. Call init_handlers() first.");
  // No handler is installed here either, yet the missing sid is what gets reported: parameters are
  // checked before the handler is looked up.
  EXPECT_EQ(error("computeservice.get_vm", json{{"secret", ""}}), "Missing required parameter: sid");
  for (const char* name : {"computeservice.Node_status", "computeservice.Deploy_vm", "vm.find"}) {
    // rfind from position 0 is a starts-with check, which leaves the list of available names open.
    EXPECT_EQ(error(name).rfind(std::string("Unknown method: ") + name + ". Available: ", 0), 0u) << name;
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
