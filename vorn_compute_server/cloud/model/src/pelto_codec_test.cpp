/*
 * Pins the exact bytes the encoders write and the exact messages the decoders give, including line
 * and column. Fixed records and small documents cover the worked forms, the defaults, the number
 * limits and the failures of each stage. A last test sends generated records through encode,
 * decode and encode again, and compares the text with the one made from the record's TOML table.
 * Expected positions count from the line after the prefix, so changing a document helper shifts
 * the numbers in the cases built on it.
 */
#include "vorn_compute_server/cloud/pelto_codec.hpp"
#include "vorn_compute_server/cloud/model_toml.hpp"

#include "record_gen.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vorn_compute_server::cloud;

namespace {

// Matches the text in WorkedSliceExample field by field. name and vm_sid stay unset, so their keys
// must not appear there.
Slice worked_slice() {
  Slice s;
  s.sid = wexo::Sid{2, 4};
  s.created_at = 1700000000;
  s.updated_at = 1700000000;
  s.node_sid = "0001";
  s.index = 0;
  s.memory_gb = 4;
  s.disk_gb = 50;
  s.status = SliceStatus::Free;
  return s;
}

// Sets no timestamps, optional texts, lists or request numbers. Several tests rely on that: they
// compare against the defaults or change one field at a time.
Vm bare_vm() {
  Vm v;
  v.sid = wexo::Sid{5, 4};
  v.slice_sid = "0002";
  v.node_sid = "0001";
  v.state = VmState::Running;
  v.config.cpu_count = 2;
  v.config.image = "ubuntu";
  return v;
}

// The display text of a failed decode, or "ok".
template <class F>
std::string decode_error(F decode, const std::string& text) {
  // Returns the full display text, so the expected strings in the cases include the prefix that
  // the error kind adds, such as "TOML parse error: ".
  auto r = decode(text);
  return r ? "ok" : r.error().display();
}

std::string vm_doc(const std::string& extra) {
  return "O:\nslice_sid = \"0002\"\nnode_sid = \"0001\"\nconfig = { cpu_count = 2, image = \"i\" }\n" + extra;
}

}  // namespace

TEST(PeltoCodec, WorkedSliceExample) {
  const std::string expected =
      "O:\n"
      "created_at = 1700000000\n"
      "disk_gb = 50\n"
      "index = 0\n"
      "memory_gb = 4\n"
      "node_sid = \"0001\"\n"
      "sid = \"0002\"\n"
      "status = \"free\"\n"
      "updated_at = 1700000000\n";
  auto text = encode_slice_pelto(worked_slice());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  // Decodes the literal text and not the encoder's output, so the reader is checked on its own
  // against the same example.
  auto back = decode_slice_pelto(expected);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, worked_slice());
}

// Separates the two kinds of empty: optional texts and zero request numbers leave no line, while
// empty lists and zero timestamps are written out.
TEST(PeltoCodec, VmWithoutOptionalsWritesOnlyItsRequiredKeys) {
  auto text = encode_vm_pelto(bare_vm());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "O:\n"
            "config = { cpu_count = 2, image = \"ubuntu\" }\n"
            "created_at = 0\n"
            "logs = []\n"
            "node_sid = \"0001\"\n"
            "sid = \"0005\"\n"
            "slice_sid = \"0002\"\n"
            "ssh_keys = []\n"
            "state = \"running\"\n"
            "updated_at = 0\n");
  auto back = decode_vm_pelto(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare_vm());
}

TEST(PeltoCodec, RequestNumbersAreWrittenOnlyOnceTheyAreSet) {
  Vm v = bare_vm();
  v.request = 4;
  v.job_request = 3;
  auto text = encode_vm_pelto(v);
  ASSERT_TRUE(text);
  // The search strings include the neighbouring lines, so they prove the sorted place of each
  // number as well as its presence: job_request directly before logs, request between node_sid and
  // sid.
  EXPECT_NE(text->find("job_request = 3\nlogs = []\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("node_sid = \"0001\"\nrequest = 4\nsid = "), std::string::npos) << *text;
  auto back = decode_vm_pelto(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

// Within a section the keys are sorted too, so enabled comes first although it is the last member
// of the entry. A blank line goes before each header.
TEST(PeltoCodec, KeyStoreWritesItsEntriesAsSections) {
  SshKeyStore s;
  s.sid = wexo::Sid{7, 4};
  s.secret_hash = "h";
  s.keys = {{"laptop", "ssh-ed25519 AAA", true}, {"old", "ssh-rsa B", false}};
  auto text = encode_ssh_key_store_pelto(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "O:\ncreated_at = 0\nsecret_hash = \"h\"\nsid = \"0007\"\nupdated_at = 0\n\n"
            "[[keys]]\nenabled = true\nlabel = \"laptop\"\nvalue = \"ssh-ed25519 AAA\"\n\n"
            "[[keys]]\nenabled = false\nlabel = \"old\"\nvalue = \"ssh-rsa B\"\n");
  // With no entries left the sections are gone and "keys = []" shows up in the middle of the plain
  // keys, not at the end where the sections stood.
  s.keys.clear();
  EXPECT_EQ(*encode_ssh_key_store_pelto(s),
            "O:\ncreated_at = 0\nkeys = []\nsecret_hash = \"h\"\nsid = \"0007\"\nupdated_at = 0\n");
}

// An absent secret and an empty one mean different things to the record, so the empty one has to
// come back as a present, empty value.
TEST(PeltoCodec, EmptyOptionalTextIsKeptApartFromAbsent) {
  Vm v = bare_vm();
  v.secret = "";
  auto text = encode_vm_pelto(v);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("secret = \"\"\n"), std::string::npos);
  auto back = decode_vm_pelto(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->secret, std::optional<std::string>(""));
}

TEST(PeltoCodec, MissingDefaultableKeysTakeTheirDefaults) {
  auto vm = decode_vm_pelto(vm_doc("state = \"stopped\"\n"));
  ASSERT_TRUE(vm) << vm.error().display();
  EXPECT_EQ(vm->sid, (wexo::Sid{0, 4}));
  EXPECT_EQ(vm->created_at, 0u);
  EXPECT_TRUE(vm->ssh_keys.empty());
  EXPECT_TRUE(vm->logs.empty());
  EXPECT_FALSE(vm->name);
  // Records written before request numbers hold none.
  EXPECT_EQ(vm->request, 0u);
  EXPECT_EQ(vm->job_request, 0u);

  auto store = decode_ssh_key_store_pelto("O:\nsecret_hash = \"h\"\n[[keys]]\nlabel = \"l\"\nvalue = \"v\"\n");
  ASSERT_TRUE(store);
  ASSERT_EQ(store->keys.size(), 1u);
  // A key without the flag is read as disabled, not enabled.
  EXPECT_FALSE(store->keys[0].enabled);

  auto slice = decode_slice_pelto(
      "O:\nsid = \"00ab\"\nnode_sid = \"x\"\nindex = 1\nmemory_gb = 2\ndisk_gb = 9223372036854775807\nstatus = "
      "\"in_use\"\n");
  ASSERT_TRUE(slice) << slice.error().display();
  // The digits are base 36: a is 10 and b is 11, so "00ab" gives 10 * 36 + 11 = 371.
  EXPECT_EQ(slice->sid, (wexo::Sid{371, 4}));
  // This is the largest signed 64-bit integer, the highest value TOML text can carry into a u64
  // field.
  EXPECT_EQ(slice->disk_gb, 9223372036854775807u);
}

TEST(PeltoCodec, PrefixIsRequired) {
  // The near misses matter most: "O:" lacks the newline, "O:\r\n" has another byte before it, and
  // the lower-case "o:" shows that the match is case-sensitive.
  for (const std::string text : {"", "O:", "O:\r\nhostname = \"h\"\n", "hostname = \"h\"\n", "o:\n"}) {
    auto r = decode_compute_node_pelto(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, pelto::PeltoError::Kind::InvalidFormat);
    EXPECT_EQ(r.error().display(), "Invalid PELTO format: PELTO data must start with 'O:' prefix");
  }
}

// The key named is the first required row of the field table, not the first by name: for a Vm that
// is slice_sid, although config sorts earlier. No position follows, because the document root has
// no node to point at.
TEST(PeltoCodec, EmptyBodyNamesTheFirstRequiredKey) {
  EXPECT_EQ(decode_error(decode_compute_node_pelto, "O:\n"), "TOML parse error: missing field `hostname`");
  EXPECT_EQ(decode_error(decode_slice_pelto, "O:\n"), "TOML parse error: missing field `node_sid`");
  EXPECT_EQ(decode_error(decode_ssh_key_store_pelto, "O:\n"), "TOML parse error: missing field `secret_hash`");
  EXPECT_EQ(decode_error(decode_vm_pelto, "O:\n"), "TOML parse error: missing field `slice_sid`");
  // Both slice_sid and state are missing here, and the earlier row wins.
  EXPECT_EQ(decode_error(decode_vm_pelto, "O:\nnode_sid = \"1\"\nconfig = { cpu_count = 1, image = \"i\" }\n"),
            "TOML parse error: missing field `slice_sid`");
  EXPECT_EQ(decode_error(decode_vm_pelto, "O:\nslice_sid = \"2\"\nnode_sid = \"1\"\nstate = \"error\"\n"),
            "TOML parse error: missing field `config`");
}

TEST(PeltoCodec, VmReadErrors) {
  const std::string all_states =
      "expected one of `provisioning`, `stopped`, `starting`, `running`, `stopping`, `restarting`, `error`, `deleted`";
  struct Case {
    std::string extra;  // appended to a valid Vm document without `state` (its line 4 onwards)
    std::string error;  // "ok" or the display text
  };
  // The columns follow from the text: "state = " is 8 characters, so its value starts at column 9,
  // and in "state = { running = 1 }" the inner value starts at column 21. The first four cases are
  // the accepted spellings of one state: plain string, empty table, empty array and section
  // header.
  const std::vector<Case> cases = {
      {"state = \"running\"\n", "ok"},
      {"state = { running = {} }\n", "ok"},
      {"state = { running = [] }\n", "ok"},
      {"[state.running]\n", "ok"},
      {"state = \"Running\"\n", "TOML parse error: unknown variant `Running`, " + all_states + " at line 4 column 9"},
      {"state = { Running = {} }\n",
       "TOML parse error: unknown variant `Running`, " + all_states + " at line 4 column 9"},
      {"state = 3\n", "TOML parse error: wanted string or table at line 4 column 9"},
      {"state = {}\n", "TOML parse error: wanted exactly 1 element, found 0 elements at line 4 column 9"},
      {"state = { running = {}, stopped = {} }\n",
       "TOML parse error: wanted exactly 1 element, more than 1 element at line 4 column 9"},
      {"state = { running = { a = 1 } }\n", "TOML parse error: expected empty table at line 4 column 21"},
      {"state = { running = 1 }\n", "TOML parse error: expected table, found integer at line 4 column 21"},
      {"state = { running = [{ a = 1 }] }\n", "TOML parse error: expected empty array at line 4 column 21"},
      {"state = \"error\"\nsid = \"ab\"\n", "TOML parse error: invalid sid format: ab at line 5 column 7"},
      {"state = \"error\"\nsid = \"ABCD\"\n", "TOML parse error: invalid sid format: ABCD at line 5 column 7"},
      {"state = \"error\"\nsid = 1\n",
       "TOML parse error: invalid type: integer `1`, expected a string at line 5 column 7"},
      {"state = \"error\"\ncreated_at = -1\n",
       "TOML parse error: invalid value: integer `-1`, expected u64 at line 5 column 14"},
      {"state = \"error\"\ncreated_at = 1.5\n",
       "TOML parse error: invalid type: floating point `1.5`, expected u64 at line 5 column 14"},
      {"state = \"error\"\nlogs = \"x\"\n",
       "TOML parse error: invalid type: string \"x\", expected a sequence at line 5 column 8"},
      {"state = \"error\"\nlogs = [\"a\", 2]\n",
       "TOML parse error: invalid type: integer `2`, expected a string at line 5 column 14"},
      {"state = \"error\"\nname = true\n",
       "TOML parse error: invalid type: boolean `true`, expected a string at line 5 column 8"},
      // Failures are reported in document order, not key order.
      {"state = 5\ncreated_at = -1\n", "TOML parse error: wanted string or table at line 4 column 9"},
  };
  // The added text is printed on a mismatch, since the cases share one check and would otherwise
  // be hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(decode_error(decode_vm_pelto, vm_doc(c.extra)), c.error) << c.extra;
}

TEST(PeltoCodec, NestedRecordForms) {
  struct Case {
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[3, \"img\", \"net\", \"args\"]", "ok"},
      {"[3, \"img\"]",
       "TOML parse error: invalid length 2, expected struct VmConfig with 4 elements at line 1 column 10"},
      {"[3, \"i\", \"n\", \"a\", \"x\"]",
       "TOML parse error: invalid length 5, expected fewer elements in array at line 1 column 10"},
      {"\"x\"", "TOML parse error: invalid type: string \"x\", expected struct VmConfig at line 1 column 10"},
      {"{ image = \"i\" }", "TOML parse error: missing field `cpu_count` at line 1 column 10"},
      {"{ cpu_count = 4294967296, image = \"i\" }",
       "TOML parse error: invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {"{ cpu_count = 1, image = \"i\", extra = [1] }", "ok"},
  };
  for (const auto& c : cases) {
    const std::string doc = "O:\nconfig = " + c.config + "\nslice_sid = \"2\"\nnode_sid = \"1\"\nstate = \"error\"\n";
    EXPECT_EQ(decode_error(decode_vm_pelto, doc), c.error) << c.config;
  }
  auto vm = decode_vm_pelto(
      "O:\nconfig = [3, \"img\", \"net\", \"args\"]\nslice_sid = \"2\"\nnode_sid = \"1\"\nstate = \"error\"\n");
  ASSERT_TRUE(vm);
  // Accepting the array is not enough; the values must land in the right members, so the order of
  // the positions is compared here.
  EXPECT_EQ(vm->config, (VmConfig{3, "img", "net", "args"}));

  const std::vector<Case> entries = {
      {"[\"l\", \"v\"]", "ok"},
      {"[\"l\", \"v\", true]", "ok"},
      {"[\"l\"]", "TOML parse error: invalid length 1, expected struct SshKeyEntry with 3 elements at line 2 column 9"},
      {"{ label = \"l\", value = \"v\", enabled = \"true\" }",
       "TOML parse error: invalid type: string \"true\", expected a boolean at line 2 column 47"},
      {"{ label = \"l\" }", "TOML parse error: missing field `value` at line 2 column 9"},
      {"1", "TOML parse error: invalid type: integer `1`, expected struct SshKeyEntry at line 2 column 9"},
  };
  for (const auto& c : entries) {
    const std::string doc = "O:\nsecret_hash = \"h\"\nkeys = [" + c.config + "]\n";
    EXPECT_EQ(decode_error(decode_ssh_key_store_pelto, doc), c.error) << c.config;
  }
}

TEST(PeltoCodec, NumberRanges) {
  const auto node = [](const std::string& memory) {
    return "O:\nhostname = \"h\"\ntotal_memory_gb = " + memory +
           "\ntotal_disk_gb = 1\nreserved_memory_gb = 0\nslice_count = 1\nstatus = \"online\"\n";
  };
  // 4294967295 is the largest u32, and the cases after it step just outside the range on both
  // sides. A quoted number is a type error, not a range error, so its message reads differently.
  EXPECT_EQ(decode_error(decode_compute_node_pelto, node("4294967295")), "ok");
  EXPECT_EQ(decode_error(decode_compute_node_pelto, node("-1")),
            "TOML parse error: invalid value: integer `-1`, expected u32 at line 2 column 19");
  EXPECT_EQ(decode_error(decode_compute_node_pelto, node("4294967296")),
            "TOML parse error: invalid value: integer `4294967296`, expected u32 at line 2 column 19");
  EXPECT_EQ(decode_error(decode_compute_node_pelto, node("\"1\"")),
            "TOML parse error: invalid type: string \"1\", expected u32 at line 2 column 19");
}

// The bad line is the third of the text but the second of the body. The column is left open in the
// expectation, because it comes from the TOML parser and not from the record readers.
TEST(PeltoCodec, MalformedTomlReportsBodyLines) {
  auto r = decode_compute_node_pelto("O:\nhostname = \"h\"\nbroken\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pelto::PeltoError::Kind::ParseError);
  EXPECT_EQ(r.error().display().rfind("TOML parse error: ", 0), 0u);
  EXPECT_NE(r.error().display().find(" at line 2 column "), std::string::npos) << r.error().display();
  // A repeated key is the parser's business.
  auto dup = decode_compute_node_pelto("O:\nhostname = \"h\"\nhostname = \"i\"\n");
  // Duplicate keys fail during parsing, so the record readers never see them.
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().display().find(" at line 2 column "), std::string::npos) << dup.error().display();
}

TEST(PeltoCodec, UnknownKeysAreIgnoredAndDroppedOnRewrite) {
  // Mixes a comment, single quotes, trailing blanks, a quoted key, an unsorted key order and
  // unknown keys at the root and inside config. None of them may change the record.
  const std::string doc =
      "O:\n# written by hand\nstate='running'  \nzzz = { deep = [1, 2] }\n"
      "config = { image = \"ubuntu\", cpu_count = 2, colour = \"red\" }\n"
      "slice_sid = \"0002\"\n\"node_sid\" = \"0001\"\nsid = \"0005\"\n";
  auto vm = decode_vm_pelto(doc);
  ASSERT_TRUE(vm) << vm.error().display();
  EXPECT_EQ(*vm, bare_vm());
  // Compares the rewritten text as well: the foreign keys and the layout are gone, and what
  // remains is the canonical form.
  EXPECT_EQ(*encode_vm_pelto(*vm), *encode_vm_pelto(bare_vm()));

  auto store =
      decode_ssh_key_store_pelto("O:\nsecret_hash = \"h\"\n[[keys]]\nlabel = \"l\"\nvalue = \"v\"\nextra = 1\n");
  ASSERT_TRUE(store);
  // The missing flag is written out as enabled = false, so a rewrite makes the default visible in
  // the text.
  EXPECT_EQ(*encode_ssh_key_store_pelto(*store),
            "O:\ncreated_at = 0\nsecret_hash = \"h\"\nsid = \"0000\"\nupdated_at = 0\n\n"
            "[[keys]]\nenabled = false\nlabel = \"l\"\nvalue = \"v\"\n");
}

TEST(PeltoCodec, EncodeFailures) {
  Vm v = bare_vm();
  // This is 2 to the power of 63, one more than a signed 64-bit integer can hold, so it is the
  // smallest value that must fail.
  v.created_at = 9223372036854775808u;
  auto r = encode_vm_pelto(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pelto::PeltoError::Kind::SerializeError);
  EXPECT_EQ(r.error().display(), "TOML serialization error: u64 value was too large");

  ComputeNode n;
  n.total_disk_gb = UINT64_MAX;
  EXPECT_EQ(encode_compute_node_pelto(n).error().display(), "TOML serialization error: u64 value was too large");

  v = bare_vm();
  // The bytes e2 82 begin a three-byte UTF-8 character whose last byte is missing. The valid entry
  // before it shows that the check goes on through the list.
  v.logs = {"fine", "cut \xe2\x82"};
  EXPECT_EQ(encode_vm_pelto(v).error().display(), "TOML serialization error: invalid UTF-8 in string value");
  // The table builder reports the same words without the "TOML serialization error: " prefix,
  // which the display text of PeltoError adds.
  EXPECT_EQ(vm_to_toml(v).error(), "invalid UTF-8 in string value");

  // Several faults: the first in field order wins, as with the field writers.
  v.updated_at = UINT64_MAX;
  // The record now has three faults, counting the broken log line from above. updated_at is
  // checked before name and logs, so the u64 message must win on both paths.
  v.name = "\xff";
  EXPECT_EQ(encode_vm_pelto(v).error().display(), "TOML serialization error: u64 value was too large");
  EXPECT_EQ(vm_to_toml(v).error(), "u64 value was too large");
  SshKeyStore s;
  // The byte c0 never occurs in valid UTF-8. The label before it is good, so the failure has to
  // come from the value of the entry.
  s.keys = {{"ok", "\xc0", true}};
  EXPECT_EQ(encode_ssh_key_store_pelto(s).error().display(), "TOML serialization error: invalid UTF-8 in string value");
}

// encode -> decode -> encode over generated records: the record survives,
// the bytes are stable, and they are those of the record's TOML table written
// by the generic canonical writer.
TEST(PeltoCodec, GeneratedRecordsRoundTrip) {
  test_support::RecordGen gen(0x5eed);
  // Takes the four functions of a record type as arguments, so the same steps serve all of them.
  // The ASSERT macros need a function returning void and leave only this lambda when they fail.
  const auto check = [](const auto& record, auto encode, auto decode, auto to_table) {
    auto first = encode(record);
    ASSERT_TRUE(first) << first.error().display();
    auto table = to_table(record);
    ASSERT_TRUE(table);
    // Guards the hand-written key order in the encoders: a key written in the wrong place would
    // still decode correctly, but the bytes would differ from those of the canonical writer.
    ASSERT_EQ(*first, pelto::pelto_text(*table));
    auto back = decode(*first);
    ASSERT_TRUE(back) << back.error().display() << "\n" << *first;
    ASSERT_TRUE(*back == record) << *first;
    auto second = encode(*back);
    ASSERT_TRUE(second);
    ASSERT_EQ(*second, *first);
  };
  // Each round makes one record of each of the four types, so a full run checks 8000 records.
  for (int i = 0; i < 2000; ++i) {
    check(gen.compute_node(), encode_compute_node_pelto, decode_compute_node_pelto, compute_node_to_toml);
    check(gen.slice(), encode_slice_pelto, decode_slice_pelto, slice_to_toml);
    check(gen.vm(), encode_vm_pelto, decode_vm_pelto, vm_to_toml);
    check(gen.ssh_key_store(), encode_ssh_key_store_pelto, decode_ssh_key_store_pelto, ssh_key_store_to_toml);
    // A failed ASSERT inside the lambda does not end the test, so the loop has to stop itself;
    // otherwise one broken encoder could print thousands of failures.
    if (HasFatalFailure()) return;
  }
}
