/*
 * Pins the JSON form of a RuntimeState in both directions, and how such a state is loaded from a
 * VM directory. Two hand-built states are compared with golden files; then a table of one-line
 * documents, composed by doc and cfg_with, checks defaults, alternative forms and exact error
 * messages. Because those messages carry column numbers, changing the base text in either helper
 * shifts the positions the table expects. The last test changes one temporary directory step by
 * step, so its blocks depend on their order.
 */
#include "kavrik/vm/state.hpp"

#include <vorn_common/atomic_file.hpp>

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// Built from the source root given at compile time, so the golden files are found whatever the
// working directory of the test.
const fs::path kTestData = fs::path(VORN_SOURCE_DIR) / "kavrik-lib/vm/testdata";

std::string golden(const char* name) { return *vorn_common::read_file(kTestData / name); }

constexpr std::int64_t kBase = 1735787045;  // 2025-01-02T03:04:05Z

// Leaves the optional members unset, so its golden file fixes what is written for a state with
// nothing extra. A change here needs the same change in state_minimal.json.
RuntimeState minimal_state() {
  RuntimeState s;
  s.id = "0123456789ab";
  s.name = "web";
  s.image_ref = "docker.io/library/alpine:latest";
  VmConfig& c = s.vm_config;
  c.id = s.id;
  c.name = s.name;
  c.vcpu = 2;
  c.memory_mb = 1024;
  c.kernel = {"/home/u/.kavrik/kernels/vmlinux", "console=hvc0 rw init=/kavrik-init", std::nullopt};
  c.rootfs.source = "/home/u/.kavrik/images/abc/rootfs";
  c.rootfs.type = RootfsType::Virtiofs;
  s.status = VmStatus::Created;
  s.created_at = UtcTime{kBase, 0};
  return s;
}

// Fills the optional parts too, with values at the limits of their types and text that JSON must
// escape. LoadRuntimeState compares against it as well, so it has to stay in step with
// state_full.json.
RuntimeState full_state() {
  RuntimeState s;
  s.id = "0123456789ab";
  s.name = "db \"main\"";
  s.image_ref = "docker.io/library/postgres:16";
  s.image_digest = "sha256:4f2a";
  VmConfig& c = s.vm_config;
  c.id = s.id;
  c.name = s.name;
  // The largest 32-bit unsigned value; ReaderTable shows that the next one, 4294967296, is
  // refused.
  c.vcpu = 4294967295u;
  c.memory_mb = 2048;
  c.kernel = {"/k/vmlinux", "console=hvc0\tquiet", "/k/initrd"};
  // 18446744073709551615 is the largest 64-bit unsigned value. A reader or writer that went
  // through a double would round it, and the comparison would fail.
  c.rootfs = {"/vms/0123456789ab/rootfs.img", RootfsType::VirtioBlock, true, 18446744073709551615ull, 1073741824ull};
  c.network.mode = NetworkMode::Tap;
  c.network.tap_device = "tap-01234567";
  c.network.mac_address = "52:54:00:12:34:56";
  c.network.ip_address = "192.168.200.7/24";
  c.network.gateway = "192.168.200.1";
  // 65535 is the highest port that fits 16 bits; ReaderTable has the refusal of 65536.
  c.network.port_forwards = {{8080, 80, "tcp"}, {65535, 53, "udp"}};
  c.network.ovalnet_peers = {"tcp://198.51.100.11:9651"};
  // Holds a control byte, a two-byte UTF-8 character and a slash, so the golden file fixes how
  // each of the three is written.
  c.network.ovalnet_key = "k\x01\xc3\xa9/x";
  c.init = {{"/bin/sh", "-c", "echo hi\n"}, {"A=1"}, "/srv"};
  c.mounts = {{"/data", "/mnt/data", "virtiofs", true, "mount0"}};
  c.log_path = "/vms/0123456789ab/console.log";
  c.vsock_cid = 1234;
  c.state_dir = "/vms/0123456789ab";
  s.status = VmStatus::Running;
  s.vmm_pid = -1;
  // The smallest 32-bit signed value, written as a subtraction because 2147483648 does not fit an
  // int literal before the minus sign is applied.
  s.exit_code = -2147483647 - 1;
  NetworkState n;
  n.tap_device = "tap-01234567";
  n.bridge = "kavrik0";
  n.mac_address = "52:54:00:12:34:56";
  n.ip_address = "192.168.200.7/24";
  n.gateway = "192.168.200.1";
  n.ovalnet_enabled = true;
  n.ovalnet_peers = {"tcp://198.51.100.11:9651", "tcp://198.51.100.12:9651"};
  n.ovalnet_ip = "10.1.2.3";
  n.ovalnet_health = OvalnetHealth::Unhealthy;
  s.network_state = n;
  // Present but with default contents, which is not the same as absent: the written form keeps an
  // empty object for it.
  s.storage_state = StorageState{};
  // The three times share one second and differ in their nanoseconds: .12, .123456 and .123456789
  // of a second. So the golden file covers fractions of different precision.
  s.created_at = UtcTime{kBase, 120'000'000};
  s.started_at = UtcTime{kBase, 123'456'000};
  s.stopped_at = UtcTime{kBase, 123'456'789};
  return s;
}

// Checks writing and reading separately against the same text, so a mistake made alike in the
// writer and the reader cannot cancel itself out as it could in a plain round trip.
TEST(StateJson, GoldenFilesByteForByteAndBack) {
  struct Case {
    const char* file;
    RuntimeState state;
  } cases[] = {{"state_minimal.json", minimal_state()}, {"state_full.json", full_state()}};
  for (const auto& c : cases) {
    const std::string text = golden(c.file);
    auto written = runtime_state_to_json(c.state);
    ASSERT_TRUE(written);
    // Not fatal, so that the reading half still runs when the written text differs.
    EXPECT_EQ(*written, text) << c.file;
    auto read = parse_runtime_state(text);
    ASSERT_TRUE(read) << c.file << ": " << read.error().message();
    EXPECT_EQ(*read, c.state) << c.file;
  }
}

// A one-line state; `cfg` replaces the members of vm_config, `extra` is
// appended to the top-level members.
std::string doc(std::string_view extra = "", std::string_view cfg = "") {
  // An empty `cfg` selects the default members; given ones come without the outer braces, which
  // the template below supplies.
  const std::string config = cfg.empty()
                                 ? R"("id":"a","name":"n","vcpu":1,"memory_mb":2,"kernel":{"path":"k","cmdline":"c"},)"
                                   R"("rootfs":{"source":"s","type":"virtiofs"},"network":{},"init":{"cmd":[]})"
                                 : std::string(cfg);
  // Doubled braces are literal ones to fmt, so the triple ones put the config inside an object.
  // `extra` must bring its own leading comma. Without it the text is 258 characters long, so the
  // comma of `extra` stands at column 258 and an appended `,"vmm_pid":null` ends at column 272,
  // where the table expects its error.
  return fmt::format(R"({{"id":"a","name":"n","image_ref":"i","vm_config":{{{}}},"status":"created",)"
                     R"("created_at":"2025-01-02T03:04:05Z"{}}})",
                     config, extra);
}
// Returns the default config members with the first occurrence of `replace_from` exchanged. The
// base repeats the default in doc, and the columns in the table count on both texts.
std::string cfg_with(std::string_view replace_from, std::string_view replace_to) {
  std::string base = R"("id":"a","name":"n","vcpu":1,"memory_mb":2,"kernel":{"path":"k","cmdline":"c"},)"
                     R"("rootfs":{"source":"s","type":"virtiofs"},"network":{},"init":{"cmd":[]})";
  const auto at = base.find(replace_from);
  // This text is not a valid object member, so a mistyped `replace_from` makes its row fail
  // instead of quietly testing the unchanged config.
  if (at == std::string::npos) return "BAD FIXTURE";
  return base.replace(at, replace_from.size(), replace_to);
}

// Each row is a whole document with either an expected error or a check of the state that was
// read. Error rows carry a null check, which is not called for them.
TEST(StateJson, ReaderTable) {
  using Check = std::function<void(const RuntimeState&)>;
  struct Case {
    std::string text;
    std::string error;  // empty: must read, then `check`
    Check check;
  };
  const Case cases[] = {
      // Defaults, nulls, forms.
      {doc(), "",
       [](const RuntimeState& s) {
         EXPECT_EQ(s.vmm_pid, 0);
         EXPECT_EQ(s.vm_config.network.mode, NetworkMode::Ovalnet);
         EXPECT_EQ(s.vm_config.vsock_cid, 0u);
         EXPECT_FALSE(s.storage_state);
         EXPECT_FALSE(s.made_by);  // files of older versions have no mark
         EXPECT_FALSE(s.launching);
         EXPECT_FALSE(s.never_launched);  // nor a file of an older version: maybe started
         auto text = runtime_state_to_json(s);
         ASSERT_TRUE(text);
         // A flag that is false is left out of the written text altogether.
         EXPECT_EQ(text->find("launching"), std::string::npos) << *text;
       }},
      {doc(R"(,"never_launched":true)"), "",
       [](const RuntimeState& s) {
         EXPECT_TRUE(s.never_launched);
         auto text = runtime_state_to_json(s);
         ASSERT_TRUE(text);
         // The newline and closing brace in the searched text also pin the member as the last one
         // of the top-level object.
         EXPECT_NE(text->find("\n  \"never_launched\": true\n}"), std::string::npos) << *text;
       }},
      {doc(R"(,"launching":true,"vmm_pid":42)"), "",
       [](const RuntimeState& s) {
         EXPECT_TRUE(s.launching);
         auto text = runtime_state_to_json(s);
         ASSERT_TRUE(text);
         // `launching` is written last although the input has `vmm_pid` after it: the output order
         // does not follow the input.
         EXPECT_NE(text->find("\n  \"launching\": true\n}"), std::string::npos) << *text;
       }},
      {doc(R"(,"made_by":"vorn_compute_server")"), "",
       [](const RuntimeState& s) {
         EXPECT_EQ(s.made_by, "vorn_compute_server");
         auto text = runtime_state_to_json(s);
         ASSERT_TRUE(text);
         EXPECT_NE(text->find("\n  \"made_by\": \"vorn_compute_server\"\n}"), std::string::npos) << *text;
       }},
      {doc(R"(,"exit_code":null,"network_state":null,"started_at":null,"image_digest":null)"), "",
       [](const RuntimeState& s) {
         // Null counts as absent for these optional members, whereas a null `vmm_pid` is an error
         // further down.
         EXPECT_FALSE(s.exit_code);
         EXPECT_FALSE(s.network_state);
         EXPECT_FALSE(s.started_at);
       }},
      {doc(R"(,"storage_state":{},"network_state":{"ovalnet_peers":[]})"), "",
       [](const RuntimeState& s) {
         ASSERT_TRUE(s.storage_state);
         // An empty object gives a present value with defaults, unlike the null in the row before.
         EXPECT_EQ(*s.storage_state, StorageState{});
         ASSERT_TRUE(s.network_state);
         EXPECT_FALSE(s.network_state->ovalnet_enabled);
       }},
      {doc(R"(,"vmm_pid":-1,"x":{"y":[1,{"z":null}]})"), "", [](const RuntimeState& s) { EXPECT_EQ(s.vmm_pid, -1); }},
      {doc(R"(,"started_at":"2025-01-02T05:04:05+02:00")"), "",
       [](const RuntimeState& s) {
         // The offset is applied on reading: 05:04:05 at +02:00 is 03:04:05 UTC, the second kBase
         // stands for.
         EXPECT_EQ(s.started_at, (UtcTime{kBase, 0}));
       }},
      {doc("", cfg_with(R"("network":{})", R"("network":{"mode":{"tap":null}})")), "",
       [](const RuntimeState& s) { EXPECT_EQ(s.vm_config.network.mode, NetworkMode::Tap); }},
      {doc("", cfg_with(R"("network":{})", R"("network":["none"],"mounts":[],"log_path":null)")), "",
       [](const RuntimeState& s) {
         // An array is read as a struct by position, so its first element is the mode.
         EXPECT_EQ(s.vm_config.network.mode, NetworkMode::None);
         EXPECT_TRUE(s.vm_config.mounts.empty());
         EXPECT_FALSE(s.vm_config.log_path);
       }},
      {doc("", cfg_with(R"("network":{})", R"("network":{"port_forwards":[{"host_port":1,"guest_port":2}]})")), "",
       [](const RuntimeState& s) { EXPECT_EQ(s.vm_config.network.port_forwards.at(0).protocol, "tcp"); }},
      {R"(["a","n","i",null,{"id":"a","name":"n","vcpu":1,"memory_mb":2,"kernel":["k","c"],"rootfs":["s","virtioblock"],)"
       R"("network":{},"init":[[]]},"running",7,null,null,null,"2025-01-02T03:04:05Z"])",
       "",
       [](const RuntimeState& s) {
         // The whole state may be an array too. This one has 11 of the 16 elements, ending at the
         // creation time, and the rest take their defaults; the three-element array among the
         // errors stops before required members and is refused.
         EXPECT_EQ(s.status, VmStatus::Running);
         EXPECT_EQ(s.vmm_pid, 7);
         EXPECT_EQ(s.vm_config.rootfs.type, RootfsType::VirtioBlock);
       }},
      {doc() + " \n\t", "", [](const RuntimeState&) {}},

      // Errors.
      {doc() + " x", "trailing characters at line 1 column 260", nullptr},
      {R"({"ID":"a"})", "missing field `id` at line 1 column 10", nullptr},
      {doc(R"(,"id":"a")"), "duplicate field `id` at line 1 column 263", nullptr},
      {doc(R"(,"vmm_pid":null)"), "invalid type: null, expected i32 at line 1 column 272", nullptr},
      {doc(R"(,"vmm_pid":4294967295)"), "invalid value: integer `4294967295`, expected i32 at line 1 column 278",
       nullptr},
      {doc(R"(,"status":"Running")"), "duplicate field `status` at line 1 column 267", nullptr},
      {R"({"status":"Running"})",
       "unknown variant `Running`, expected one of `created`, `running`, `stopped`, `failed` at line 1 column 19",
       nullptr},
      {doc(R"(,"stopped_at":"yesterday")"),
       "invalid value: string \"yesterday\", expected an RFC 3339 formatted date and time string at line 1 column 282",
       nullptr},
      {doc(R"(,"stopped_at":5)"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 272", nullptr},
      {doc(R"(,"network_state":{"ovalnet_enabled":null})"),
       "invalid type: null, expected a boolean at line 1 column 297", nullptr},
      {doc(R"(,"network_state":{"ovalnet_peers":null})"),
       "invalid type: null, expected a sequence at line 1 column 295", nullptr},
      {R"(["a","n","i"])", "invalid length 3, expected struct RuntimeState with 16 elements at line 1 column 13",
       nullptr},
      {doc("", cfg_with(R"("vcpu":1)", R"("vcpu":4294967296)")),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 87", nullptr},
      {doc("", cfg_with(R"("vcpu":1)", R"("vcpu":-1)")),
       "invalid value: integer `-1`, expected u32 at line 1 column 79", nullptr},
      {doc("", cfg_with(R"("vcpu":1)", R"("vcpu":2.0)")),
       "invalid type: floating point `2.0`, expected u32 at line 1 column 80", nullptr},
      {doc("", cfg_with(R"("network":{})", R"("network":{"mode":"TAP"})")),
       "unknown variant `TAP`, expected one of `tap`, `ovalnet`, `none` at line 1 column 194", nullptr},
      {doc("", cfg_with(R"("network":{})", R"("network":{"mode":null})")), "expected value at line 1 column 190",
       nullptr},
      {doc("", cfg_with(R"("type":"virtiofs")", R"("type":"ext4")")),
       "unknown variant `ext4`, expected `virtioblock` or `virtiofs` at line 1 column 165", nullptr},
      {doc("", cfg_with(R"(,"type":"virtiofs")", "")), "missing field `type` at line 1 column 152", nullptr},
      {doc("", cfg_with(R"("network":{})", R"("network":{"port_forwards":[{"host_port":65536,"guest_port":1}]})")),
       "invalid value: integer `65536`, expected u16 at line 1 column 217", nullptr},
      {doc("", cfg_with(R"("init":{"cmd":[]})", R"("init":{"cmd":[],"cmd":[]})")),
       "duplicate field `cmd` at line 1 column 207", nullptr},
      {doc("", cfg_with(R"("init":{"cmd":[]})", R"("init":{"cmd":[]},"mounts":null)")),
       "invalid type: null, expected a sequence at line 1 column 215", nullptr},
      {doc("", cfg_with(R"("kernel":{"path":"k","cmdline":"c"})", R"("kernel":["k"])")),
       "invalid length 1, expected struct KernelConfig with 3 elements at line 1 column 107", nullptr},
      {doc("", cfg_with(R"("network":{})", R"("network":null)")),
       "invalid type: null, expected struct NetworkConfig at line 1 column 185", nullptr},
      {doc("", cfg_with(R"(,"network":{})", "")), "missing field `network` at line 1 column 189", nullptr},
  };
  // An unexpected outcome ends the test at that row, since the result could not be used; a
  // differing message is only recorded and the later rows still run.
  for (const auto& c : cases) {
    auto r = parse_runtime_state(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << "\n" << r.error().message();
      // A fatal assertion inside a check returns from that check alone, so the loop carries on
      // with the next row.
      c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

// Reads a document with nulls, an unknown member and omitted defaults, then looks at what is left
// after writing it.
TEST(StateJson, WrittenFormDropsNullsAndUnknownsAndAddsDefaults) {
  auto r = parse_runtime_state(doc(R"(,"exit_code":null,"x":1,"storage_state":{"virtiofs_pid":null})",
                                   cfg_with(R"("network":{})", R"("network":{"ovalnet_peers":[]},"state_dir":null)")));
  ASSERT_TRUE(r) << r.error().message();
  auto text = runtime_state_to_json(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("null"), std::string::npos);
  EXPECT_EQ(text->find("\"x\""), std::string::npos);
  // The empty `ovalnet_peers` list is dropped while the default mode is spelled out, so the mode
  // is the only member of the object.
  EXPECT_NE(text->find("\"network\": {\n      \"mode\": \"ovalnet\"\n    }"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"storage_state\": {},"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"vsock_cid\": 0"), std::string::npos);
  EXPECT_NE(text->find("\"read_only\": false"), std::string::npos);
  // The text ends at the brace, without a final line feed.
  EXPECT_EQ(text->back(), '}');
  auto again = parse_runtime_state(*text);
  ASSERT_TRUE(again);
  // Dropping and adding members changes only the text: read again, it gives an equal state.
  EXPECT_EQ(*again, *r);
}

// The byte 0xFF occurs nowhere in valid UTF-8. The text also lacks required members, so the
// expected message shows that the encoding is reported ahead of them.
TEST(StateJson, NotUtf8IsRefusedAsTextAndAsFile) {
  auto r = parse_runtime_state("{\"id\":\"\xff\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");

  RuntimeState bad = minimal_state();
  bad.name = "\xff";
  // The writer refuses such a name too, so a state it has written can be read back as far as
  // encoding goes.
  EXPECT_FALSE(runtime_state_to_json(bad));
}

class LoadRuntimeState : public ::testing::Test {
 protected:
  // Must stay declared before `vms_`, which is initialised from its path.
  vorn_test_support::TempDir temp_{"kavrik_load"};
  fs::path vms_ = temp_.path();
};

TEST_F(LoadRuntimeState, ErrorKindsAndTheLockFile) {
  // No VM directory: an Io error and nothing created.
  auto missing_dir = load_runtime_state(vms_, "0123456789ab");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), Error::Kind::Io);
  EXPECT_FALSE(fs::exists(vms_ / "0123456789ab"));

  // A directory without state.json: Io (not found), and a read takes no lock,
  // so it creates no lock file either.
  fs::create_directories(vms_ / "0123456789ab");
  auto no_file = load_runtime_state(vms_, "0123456789ab");
  ASSERT_FALSE(no_file);
  ASSERT_NE(no_file.error().io_cause(), nullptr);
  EXPECT_EQ(no_file.error().io_cause()->code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(vms_ / "0123456789ab" / "state.lock"));

  // Replaces the content of the same state.json, as the next two steps do, so only the file's text
  // differs between them.
  ASSERT_TRUE(vorn_common::write_file_atomic(vms_ / "0123456789ab" / "state.json", "{\"id\":\"\xff\"}"));
  auto not_utf8 = load_runtime_state(vms_, "0123456789ab");
  ASSERT_FALSE(not_utf8);
  // Bad encoding is reported as an IO error, while readable text with wrong content, as in the
  // next step, is a JSON error.
  EXPECT_EQ(not_utf8.error().display(), "IO error: stream did not contain valid UTF-8");

  ASSERT_TRUE(vorn_common::write_file_atomic(vms_ / "0123456789ab" / "state.json", "{}"));
  auto bad_json = load_runtime_state(vms_, "0123456789ab");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().display(), "JSON error: missing field `id` at line 1 column 2");

  ASSERT_TRUE(vorn_common::write_file_atomic(vms_ / "0123456789ab" / "state.json", golden("state_full.json")));
  auto ok = load_runtime_state(vms_, "0123456789ab");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, full_state());

  // None of these ids names a direct child of `vms_`: the empty one and "." lead to `vms_` itself,
  // ".." to its parent, and "a/b" one level too deep.
  for (const char* planted : {"..", ".", "", "a/b", "../../x"}) {
    auto refused = load_runtime_state(vms_, planted);
    ASSERT_FALSE(refused) << planted;
    EXPECT_EQ(refused.error().kind(), Error::Kind::Io);
  }
}

}  // namespace
}  // namespace kavrik
