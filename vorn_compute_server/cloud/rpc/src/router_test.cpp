/*
 * Checks the router from the outside, by sending requests through `dispatch_compute_method` to a
 * fresh store and comparing whole replies. The cases cover unknown names, agreement between the
 * method table and the parsed schema, the rule that listed names are served, a create-and-store
 * round trip, and badly typed parameters. No test sets up a service handler, so service methods
 * are only checked for being recognised.
 */
#include "vorn_compute_server/cloud/rpc/router.hpp"

#include "test_store.hpp"

#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <dravin/parser.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using Router = testing::TempStore;

// Spelled out in full: clients match on this text.
constexpr std::string_view kAvailable =
    "computenode.{new,get,set,delete,list,find,exists}, slice.{new,get,set,delete,list,find,exists}, "
    "sshkeystore.{new,get,set,delete,list,find,exists}, vm.{new,get,set,delete,list,find,exists}, "
    "computeservice.node_register, computeservice.node_status, computeservice.list_slices, "
    "computeservice.get_slice, computeservice.deploy_vm, computeservice.start_vm, computeservice.stop_vm, "
    "computeservice.restart_vm, computeservice.delete_vm, computeservice.list_vms, computeservice.get_vm, "
    "computeservice.attach_hypervisor, computeservice.vm_logs, computeservice.vm_exec, "
    "computeservice.inject_ssh_keys, computeservice.node_stats, computeservice.vm_stats, "
    "computeservice.get_deployment_logs, computeservice.list_deployments, computeservice.migrate_secret, "
    "computeservice.get_ssh_keys, computeservice.set_ssh_keys, computeservice.list_images, "
    "computeservice.list_jobs, computeservice.job_logs";

// Covers listed names without an arm, wrong letter case, stray spaces, missing halves, and extra
// prefixes or suffixes. All of them must fail alike, since lookup is by exact name with no
// trimming or folding.
TEST_F(Router, UnknownNamesGetTheFullAvailableList) {
  const char* names[] = {
      "vm.find",
      "slice.find",
      "computenode.find",
      "sshkeystore.find",
      "VM.get",
      "vm.GET",
      "Vm.New",
      "SLICE.list",
      "vm.get ",
      " vm.get",
      "vm",
      "vm.",
      ".get",
      "",
      "cloud.vm.get",
      "vm.get.x",
      "vms.get",
      "computeservice.NODE_STATUS",
      "ComputeService.node_status",
      "computeservice.bogus",
  };
  for (const char* name : names) {
    // The id "7" must come back even on failure, so that the client can match the error to its
    // request.
    const auto reply = dispatch_compute_method(*store_, RpcRequest{name, "7", nlohmann::json::object()});
    EXPECT_FALSE(reply.success) << name;
    EXPECT_EQ(reply.id, "7");
    EXPECT_EQ(reply.result, "");
    EXPECT_EQ(reply.error, "Unknown method: " + std::string(name) + ". Available: " + std::string(kAvailable));
  }
  // Compares the generated text with the spelled-out one directly, so a change to the table's
  // order or names fails here until the constant above is changed too.
  EXPECT_EQ(available_methods_text(), kAvailable);
}

// The compute-service names of the method table are the compute schema's
// service methods, in its order: a method added to one and not the other
// shows up here.
TEST(RouterTable, ComputeServiceNamesAreTheSchemaServiceMethods) {
  auto schema = dravin::parse_schema_text(compute_schema_text());
  ASSERT_TRUE(schema) << dravin::schema_error_display(schema.error());
  // There must be exactly one service, or the methods of a second one would go unnoticed by the
  // comparison below.
  ASSERT_EQ(schema->services.size(), 1u);
  std::vector<std::string> from_schema;
  for (const auto& method : schema->services.at("ComputeService").methods) {
    from_schema.push_back("computeservice." + method.name);
  }
  std::vector<std::string> from_table;
  for (std::string_view name : listed_compute_methods()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It drops the record methods, which are not part of the schema's service.
    if (name.rfind("computeservice.", 0) == 0) from_table.emplace_back(name);
  }
  // Vectors compare element by element, so the same methods in another order fail as well.
  EXPECT_EQ(from_table, from_schema);
}

// Every listed name but "<type>.find" has an arm: none answers "Unknown method".
TEST_F(Router, EveryListedNameButFindIsServed) {
  const auto listed = listed_compute_methods();
  // Four record types with seven operations each make 28, and the service adds 25 methods. A new
  // method changes one of the two terms.
  EXPECT_EQ(listed.size(), 28u + 25u);
  for (std::string_view name : listed) {
    // The number 42 is no parameter object, so methods that need parameters fail early, and any
    // error other than "Unknown method" still proves that the name has an arm.
    const auto reply = dispatch_compute_method(*store_, RpcRequest{std::string(name), "", nlohmann::json(42)});
    const bool unknown = reply.error && reply.error->rfind("Unknown method: ", 0) == 0;
    // The part from the first dot on is compared, so "vm.find" must be unknown and "vm.get" must
    // not.
    EXPECT_EQ(unknown, name.substr(name.find('.')) == ".find") << name;
  }
}

TEST_F(Router, ObjectArmsAnswerWithTheRequestIdAndNeedNoHandler) {
  // The premise of the test: the service handler is empty, yet the record methods below still
  // succeed, because they use the stores directly.
  ASSERT_FALSE(store_->computeservice_handler.read());
  const auto made = dispatch_compute_method(*store_, RpcRequest{"vm.new", "id-1", nullptr});
  ASSERT_TRUE(made.success) << *made.error;
  EXPECT_EQ(made.id, "id-1");
  EXPECT_FALSE(made.error.has_value());
  EXPECT_EQ(made.result.rfind("O:\n", 0), 0u);
  EXPECT_NE(made.result.find("state = \"provisioning\"\n"), std::string::npos);
  // Sid "0000" marks a record that has not been stored; `vm.set` below replaces it with a real
  // one.
  EXPECT_NE(made.result.find("sid = \"0000\"\n"), std::string::npos);

  // vm.new stores nothing: the listing stays empty.
  const auto listed = dispatch_compute_method(*store_, RpcRequest{"vm.list", "id-2", "ignored"});
  ASSERT_TRUE(listed.success);
  EXPECT_EQ(listed.id, "id-2");
  EXPECT_EQ(listed.result, "");

  // Sends the text from `vm.new` back unchanged, marker line included, which shows that `vm.set`
  // accepts what `vm.new` produces.
  const auto stored =
      dispatch_compute_method(*store_, RpcRequest{"vm.set", "id-3", nlohmann::json{{"obj", made.result}}});
  ASSERT_TRUE(stored.success) << *stored.error;
  EXPECT_EQ(stored.result, "0001");
  EXPECT_EQ(dispatch_compute_method(*store_, RpcRequest{"vm.list", "", nullptr}).result, "0001");
}

// Each entry is wrong in one way: not an object, no member, a member of the wrong type, or a key
// in the wrong letter case. All must give the same message as an absent parameter.
TEST_F(Router, ParametersMustBeStringMembersOfAnObject) {
  const nlohmann::json bad_params[] = {
      nullptr,
      42,
      "0001",
      nlohmann::json::array({"0001"}),
      nlohmann::json::object(),
      {{"sid", 42}},
      {{"sid", nullptr}},
      {{"sid", {{"value", "0001"}}}},
      {{"SID", "0001"}},
  };
  for (const auto& params : bad_params) {
    for (const char* method : {"slice.get", "vm.delete", "computenode.exists", "sshkeystore.get"}) {
      const auto reply = dispatch_compute_method(*store_, RpcRequest{method, "", params});
      EXPECT_EQ(reply.error, "Missing required parameter: sid") << method << " " << params.dump();
    }
    nlohmann::json obj_params = params;
    // Moves the bad value from "sid" to "obj", so `vm.set` is tried with the same wrong types:
    // `{"sid": 42}` becomes `{"obj": 42}`. Other entries are sent as they are and simply lack
    // "obj".
    if (obj_params.is_object() && obj_params.contains("sid")) obj_params = {{"obj", obj_params["sid"]}};
    const auto reply = dispatch_compute_method(*store_, RpcRequest{"vm.set", "", obj_params});
    EXPECT_EQ(reply.error, "Missing required parameter: obj (PELTO string)") << obj_params.dump();
  }
  // Stronger than an empty listing: the refused calls must not even have created the directory for
  // VMs.
  EXPECT_FALSE(std::filesystem::exists(store_->vm.root() / "vm")) << "nothing was stored";
}

}  // namespace
}  // namespace vorn_compute_server::cloud
