#include "vorn_compute_server/cloud/service/secret.hpp"
#include "vorn_compute_server/cloud/service/ssh_keys.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"
#include "service_fixture.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/client_text.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class SshKeys : public ServiceFixture {};

TEST_F(SshKeys, SetAndGetRoundTripAsJsonStrings) {
  install_handler();
  // The raw result is a JSON string around the list text, hence the inner quotes; call_ok parses
  // that layer away for the checks further down.
  EXPECT_EQ(*call("computeservice.get_ssh_keys", json{{"secret", ""}}), "\"[]\"");
  EXPECT_EQ(*call("computeservice.get_ssh_keys", json{{"secret", "s"}}), "\"[]\"");

  // Three accepted forms of an entry: an object with an unknown member, a [label, value] array,
  // and an object with its members in another order.
  std::string keys = R"([{"label":"laptop","value":"ssh-ed25519 AAA","enabled":true,"comment":"x"},
                         ["ci","ssh-rsa BBB"], {"value":"ssh-ed25519 CCC","label":"old"}])";
  // All forms come back as one: unknown members dropped, `enabled` false where it was not given,
  // and the order of entries kept.
  const char* stored = R"([{"label":"laptop","value":"ssh-ed25519 AAA","enabled":true},)"
                       R"({"label":"ci","value":"ssh-rsa BBB","enabled":false},)"
                       R"({"label":"old","value":"ssh-ed25519 CCC","enabled":false}])";
  EXPECT_EQ(call_ok("computeservice.set_ssh_keys", json{{"secret", "s"}, {"keys", keys}}), stored);
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "s"}}), stored);
  // Secrets are exact: case and blanks make other secrets.
  for (const char* other : {"S", " s", "s "}) {
    EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", other}}), "[]") << other;
  }

  auto list = wexo::db_list_ssh_key_store(*store_);
  // One record also shows that the lookups with other secrets created none.
  ASSERT_EQ(list.size(), 1u);
  auto first = *wexo::db_get_ssh_key_store(*store_, list[0]);
  EXPECT_EQ(first.secret_hash, hash_secret("s"));

  // An empty list, here with blanks around it, empties the record instead of deleting it; the same
  // sid and creation time below prove that it was reused.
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
  // Stores a valid list first, so the end of the test can show that no refused call replaced it.
  call_ok("computeservice.set_ssh_keys", json{{"secret", "s"}, {"keys", R"([["a","k"]])"}});
  // In the first case the key list is valid, so only the empty secret can cause the refusal. The
  // others use a good secret with a list that is malformed in one way each.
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
    // Only the start is compared, as the parser may add details such as a position after it.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.keys << " -> " << error;
  }
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "s"}}),
            R"([{"label":"a","value":"k","enabled":false}])");
  EXPECT_EQ(wexo::db_list_ssh_key_store(*store_).size(), 1u);
}

TEST_F(SshKeys, RepeatedMembersOutsideEntryFieldsAreIgnored) {
  // `x` appears twice, and its value repeats `label`, yet neither counts: a repeat is refused only
  // for an entry's own fields, as in the duplicate `label` case above.
  auto keys = parse_key_list_json(R"([{"label":"a","value":"k","x":1,"x":{"label":1,"label":2}}])");
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 1u);
}

// The server gives each request the cancel token of its connection; a
// caller who has hung up has its key list neither read nor stored, also when
// it left while its request waited for the key-store lock.
TEST_F(SshKeys, AKeyListWhoseCallerHasGoneIsNeitherReadNorStored) {
  auto handler = install_handler();
  std::string keys = "[";
  // Each round leaves a trailing comma, so the entry added after the loop is what makes the text
  // valid JSON, with 20001 entries in all.
  for (int i = 0; i < 20000; ++i) keys += R"(["k","ssh-ed25519 AAAA"],)";
  keys += R"(["k","v"]])";
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The token watches one end of the socket pair; closing the other end plays the caller hanging
  // up.
  const auto token = vorn_common::CancelToken::child(nullptr, fds[0]);

  // Taken before the thread starts, so the request cannot store anything while the caller is still
  // connected. The optional lets the lock be released early, by reset().
  std::optional<std::unique_lock<std::mutex>> writing(std::in_place, handler->key_store_lock);
  tl::expected<std::string, ServiceError> outcome;
  std::thread request([&] {
    // The scope is opened inside the thread that runs the request; the direct parse further down
    // needs one of its own.
    const vorn_common::CancelToken::Scope scope(token.get());
    outcome = set_ssh_keys(*handler, "s", keys);
  });
  ::close(fds[1]);
  // Released only after the hang-up, so a request that was waiting here gets the lock when its
  // caller is already gone.
  writing.reset();
  // The outcome is written by the thread and may be read only after the join.
  request.join();
  ASSERT_FALSE(outcome);
  // The request may notice the hang-up while reading the list or after getting the lock. Both
  // paths carry the same text, so the test holds whichever comes first.
  EXPECT_NE(service_error_to_string(outcome.error()).find(vorn_common::client_text::kCallerGone), std::string::npos)
      << service_error_to_string(outcome.error());
  EXPECT_TRUE(wexo::db_list_ssh_key_store(*store_).empty());

  const vorn_common::CancelToken::Scope scope(token.get());
  const auto read = parse_key_list_json(keys);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), vorn_common::client_text::kCallerGone);
  // Done before the descriptor is closed, since the system may give its number to another file.
  token->forget_connection();
  ::close(fds[0]);
}

TEST_F(SshKeys, ConcurrentFirstWritesOfOneSecretMakeOneStore) {
  install_handler();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread writes a different label. Which one is stored last is left open; only the number
    // of records matters. `i` is captured by value because the loop changes it while the threads
    // run.
    threads.emplace_back([&, i] {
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

  // Compared as raw text: unlike the key lists, this result is a plain JSON object and not a
  // string around one.
  EXPECT_EQ(*call("computeservice.migrate_secret", json{{"old_secret", "old"}, {"new_secret", "new"}}),
            R"({"migrated_count":2,"failed_count":0})");
  EXPECT_EQ(stored_vm(a).secret, "new");
  EXPECT_EQ(stored_vm(b).secret, "new");
  EXPECT_EQ(stored_vm(other).secret, "other");
  // An absent secret counts as empty and not as "old", so the open VM is not swept up.
  EXPECT_EQ(stored_vm(open).secret, std::nullopt);
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "new"}}),
            R"([{"label":"a","value":"k","enabled":false}])");
  EXPECT_EQ(call_ok("computeservice.get_ssh_keys", json{{"secret", "old"}}), "[]");
  EXPECT_EQ(call_ok("computeservice.get_vm", json{{"sid", a}, {"secret", "new"}})["secret"], "new");
  EXPECT_EQ(call_error("computeservice.get_vm", json{{"sid", a}, {"secret", "old"}}),
            "Not found: VM not found or secret does not match");
}

TEST_F(SshKeys, MigrateSecretRefusals) {
  install_handler();
  store_vm("old");
  // "lonely" has a key store but no VM, which separates having keys from having something to
  // migrate.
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
    EXPECT_EQ(
        call_error("computeservice.migrate_secret", json{{"old_secret", c.old_secret}, {"new_secret", c.new_secret}}),
        c.error);
  }
  // The store of a secret without VMs stays where it was.
  auto stores = wexo::db_list_ssh_key_store(*store_);
  ASSERT_EQ(stores.size(), 1u);
  // The hash is unchanged, so the refused migration did not touch the key store.
  EXPECT_EQ(wexo::db_get_ssh_key_store(*store_, stores[0])->secret_hash, hash_secret("lonely"));
}

TEST_F(SshKeys, MigratingTheEmptySecretClaimsTheOpenVms) {
  install_handler();
  std::string absent = store_vm(std::nullopt);
  std::string empty = store_vm("");
  std::string owned = store_vm("s");
  // The absent and the empty secret both count as "", which makes two; the VM owned by "s" is left
  // out.
  EXPECT_EQ(call_ok("computeservice.migrate_secret", json{{"old_secret", ""}, {"new_secret", "n"}}),
            json::parse(R"({"migrated_count":2,"failed_count":0})"));
  EXPECT_EQ(stored_vm(absent).secret, "n");
  EXPECT_EQ(stored_vm(empty).secret, "n");
  EXPECT_EQ(stored_vm(owned).secret, "s");
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing

namespace vorn_compute_server::cloud::testing {
namespace {

// Key injection against the VM-manager tool's stand-in, which records its
// calls in a file.
class InjectSshKeys : public ServiceFixture {
 protected:
  void SetUp() override {
    // The base set-up must run first, as it creates the directory and the store used below.
    ServiceFixture::SetUp();
    record_ = dir_ / "kavrik_calls";
    ::setenv("KAVRIK_STANDIN_RECORD", record_.c_str(), 1);
    handler_ = install_handler();
    handler_->guest.kavrik_program = KAVRIK_STANDIN_PATH;
    // A failing injection is retried, so a short pause keeps the failure test quick.
    handler_->guest.retry_pause = std::chrono::milliseconds(1);
  }
  void TearDown() override {
    ::unsetenv("KAVRIK_STANDIN_RECORD");
    // The base class removes the temporary directory, the record file included.
    ServiceFixture::TearDown();
  }
  // Returns the recorded calls, one JSON array of arguments per line. A missing file means the
  // tool never ran and gives an empty list.
  std::vector<json> calls() {
    std::vector<json> out;
    auto text = vorn_common::read_file(record_);
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      // On a last line without a newline, `end` is npos; the count is then far larger than the
      // text, and substr stops at its end.
      out.push_back(json::parse(text->substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::string running_vm() {
    std::string sid = store_vm("s", VmState::Running, {"deployed"});
    // store_vm has no parameter for the hypervisor id, so it is added by an update. Without it a
    // running VM would not be injected into.
    EXPECT_TRUE(update_vm_record(*store_, sid, [](Vm& vm) { vm.hypervisor_id = "hv-7"; }));
    return sid;
  }

  fs::path record_;
  std::shared_ptr<ComputeServiceHandler> handler_;
};

TEST_F(InjectSshKeys, RunningVmGetsTheKeysInTheGuestAndALogLine) {
  std::string sid = running_vm();
  json vm = call_ok("computeservice.inject_ssh_keys",
                    json{{"sid", sid}, {"ssh_keys", {"ssh-ed25519 A", "ssh-ed25519 A", ""}}, {"secret", "s"}});
  EXPECT_FALSE(vm.contains("secret"));
  // The list is stored as given: the duplicate and the empty string stay, and the log line counts
  // them too, hence 3.
  EXPECT_EQ(vm["ssh_keys"], json({"ssh-ed25519 A", "ssh-ed25519 A", ""}));
  EXPECT_EQ(vm["logs"].back(), "Injected 3 SSH key(s) on demand");

  auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], "exec");
  EXPECT_EQ(seen[0][1], "--id");
  // The separator comes before the id, so the id is not taken for an option.
  EXPECT_EQ(seen[0][2], "--");
  EXPECT_EQ(seen[0][3], "hv-7");
  Vm stored = stored_vm(sid);
  // The reply leaves the secret out, but saving the keys must not drop it from the record.
  EXPECT_EQ(stored.secret, "s");
  EXPECT_EQ(stored.ssh_keys.size(), 3u);
}

TEST_F(InjectSshKeys, AFailedInjectionIsLoggedAsAFailure) {
  std::string sid = running_vm();
  ::setenv("KAVRIK_STANDIN_EXEC_EXIT", "1,1,1", 1);
  json vm =
      call_ok("computeservice.inject_ssh_keys", json{{"sid", sid}, {"ssh_keys", {"ssh-ed25519 A"}}, {"secret", "s"}});
  ::unsetenv("KAVRIK_STANDIN_EXEC_EXIT");
  const std::string last = vm["logs"].back();
  // Only the start is fixed; the guest's own error detail follows it.
  EXPECT_EQ(last.rfind("Failed to inject 1 SSH key(s) on demand: ", 0), 0u) << last;
  EXPECT_EQ(calls().size(), 3u);  // every attempt was made
  // The keys are saved before the guest is contacted, and a failed injection does not undo that.
  EXPECT_EQ(stored_vm(sid).ssh_keys, std::vector<std::string>{"ssh-ed25519 A"});
}

TEST_F(InjectSshKeys, EmptyListOnARunningVmClearsAndStillLogs) {
  std::string sid = running_vm();
  json vm = call_ok("computeservice.inject_ssh_keys", json{{"sid", sid}, {"ssh_keys", json::array()}, {"secret", "s"}});
  EXPECT_EQ(vm["ssh_keys"], json::array());
  EXPECT_EQ(vm["logs"].back(), "Injected 0 SSH key(s) on demand");
  // With nothing to inject the tool is not started, though the log line is still written with a
  // count of 0.
  EXPECT_TRUE(calls().empty());
}

TEST_F(InjectSshKeys, StoppedVmOnlyStoresTheKeys) {
  std::string sid = store_vm("s", VmState::Stopped, {"stopped"});
  // The id is set on purpose: it shows that the stopped state alone prevents the injection.
  ASSERT_TRUE(update_vm_record(*store_, sid, [](Vm& vm) { vm.hypervisor_id = "hv-7"; }));
  json vm = call_ok("computeservice.inject_ssh_keys", json{{"sid", sid}, {"ssh_keys", {"k"}}, {"secret", "s"}});
  EXPECT_EQ(vm["ssh_keys"], json({"k"}));
  // No line was added, as logging belongs to the injection step that a stopped VM skips.
  EXPECT_EQ(vm["logs"], json({"stopped"}));
  EXPECT_TRUE(calls().empty());
}

TEST_F(InjectSshKeys, AWrongSecretChangesNothing) {
  std::string sid = running_vm();
  EXPECT_EQ(call_error("computeservice.inject_ssh_keys", json{{"sid", sid}, {"ssh_keys", {"k"}}, {"secret", "x"}}),
            "Not found: VM not found or secret does not match");
  // The secret is checked before the record is changed or the guest contacted, so a refusal leaves
  // no trace in either.
  EXPECT_TRUE(stored_vm(sid).ssh_keys.empty());
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
