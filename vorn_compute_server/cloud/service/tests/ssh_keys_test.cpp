/*
 * Checks the SSH key lists kept per secret and the move of VMs and keys from one secret to
 * another. Most tests go through the service calls and then look into the store, to see both the
 * answer and what was really kept. A secret owns at most one key store, found by the hash of the
 * secret and rewritten in place. Migration is driven by the VMs: without a VM under the old secret
 * it is refused and the key store stays put.
 */
#include "vorn_compute_server/cloud/service/secret.hpp"
#include "vorn_compute_server/cloud/service/ssh_keys.hpp"
#include "service_fixture.hpp"

#include <thread>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class SshKeys : public ServiceFixture {};

TEST_F(SshKeys, SetAndGetRoundTripAsJsonStrings) {
  install_handler();
  // The result is a JSON string that itself holds JSON, hence the quotes around []. A secret
  // without a store, or an empty one, reads as an empty list and not as an error.
  EXPECT_EQ(*call("computeservice.get_ssh_keys", json{{"secret", ""}}), "\"[]\"");
  EXPECT_EQ(*call("computeservice.get_ssh_keys", json{{"secret", "s"}}), "\"[]\"");

  // An entry may be an object or an array of label and value. The unknown member "comment" is
  // dropped, a missing "enabled" becomes false, and the members are stored in a fixed order
  // whatever order they came in.
  std::string keys = R"([{"label":"laptop","value":"ssh-ed25519 AAA","enabled":true,"comment":"x"},
                         ["ci","ssh-rsa BBB"], {"value":"ssh-ed25519 CCC","label":"old"}])";
  const char* stored =
      R"([{"label":"laptop","value":"ssh-ed25519 AAA","enabled":true},)"
      R"({"label":"ci","value":"ssh-rsa BBB","enabled":false},)"
      R"({"label":"old","value":"ssh-ed25519 CCC","enabled":false}])";
  EXPECT_EQ(call_ok("computeservice.set_ssh_keys", json{{"secret", "s"}, {"keys", keys}}), stored);
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "s"}}), stored);
  // Secrets are exact: case and blanks make other secrets.
  for (const char* other : {"S", " s", "s "}) {
    EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", other}}), "[]") << other;
  }

  auto list = wexo::db_list_ssh_key_store(*store_);
  ASSERT_EQ(list.size(), 1u);
  auto first = *wexo::db_get_ssh_key_store(*store_, list[0]);
  // The store is tied to the hash of the secret.
  EXPECT_EQ(first.secret_hash, hash_secret("s"));

  // Blanks around the JSON are accepted. An empty list clears the keys but keeps the record, so
  // the sid and the creation time below must be those of the first write.
  EXPECT_EQ(call_ok("computeservice.set_ssh_keys", json{{"secret", "s"}, {"keys", " [] "}}), "[]");
  list = wexo::db_list_ssh_key_store(*store_);
  ASSERT_EQ(list.size(), 1u);
  auto second = *wexo::db_get_ssh_key_store(*store_, list[0]);
  EXPECT_EQ(second.sid, first.sid);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_TRUE(second.keys.empty());
}

TEST_F(SshKeys, BadInputIsRefusedAndChangesNothing) {
  install_handler();
  // Gives the refused calls something to damage; the checks after the loop expect this entry and
  // this single store unchanged.
  call_ok("computeservice.set_ssh_keys", json{{"secret", "s"}, {"keys", R"([["a","k"]])"}});
  // Each row breaks one rule: no secret, a map instead of a list, text after the list, a missing
  // or repeated field, an entry of four items, a wrong type, and empty input.
  struct Case {
    const char* secret;
    const char* keys;
    const char* error_prefix;
  } cases[] = {
      {"", "[]", "Invalid input: Secret is required to store SSH keys"},
      {"s", R"({"label":"a","value":"k"})", "Invalid input: Invalid keys JSON: invalid type: map"},
      {"s", R"([] x)", "Invalid input: Invalid keys JSON: "},
      {"s", R"([{"label":"a"}])", "Invalid input: Invalid keys JSON: missing field `value`"},
      {"s", R"([{"label":"a","label":"b","value":"k"}])", "Invalid input: Invalid keys JSON: duplicate field `label`"},
      {"s", R"([["a","k",true,1]])", "Invalid input: Invalid keys JSON: invalid length 4"},
      {"s", R"([{"label":"a","value":"k","enabled":"yes"}])", "Invalid input: Invalid keys JSON: invalid type"},
      {"s", "", "Invalid input: Invalid keys JSON: "},
  };
  for (const auto& c : cases) {
    auto error = call_error("computeservice.set_ssh_keys", json{{"secret", c.secret}, {"keys", c.keys}});
    // Compares only the start, since details of the parser may follow; rfind with position 0
    // matches nowhere but at the beginning.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.keys << " -> " << error;
  }
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "s"}}),
            R"([{"label":"a","value":"k","enabled":false}])");
  EXPECT_EQ(wexo::db_list_ssh_key_store(*store_).size(), 1u);
}

TEST_F(SshKeys, RepeatedMembersOutsideEntryFieldsAreIgnored) {
  // "x" appears twice, and "label" twice inside it, yet the entry passes: the check for duplicates
  // covers the fields of the entry itself, not unknown members or what they hold.
  auto keys = parse_key_list_json(R"([{"label":"a","value":"k","x":1,"x":{"label":1,"label":2}}])");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 1u);
}

// Finding no store and creating one has to be a single step. Otherwise several threads could each
// see none and each add their own.
TEST_F(SshKeys, ConcurrentFirstWritesOfOneSecretMakeOneStore) {
  install_handler();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Thread 3 sends [["k3","v"]]. Any of the lists may win, so only the number of stores is
      // checked.
      call_ok("computeservice.set_ssh_keys",
              json{{"secret", "s"}, {"keys", R"([["k)" + std::to_string(i) + R"(","v"]])"}});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wexo::db_list_ssh_key_store(*store_).size(), 1u);
}

TEST_F(SshKeys, MigrateSecretMovesVmsAndTheKeyStore) {
  install_handler();
  std::string a = store_vm("old");
  std::string b = store_vm("old");
  std::string other = store_vm("other");
  std::string open = store_vm(std::nullopt);
  call_ok("computeservice.set_ssh_keys", json{{"secret", "old"}, {"keys", R"([["a","k"]])"}});

  // The count covers the two VMs of "old"; the key store moves along without being counted.
  EXPECT_EQ(*call("computeservice.migrate_secret", json{{"old_secret", "old"}, {"new_secret", "new"}}),
            R"({"migrated_count":2,"failed_count":0})");
  EXPECT_EQ(stored_vm(a).secret, "new");
  EXPECT_EQ(stored_vm(b).secret, "new");
  EXPECT_EQ(stored_vm(other).secret, "other");
  EXPECT_EQ(stored_vm(open).secret, std::nullopt);
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "new"}}),
            R"([{"label":"a","value":"k","enabled":false}])");
  // The keys have moved, not been copied: the old secret reads as one that never stored any.
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "old"}}), "[]");
  EXPECT_EQ(call_ok("computeservice.get_vm", json{{"sid", a}, {"secret", "new"}})["secret"], "new");
  EXPECT_EQ(call_error("computeservice.get_vm", json{{"sid", a}, {"secret", "old"}}),
            "Not found: VM not found or secret does not match");
}

TEST_F(SshKeys, MigrateSecretRefusals) {
  install_handler();
  store_vm("old");
  // "lonely" has a key store but no VM, which must give the same answer as the unknown secret
  // "nobody".
  call_ok("computeservice.set_ssh_keys", json{{"secret", "lonely"}, {"keys", "[]"}});
  struct Case {
    const char* old_secret;
    const char* new_secret;
    const char* error;
  } cases[] = {
      {"old", "", "Invalid input: New secret must not be empty"},
      {"old", "old", "Invalid input: New secret must differ from old secret"},
      {"nobody", "new", "Not found: No VMs found with that secret"},
      {"lonely", "new", "Not found: No VMs found with that secret"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_error("computeservice.migrate_secret",
                         json{{"old_secret", c.old_secret}, {"new_secret", c.new_secret}}),
              c.error);
  }
  // The store of a secret without VMs stays where it was.
  auto stores = wexo::db_list_ssh_key_store(*store_);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(wexo::db_get_ssh_key_store(*store_, stores[0])->secret_hash, hash_secret("lonely"));
}

// As the old secret, the empty string matches VMs with an empty secret and those with none, so two
// move and the VM owned by "s" stays.
TEST_F(SshKeys, MigratingTheEmptySecretClaimsTheOpenVms) {
  install_handler();
  std::string absent = store_vm(std::nullopt);
  std::string empty = store_vm("");
  std::string owned = store_vm("s");
  EXPECT_EQ(call_ok("computeservice.migrate_secret", json{{"old_secret", ""}, {"new_secret", "n"}}),
            json::parse(R"({"migrated_count":2,"failed_count":0})"));
  EXPECT_EQ(stored_vm(absent).secret, "n");
  EXPECT_EQ(stored_vm(empty).secret, "n");
  EXPECT_EQ(stored_vm(owned).secret, "s");
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
