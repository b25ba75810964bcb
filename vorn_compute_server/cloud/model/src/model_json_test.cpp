/*
 * Tests the JSON writers, the key entry reader, the enum texts and the status derived for a
 * deployment log. The writers are checked in two ways: against literal texts for hand-made
 * records, and against nlohmann trees for generated ones. The tree builders in the unnamed
 * namespace repeat each record's member order, so a member added to a writer must be added at the
 * same place here. The reader and status tests run over tables of cases.
 */
#include "vorn_compute_server/cloud/model.hpp"

#include "record_gen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using namespace vorn_compute_server::cloud;

namespace {

// Reference forms built as nlohmann trees, member by member, to hold the
// one-pass text writers to an independent JSON writer.
void put_optional(nlohmann::ordered_json& j, const char* name, const std::optional<std::string>& v) {
  // Assigning only when a value is present keeps the key out of the tree; a null would show up in
  // the dump.
  if (v) j[name] = *v;
}

// `ordered_json` keeps insertion order, whereas the default json type sorts its keys. That is what
// allows a plain string comparison with the writer's output.
nlohmann::ordered_json compute_node_to_json_value(const ComputeNode& node) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sid"] = wexo::sid_display(node.sid);
  j["created_at"] = node.created_at;
  j["updated_at"] = node.updated_at;
  put_optional(j, "name", node.name);
  j["hostname"] = node.hostname;
  j["total_memory_gb"] = node.total_memory_gb;
  j["total_disk_gb"] = node.total_disk_gb;
  j["reserved_memory_gb"] = node.reserved_memory_gb;
  j["slice_count"] = node.slice_count;
  j["status"] = node_status_text(node.status);
  return j;
}

// The two optional members sit at different places, `name` early and `vm_sid` last, so their
// position is tested as well as their presence.
nlohmann::ordered_json slice_to_json_value(const Slice& slice) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sid"] = wexo::sid_display(slice.sid);
  j["created_at"] = slice.created_at;
  j["updated_at"] = slice.updated_at;
  put_optional(j, "name", slice.name);
  j["node_sid"] = slice.node_sid;
  j["index"] = slice.index;
  j["memory_gb"] = slice.memory_gb;
  j["disk_gb"] = slice.disk_gb;
  j["status"] = slice_status_text(slice.status);
  put_optional(j, "vm_sid", slice.vm_sid);
  return j;
}

// Built as a separate tree, matching the nested writer that `vm_to_json` uses for its config.
nlohmann::ordered_json vm_config_to_json_value(const VmConfig& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["cpu_count"] = config.cpu_count;
  j["image"] = config.image;
  put_optional(j, "network_config", config.network_config);
  put_optional(j, "extra_args", config.extra_args);
  return j;
}

nlohmann::ordered_json vm_to_json_value(const Vm& vm) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sid"] = wexo::sid_display(vm.sid);
  j["created_at"] = vm.created_at;
  j["updated_at"] = vm.updated_at;
  put_optional(j, "name", vm.name);
  j["slice_sid"] = vm.slice_sid;
  j["node_sid"] = vm.node_sid;
  j["state"] = vm_state_text(vm.state);
  j["config"] = vm_config_to_json_value(vm.config);
  put_optional(j, "secret", vm.secret);
  put_optional(j, "job_id", vm.job_id);
  put_optional(j, "hypervisor_id", vm.hypervisor_id);
  put_optional(j, "ovalnet_ip", vm.ovalnet_ip);
  // An empty vector becomes an empty array, not null, just as the text writer prints [] for it.
  j["ssh_keys"] = vm.ssh_keys;
  j["logs"] = vm.logs;
  put_optional(j, "log_status", vm.log_status);
  return j;
}

nlohmann::ordered_json ssh_key_entry_to_json_value(const SshKeyEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["label"] = entry.label;
  j["value"] = entry.value;
  j["enabled"] = entry.enabled;
  return j;
}

nlohmann::ordered_json ssh_key_store_to_json_value(const SshKeyStore& store) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sid"] = wexo::sid_display(store.sid);
  j["created_at"] = store.created_at;
  j["updated_at"] = store.updated_at;
  j["secret_hash"] = store.secret_hash;
  // Must start as an explicit array: a default-constructed value is null, and a store without keys
  // would then dump null instead of [].
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& e : store.keys) keys.push_back(ssh_key_entry_to_json_value(e));
  j["keys"] = std::move(keys);
  return j;
}

nlohmann::ordered_json deployment_log_to_json_value(const DeploymentLog& log) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["deployment_id"] = log.deployment_id;
  j["lines"] = log.lines;
  j["status"] = log.status;
  j["started_at"] = log.started_at;
  j["updated_at"] = log.updated_at;
  return j;
}

// Sets no optional member, so tests can add them one by one. The two timestamps differ, 10 and 11,
// so that swapping them would be noticed.
Vm bare_stopped_vm() {
  Vm v;
  v.sid = wexo::Sid{5, 4};
  v.created_at = 10;
  v.updated_at = 11;
  v.slice_sid = "0002";
  v.node_sid = "0001";
  v.state = VmState::Stopped;
  v.config.cpu_count = 2;
  v.config.image = "ubuntu";
  return v;
}

std::string slice_json(const Slice& s) {
  std::string out;
  // EXPECT is used because ASSERT returns without a value and can't be used in a function that
  // returns a string.
  EXPECT_TRUE(slice_to_json(s, out));
  return out;
}

}  // namespace

TEST(RecordJson, VmMembersInFieldOrder) {
  // Absent optionals must vanish without leaving a stray comma, while the empty lists stay as [].
  EXPECT_EQ(*vm_to_json_text(bare_stopped_vm()),
            R"({"sid":"0005","created_at":10,"updated_at":11,"slice_sid":"0002","node_sid":"0001","state":"stopped",)"
            R"("config":{"cpu_count":2,"image":"ubuntu"},"ssh_keys":[],"logs":[]})");
  Vm full = bare_stopped_vm();
  full.name = "web";
  // Present but empty, so it must appear as "" and not be dropped like an absent value.
  full.secret = "";
  full.job_id = "j";
  full.hypervisor_id = "h";
  full.ovalnet_ip = "10.0.0.2";
  full.config.network_config = "n";
  full.config.extra_args = "e";
  full.ssh_keys = {"k1", "k2"};
  full.logs = {"l"};
  full.log_status = "done";
  EXPECT_EQ(
      *vm_to_json_text(full),
      R"({"sid":"0005","created_at":10,"updated_at":11,"name":"web","slice_sid":"0002","node_sid":"0001",)"
      R"("state":"stopped","config":{"cpu_count":2,"image":"ubuntu","network_config":"n","extra_args":"e"},)"
      R"("secret":"","job_id":"j","hypervisor_id":"h","ovalnet_ip":"10.0.0.2","ssh_keys":["k1","k2"],"logs":["l"],)"
      R"("log_status":"done"})");
  // Starts the buffer with a bracket to prove that the writer neither clears nor overwrites it.
  // The nine characters compared are that bracket and the start of the first member.
  std::string list = "[";
  ASSERT_TRUE(vm_to_json(bare_stopped_vm(), list));
  EXPECT_EQ(list.substr(0, 9), "[{\"sid\":\"") << "appends to the caller's buffer";
}

TEST(RecordJson, OtherRecords) {
  Slice s;
  s.node_sid = "0001";
  s.disk_gb = 50;
  EXPECT_EQ(
      slice_json(s),
      R"({"sid":"0000","created_at":0,"updated_at":0,"node_sid":"0001","index":0,"memory_gb":0,"disk_gb":50,"status":"free"})");
  // With a VM set, `vm_sid` becomes the last member, right before the closing brace.
  s.vm_sid = "0009";
  s.status = SliceStatus::InUse;
  EXPECT_NE(slice_json(s).find(R"("status":"in_use","vm_sid":"0009"})"), std::string::npos);

  ComputeNode n;
  n.sid = wexo::Sid{1, 4};
  n.hostname = "host";
  n.total_memory_gb = 64;
  n.total_disk_gb = 1000;
  n.reserved_memory_gb = 4;
  n.slice_count = 15;
  n.status = NodeStatus::Degraded;
  EXPECT_EQ(
      *compute_node_to_json(n),
      R"({"sid":"0001","created_at":0,"updated_at":0,"hostname":"host","total_memory_gb":64,"total_disk_gb":1000,)"
      R"("reserved_memory_gb":4,"slice_count":15,"status":"degraded"})");

  EXPECT_EQ(*ssh_key_entries_to_json({}), "[]");
  EXPECT_EQ(*ssh_key_entries_to_json({{"a", "k", false}, {"b", "m", true}}),
            R"([{"label":"a","value":"k","enabled":false},{"label":"b","value":"m","enabled":true}])");
  EXPECT_EQ(exit_code_to_json(-1), "-1");
  EXPECT_EQ(exit_code_to_json(0), "0");

  std::string out;
  // The initialiser is positional: id, lines, status, then the start and update times.
  ASSERT_TRUE(deployment_log_to_json(DeploymentLog{"0005", {"a"}, "running", 1, 2}, out));
  EXPECT_EQ(out, R"({"deployment_id":"0005","lines":["a"],"status":"running","started_at":1,"updated_at":2})");
}

TEST(RecordJson, StringEscapes) {
  ComputeNode n;
  // The length is given because the text ends in a NUL byte, at which a plain C string would stop.
  // The é counts as two bytes, which makes 18.
  n.hostname = std::string("a\n\"b\\ /\t\r\b\f\x01\x1f\x7f é\0", 18);
  EXPECT_NE(
      compute_node_to_json(n)->find(std::string(R"("hostname":"a\n\"b\\ /\t\r\b\f\u0001\u001f)") + "\x7f é\\u0000\""),
      std::string::npos)
      << *compute_node_to_json(n);
  // 0xe2 starts a three-byte character, and only two of its bytes are present.
  n.hostname = "cut \xe2\x82";
  EXPECT_EQ(compute_node_to_json(n).error(), "invalid UTF-8 in text value");
}

// The one-pass writers agree with nlohmann's writer member for member.
TEST(RecordJson, ValueFormsMatchTextWriters) {
  // The seed is a constant, so the test does not depend on the time or the machine's entropy.
  // ASSERT stops at the first mismatch instead of repeating it for many records.
  test_support::RecordGen gen(77);
  for (int i = 0; i < 500; ++i) {
    const Vm v = gen.vm();
    ASSERT_EQ(vm_to_json_value(v).dump(), *vm_to_json_text(v));
    const Slice s = gen.slice();
    ASSERT_EQ(slice_to_json_value(s).dump(), slice_json(s));
    const ComputeNode n = gen.compute_node();
    ASSERT_EQ(compute_node_to_json_value(n).dump(), *compute_node_to_json(n));
    const SshKeyStore k = gen.ssh_key_store();
    std::string text;
    ASSERT_TRUE(ssh_key_store_to_json(k, text));
    ASSERT_EQ(ssh_key_store_to_json_value(k).dump(), text);
    const DeploymentLog l = deployment_log_from_vm(v);
    // The writers append, so the key store's text has to be removed before the buffer is used
    // again.
    text.clear();
    ASSERT_TRUE(deployment_log_to_json(l, text));
    ASSERT_EQ(deployment_log_to_json_value(l).dump(), text);
  }
}

TEST(DeploymentLog, StatusFollowsTheVm) {
  struct Case {
    VmState state;
    std::optional<std::string> log_status;
    const char* status;
  };
  // Each state appears without a recorded status; the last case adds one to show that it overrides
  // the state.
  const std::vector<Case> cases = {
      {VmState::Provisioning, {}, "running"}, {VmState::Starting, {}, "running"},  {VmState::Stopping, {}, "running"},
      {VmState::Restarting, {}, "running"},   {VmState::Error, {}, "failed"},      {VmState::Running, {}, "completed"},
      {VmState::Stopped, {}, "completed"},    {VmState::Deleted, {}, "completed"}, {VmState::Error, "queued", "queued"},
  };
  for (const auto& c : cases) {
    Vm v = bare_stopped_vm();
    v.state = c.state;
    v.log_status = c.log_status;
    v.logs = {"one", "two"};
    const DeploymentLog log = deployment_log_from_vm(v);
    EXPECT_EQ(log.status, c.status);
    // Comparing the whole record also covers the id, the copied lines and the VM's timestamps 10
    // and 11.
    EXPECT_EQ(log, (DeploymentLog{"0005", {"one", "two"}, c.status, 10, 11}));
  }
}

TEST(Enumerations, TextsAreExactAndLowercase) {
  // Walks the table itself, so an added state is covered without changing the test. Both
  // directions are checked, which ties the table order to the enumerator numbers.
  for (std::size_t i = 0; i < kVmStateTexts.size(); ++i) {
    EXPECT_EQ(vm_state_text(static_cast<VmState>(i)), kVmStateTexts[i]);
    EXPECT_EQ(parse_vm_state(kVmStateTexts[i]), static_cast<VmState>(i));
  }
  EXPECT_EQ(parse_slice_status("in_use"), SliceStatus::InUse);
  EXPECT_EQ(parse_node_status("degraded"), NodeStatus::Degraded);
  // Matching allows no other case, no hyphen for an underscore and no empty text.
  EXPECT_FALSE(parse_vm_state("Running"));
  EXPECT_FALSE(parse_slice_status("in-use"));
  EXPECT_FALSE(parse_node_status(""));
}

TEST(SshKeyEntryJson, Reading) {
  struct Case {
    const char* json;
    std::string result;  // "label/value/enabled" or the error
  };
  // Covers both input forms, then the errors. Without `enabled` the result is 0, and an unknown
  // key such as "colour" is ignored.
  const std::vector<Case> cases = {
      {R"({"label":"a","value":"k","enabled":true})", "a/k/1"},
      {R"({"label":"a","value":"k"})", "a/k/0"},
      {R"({"colour":"red","value":"k","label":"a"})", "a/k/0"},
      {R"(["a","k"])", "a/k/0"},
      {R"(["a","k",true])", "a/k/1"},
      {R"({"value":"k"})", "missing field `label`"},
      {R"({"label":"a"})", "missing field `value`"},
      {R"({"label":1,"value":"k"})", "invalid type: integer `1`, expected a string"},
      {R"({"label":"a","value":"k","enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"label":"a","value":null})", "invalid type: null, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct SshKeyEntry with 3 elements"},
      {R"(["a","k",true,1])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct SshKeyEntry"},
  };
  for (const auto& c : cases) {
    auto r = ssh_key_entry_from_json(nlohmann::json::parse(c.json));
    // Folds success and failure into one string, so a single expected column serves both. An
    // enabled entry a with value k reads a/k/1.
    const std::string got = r ? r->label + "/" + r->value + "/" + (r->enabled ? "1" : "0") : r.error();
    EXPECT_EQ(got, c.result) << c.json;
  }
  // Object and array forms may be mixed within one list.
  auto list = ssh_key_entries_from_json(nlohmann::json::parse(R"([{"label":"a","value":"k"},["b","m",true]])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<SshKeyEntry>{{"a", "k", false}, {"b", "m", true}}));
  // The first entry is valid, yet the whole list fails because the second lacks its value.
  EXPECT_EQ(ssh_key_entries_from_json(nlohmann::json::parse(R"([{"label":"a","value":"k"},{"label":"b"}])")).error(),
            "missing field `value`");
  // A single object is not taken as a list of one.
  EXPECT_EQ(ssh_key_entries_from_json(nlohmann::json::parse(R"({"label":"a"})")).error(),
            "invalid type: map, expected a sequence");
}
