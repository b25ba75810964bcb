/*
 * Tests the domain handler against a temporary store, from argument text to stored record to
 * answer text, and tests that the memory charged for a text covers what reading it holds. The
 * behaviour tests go through handle_request or the direct methods and compare exact texts and
 * sids, which works because each test starts with an empty store that numbers its records from
 * 0001. The memory tests build texts of about a megabyte, run the read under an AllocationMeter,
 * and require the charge to lie between the measured peak and a fixed multiple of it.
 */
#include "vorn_compute_server/cloud/rpc/compute_domain_handler.hpp"

#include "test_store.hpp"
#include "vorn_compute_server/cloud/rpc/object_handlers.hpp"
#include "vorn_compute_server/cloud/rpc/router.hpp"

#include <vorn_common/client_text.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>
#include <vorn_compute_server/cloud/service/ssh_keys.hpp>
#include <wexo/request_memory.hpp>
#include <wexo/wire.hpp>

#include <gtest/gtest.h>
#include <vorn_test_support/allocation_meter.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn_compute_server::cloud {
namespace {

using DomainHandlerTest = testing::TempStore;

// The id carries its own quotes, so comparing it in a response shows that it comes back byte for
// byte.
wexo::ObjectRequest request(std::string_view op, std::string argument = {}) {
  return wexo::ObjectRequest{"\"req\"", std::move(argument), wexo::parse_object_op(op)};
}

// Splits at newlines and sorts, so that a list can be compared without relying on its order. Empty
// text gives no lines at all, while a trailing newline gives an extra empty one: "a\n" becomes
// {"", "a"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes each type through new, set, get, exists, list and delete, then through its failures. The
// steps build on each other: the failures run while exactly one record of the type, `second`, is
// left.
TEST_F(DomainHandlerTest, EveryRecordTypeLivesThroughItsObjectOperations) {
  // The type is the prefix of the RPC method name and may differ from the directory its records
  // are kept in, as computenode and compute_node do.
  struct TypeCase {
    const char* type;
    const char* directory;
    const char* fresh_marker;  // a line of the fresh record's text
  };
  const TypeCase types[] = {
      {"computenode", "compute_node", "status = \"online\"\n"},
      {"slice", "slice", "status = \"free\"\n"},
      {"sshkeystore", "ssh_key_store", "keys = []\n"},
      {"vm", "vm", "state = \"provisioning\"\n"},
  };
  int next_id = 1;  // one id sequence across the types
  // Sids are the number in base 36, padded to four characters. With two sets per type, computenode
  // gets 0001 and 0002, slice 0003 and 0004, and vm ends with 0007 and 0008; reordering the types
  // or adding a set shifts all that follow.
  auto sid_text = [](int n) { return wexo::sid_encode_base36(static_cast<std::uint64_t>(n), 4); };
  for (const auto& t : types) {
    SCOPED_TRACE(t.type);
    const ComputeDomainHandler handler(store_, t.type);
    EXPECT_EQ(handler.type_name(), t.type);

    const auto fresh = handler.handle_request(request("new"));
    ASSERT_TRUE(fresh.success) << fresh.text;
    EXPECT_EQ(fresh.request_id, "\"req\"");
    EXPECT_EQ(fresh.text.rfind("O:\n", 0), 0u);
    // 0000 marks a record that has no id yet; setting such a text is what assigns one.
    EXPECT_NE(fresh.text.find("sid = \"0000\"\n"), std::string::npos);
    EXPECT_NE(fresh.text.find(t.fresh_marker), std::string::npos) << fresh.text;
    // This has to stay ahead of the first set, which creates the type's directory.
    EXPECT_FALSE(std::filesystem::exists(store_->vm.root() / t.directory)) << "new stores nothing";

    // Each set of a fresh text stores another object under a new id.
    const std::string first = sid_text(next_id++);
    const std::string second = sid_text(next_id++);
    const auto set1 = handler.handle_request(request("set", fresh.text));
    // The upper-case name must reach the same operation as "set".
    const auto set2 = handler.handle_request(request("SET", fresh.text));
    ASSERT_TRUE(set1.success && set2.success) << set1.text << set2.text;
    EXPECT_EQ(set1.text, first);
    EXPECT_EQ(set2.text, second);

    // The blanks and the newline around the sid are there to be trimmed by handle_request.
    const auto got = handler.handle_request(request("get", "  " + first + "\n"));
    ASSERT_TRUE(got.success) << got.text;
    EXPECT_NE(got.text.find("sid = \"" + first + "\"\n"), std::string::npos) << got.text;
    std::string expected_text = fresh.text;
    // The stored text may differ from the fresh one only in its sid. The replacement hits the
    // first "0000" in the text, so the sid has to come before any other field with that value.
    expected_text.replace(expected_text.find("0000"), 4, first);
    EXPECT_EQ(got.text, expected_text);

    EXPECT_EQ(handler.exists(first), "true");
    EXPECT_EQ(handler.handle_request(request("exists", " " + second + " ")).text, "true");
    EXPECT_EQ(handler.handle_request(request("exists", "zzzz")).text, "false");
    // An ill-formed sid is simply absent to exists, although get and delete refuse the same text
    // with an error.
    EXPECT_EQ(handler.handle_request(request("exists", "ABCD")).text, "false");

    EXPECT_EQ(lines(handler.handle_request(request("list")).text), (std::vector<std::string>{first, second}));

    const auto deleted = handler.handle_request(request("delete", first));
    EXPECT_TRUE(deleted.success);
    EXPECT_EQ(deleted.text, "") << "delete answers no text";
    EXPECT_EQ(handler.exists(first), "false");
    EXPECT_TRUE(handler.delete_(first)) << "deleting twice is fine";
    // With one record left, the list is the bare sid without a newline.
    EXPECT_EQ(handler.list(), second);

    // Failures, as the dispatcher receives them.
    struct ErrorRow {
      const char* op;
      std::string argument;
      std::string text;
    };
    const std::string unknown_find = "Redis operation error: " + unknown_method_message(std::string(t.type) + ".find");
    // Each text is compared as a prefix, so detail that a parser adds after it may vary. Three
    // blanks are trimmed to nothing and then count as a missing sid, while {"sid": 42} is taken as
    // the params and fails because its member is not a string. A bare 1000 or true is wrapped as a
    // string first, so it fails only at the lookup.
    const ErrorRow errors[] = {
        {"get", "", "Redis operation error: Missing required parameter: sid"},
        {"get", "   ", "Redis operation error: Missing required parameter: sid"},
        {"get", "{\"sid\": 42}", "Redis operation error: Missing required parameter: sid"},
        {"get", "ABCD", "Redis operation error: invalid sid format: ABCD"},
        {"get", "abcdefg", "Redis operation error: invalid sid format: abcdefg"},
        {"get", "zzzz", "Redis operation error: object not found: zzzz"},
        {"get", "1000", "Redis operation error: object not found: 1000"},  // a JSON number, still a sid
        {"get", "true", "Redis operation error: object not found: true"},
        {"get", "{\"sid\": \"zzzz\"}", "Redis operation error: object not found: zzzz"},
        {"delete", "ABCD", "Redis operation error: invalid sid format: ABCD"},
        {"exists", "", "Redis operation error: Missing required parameter: sid"},
        {"set", "", "Redis operation error: Missing required parameter: obj (PELTO string)"},
        {"set", "{\"obj\": 1}", "Redis operation error: Missing required parameter: obj (PELTO string)"},
        {"set", "not pelto", "Redis operation error: Invalid PELTO format: PELTO data must start with 'O:' prefix"},
        {"set", "O:\n", "Redis operation error: TOML parse error: missing field"},
        {"set", "O:\nsid = \"ab\"\n", "Redis operation error: TOML parse error: invalid sid format: ab"},
        {"find", "anything", unknown_find},
        {"spec", "", "Redis operation error: OpenRPC spec not available"},
        {"openrpc", "", "Redis operation error: OpenRPC spec not available"},
        {"Rename", "x", "Unknown method: Custom method 'rename' not supported"},
    };
    for (const auto& e : errors) {
      const auto reply = handler.handle_request(request(e.op, e.argument));
      EXPECT_FALSE(reply.success) << e.op << " " << e.argument;
      EXPECT_EQ(reply.request_id, "\"req\"");
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(reply.text.rfind(e.text, 0), 0u) << e.op << " " << e.argument << ": " << reply.text;
    }
    EXPECT_EQ(handler.list(), second) << "no failure changed the store";
  }
}

TEST_F(DomainHandlerTest, ArgumentsBecomeParamsByTheirOperation) {
  // An argument holding a JSON object is taken as the params themselves, so a
  // set may carry the whole params text.
  const ComputeDomainHandler slices(store_, "slice");
  const auto fresh = slices.new_();
  ASSERT_TRUE(fresh);
  // The argument is a JSON object, so it is not wrapped again under "obj"; the extra member must
  // not disturb the set.
  const auto stored = slices.set(nlohmann::json{{"obj", *fresh}, {"other", 1}}.dump());
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, "0001");
  EXPECT_TRUE(slices.get("{\"sid\":\"0001\"}"));
  // The domain-handler operations do not trim; only handle_request does.
  const auto padded = slices.get(" 0001");
  ASSERT_FALSE(padded);
  // The second blank after the colon belongs to the sid, which is quoted as it was given.
  EXPECT_EQ(padded.error().display(), "Redis operation error: invalid sid format:  0001");
}

TEST_F(DomainHandlerTest, ServiceCallsAndFixedAnswers) {
  const ComputeDomainHandler handler(store_, "vm");
  const auto unknown = handler.call_service("computeservice.bogus", nlohmann::json::object());
  ASSERT_FALSE(unknown);
  // Even an unknown method comes back with this kind, because every failed router reply is
  // converted the same way; only call_custom below yields an unknown-method error.
  EXPECT_EQ(unknown.error().kind(), wexo::Error::Kind::RedisOperation);
  EXPECT_EQ(unknown.error().display(), "Redis operation error: " + unknown_method_message("computeservice.bogus"));

  // A null params value is enough for list, and an empty store answers with empty text.
  const auto via_service = handler.call_service("vm.list", nullptr);
  ASSERT_TRUE(via_service);
  EXPECT_EQ(*via_service, "");
  // The params here are a JSON string, not an object. call_service does not wrap bare text as get
  // would, so the router finds no sid.
  const auto missing = handler.call_service("slice.get", "0001");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Redis operation error: Missing required parameter: sid");

  const auto custom = handler.call_custom("Reboot");
  ASSERT_FALSE(custom);
  // The direct method keeps the name's case, whereas "Rename" sent through handle_request is
  // reported as 'rename'.
  EXPECT_EQ(custom.error().display(), "Unknown method: Custom method 'Reboot' not supported");
  const auto find = handler.find("q");
  ASSERT_FALSE(find);
  EXPECT_EQ(find.error().display(), "Redis operation error: " + unknown_method_message("vm.find"));

  EXPECT_TRUE(handler.custom_methods().empty());
  EXPECT_FALSE(handler.openrpc_spec());
  EXPECT_FALSE(handler.supports_find());
  EXPECT_FALSE(handler.supports_custom());
  EXPECT_FALSE(handler.description());
}

TEST_F(DomainHandlerTest, VmSecretSurvivesAGetSetRoundTrip) {
  Vm vm;
  vm.slice_sid = "0002";
  vm.node_sid = "0001";
  vm.secret = "s3cret";
  // Stored through the database function, so that the secret is in place before the handler is
  // used at all.
  ASSERT_TRUE(wexo::db_set_vm(*store_, vm));
  // Reads the record past the handler, under the "__internal__" caller context, so the secret is
  // checked where it is kept and not in an answer. A failed read is reported and gives nullopt.
  auto stored_secret = [&]() -> std::optional<std::string> {
    auto back = wexo::with_caller_context("__internal__", [&] { return wexo::db_get_vm(*store_, "0001"); });
    EXPECT_TRUE(back);
    return back ? back->secret : std::nullopt;
  };

  const ComputeDomainHandler handler(store_, "vm");
  const auto got = handler.get("0001");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("secret"), std::string::npos) << "vm.get never hands the secret out";

  std::string edited = *got;
  // 17 is the length of node_sid = "0001" with its quotes. If the line were missing, find would
  // give npos and replace would throw.
  edited.replace(edited.find("node_sid = \"0001\""), 17, "node_sid = \"0009\"");
  ASSERT_EQ(handler.set(edited), "0001");
  EXPECT_EQ(stored_secret(), "s3cret") << "a text without a secret key keeps the stored one";
  auto reread = wexo::with_caller_context("x", [&] { return wexo::db_get_vm(*store_, "0001"); });
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->node_sid, "0009") << "the rest of the text is stored";

  // The line can be appended because the text from get has no secret key; TOML does not allow a
  // key to be defined twice.
  ASSERT_EQ(handler.set(*got + "secret = \"other\"\n"), "0001");
  EXPECT_EQ(stored_secret(), "other");
  // A missing key and an empty value must stay distinct: the first keeps the stored secret, the
  // second replaces it with an empty string.
  ASSERT_EQ(handler.set(*got + "secret = \"\"\n"), "0001");
  EXPECT_EQ(stored_secret(), "") << "an explicit empty secret clears it";

  // A new VM (sid 0000) has nothing to inherit.
  const auto fresh = handler.new_();
  ASSERT_TRUE(fresh);
  const auto new_sid = handler.set(*fresh);
  ASSERT_TRUE(new_sid);
  auto fresh_back = wexo::with_caller_context("__internal__", [&] { return wexo::db_get_vm(*store_, *new_sid); });
  ASSERT_TRUE(fresh_back);
  // The secret must be absent here, not merely empty.
  EXPECT_FALSE(fresh_back->secret.has_value());
}

// Appends whole pieces until the text has at least `bytes`, counting the head, so it may run over
// by part of a piece: "O:\n" with a limit of 10 and pieces like "k0=0\n" grows 3, 8, 13. The index
// lets a piece make its names unique. A piece must not be empty, or the loop would not end, and
// closing brackets are left to the caller.
std::string repeated_lines(std::string_view head, std::size_t bytes,
                           const std::function<std::string(std::size_t)>& piece) {
  std::string out(head);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += piece(i);
  return out;
}

// Base of the memory tests. The allocator has to be set before a meter runs, because how it maps
// large blocks changes the peak that is measured.
class RecordTextTest : public testing::TempStore {
 protected:
  void SetUp() override {
    wexo::keep_freed_memory_returnable();  // the daemon's allocator, whichever test ran first
    testing::TempStore::SetUp();
  }
};

// The shapes of record text that make a TOML tree dear, each large enough
// that what the test itself holds is lost in it. Each is its own test, so
// that every one stays well within a test's time in a sanitized build.
struct RecordTextShape {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture. The text is made only
  // when its test runs, and the large strings do not all exist at once.
  std::string (*make)();
};

constexpr std::size_t kLargeRecordText = std::size_t{1} << 20;

// Keys and plain table headers carry a running number, because a repeated one is an error in TOML
// and would end the parse early. [[t]] may repeat, as each header adds an element to the same
// array.
const RecordTextShape kRecordTextShapes[] = {
    {"dense_array",
     [] {
       return repeated_lines("O:\na=[0", kLargeRecordText, [](std::size_t) { return std::string(",0"); }) + "]\n";
     }},
    {"key_lines",
     [] {
       return repeated_lines("O:\n", kLargeRecordText, [](std::size_t i) { return "k" + std::to_string(i) + "=0\n"; });
     }},
    {"table_headers",
     [] {
       return repeated_lines("O:\n", kLargeRecordText, [](std::size_t i) { return "[t" + std::to_string(i) + "]\n"; });
     }},
    {"arrays_of_tables",
     [] { return repeated_lines("O:\n", kLargeRecordText, [](std::size_t) { return std::string("[[t]]\n"); }); }},
    {"inline_tables",
     [] {
       return repeated_lines("O:\na=[{}", kLargeRecordText, [](std::size_t) { return std::string(",{}"); }) + "]\n";
     }},
    {"nested_arrays",
     [] {
       // One array nested 100 deep comes first, then a wide one of empty arrays, so both depth and
       // number are exercised in one text.
       return "O:\na=" + std::string(100, '[') + std::string(100, ']') + "\n" +
              repeated_lines("b=[[]", kLargeRecordText, [](std::size_t) { return std::string(",[]"); }) + "]\n";
     }},
    {"short_strings",
     [] {
       return repeated_lines("O:\na=[\"x\"", kLargeRecordText, [](std::size_t) { return std::string(",\"x\""); }) +
              "]\n";
     }},
    {"dotted_keys",
     [] {
       return repeated_lines("O:\n", kLargeRecordText,
                             [](std::size_t i) { return "a.b" + std::to_string(i) + ".c=1\n"; });
     }},
    {"long_string", [] { return "O:\na=\"" + std::string(kLargeRecordText, 'x') + "\"\n"; }},
    // Characters toml++ must not classify make the reader parse a widened
    // copy first.
    {"non_ascii_string",
     [] {
       return repeated_lines("O:\na=\"", kLargeRecordText, [](std::size_t) { return std::string("\xC3\xA9"); }) +
              "\"\n";
     }},
    {"valid_record",
     [] {
       // This shape is a whole Vm record, so handling goes beyond the TOML tree to the record made
       // from it. The 9 is the length of "logs = []", which gives way to the long list.
       auto text = object_new<Vm>("1").result;
       const std::string logs =
           "logs = [" + repeated_lines("\"l\"", kLargeRecordText, [](std::size_t) { return std::string(",\"l\""); }) +
           "]";
       return text.replace(text.find("logs = []"), 9, logs);
     }},
};

class RecordTextChargeTest : public RecordTextTest, public ::testing::WithParamInterface<RecordTextShape> {};

// The charge of a record text given to `set`, taken before its handler reads
// it, covers the most that reading holds: the argument's copies and the TOML
// tree.
TEST_P(RecordTextChargeTest, TheChargeOfARecordTextCoversItsParse) {
  const std::string text = GetParam().make();
  const ComputeDomainHandler handler(store_, "vm");
  wexo::ObjectRequest request{"1", text, wexo::ObjectOp{wexo::ObjectOpKind::Set, {}}};
  const std::size_t charge = wexo::record_text_charge(text);
  std::int64_t peak = 0;
  {
    // The meter starts once the text, the request and the charge exist, so the peak holds only
    // what handling adds. The answer is ignored: a text refused as a record has still been parsed
    // by then.
    vorn_test_support::AllocationMeter meter;
    (void)handler.handle_request(request);
    peak = meter.peak();
  }
  EXPECT_LE(static_cast<std::size_t>(peak), charge) << text.size() << " bytes";
  // The ceiling keeps the charge from refusing texts that there is room for: with a peak of 10 MB,
  // a charge from 10 to 50 MB passes.
  EXPECT_LE(charge, 5 * static_cast<std::size_t>(peak)) << text.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordTextChargeTest, ::testing::ValuesIn(kRecordTextShapes),
                         [](const ::testing::TestParamInfo<RecordTextShape>& row) { return row.param.what; });

// What a request's handler is charged for the texts it reads again, as the
// server's allowance records it.
class RecordingAllowance final : public vorn_common::client_text::Allowance {
 public:
  // Grants every request and gives nothing back, so `taken` ends as the sum of all charges of one
  // read.
  bool take(std::size_t bytes) override {
    taken += bytes;
    return true;
  }
  std::size_t taken = 0;
};

// The key list of `set_ssh_keys` and an object operation's argument are
// charged, before they are read, at least what reading them holds, for texts
// of every shape that makes a tree dear.
TEST_F(RecordTextTest, TheChargeOfAKeyListOrAnArgumentCoversItsRead) {
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  const ComputeDomainHandler handler(store_, "vm");
  const auto key_list = [](const std::string& text) { (void)parse_key_list_json(text); };
  // get passes its text on untrimmed. Each argument text below opens with a brace and therefore
  // takes the path that is charged and parsed; other text would be wrapped without a charge.
  const auto argument = [&](const std::string& text) { (void)handler.get(text); };
  // Repeats `piece` after `head` up to the size and closes with `tail`, which must end whatever
  // the head left open.
  const auto listed = [](std::string_view head, std::string_view piece, std::string_view tail) {
    return repeated_lines(head, kLarge, [&](std::size_t) { return std::string(piece); }) + std::string(tail);
  };
  // The nested-array row opens 100 brackets and closes 99, so the pieces that follow land in the
  // outermost array and the tail closes it.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> read;
    std::string text;
  } cases[] = {
      {"key list: entries", key_list, listed("[[\"k\",\"v\"]", ",[\"k\",\"v\"]", "]")},
      {"key list: entry objects", key_list,
       listed("[{\"label\":\"k\",\"value\":\"v\"}", ",{\"label\":\"k\",\"value\":\"v\"}", "]")},
      {"key list: empty objects", key_list, listed("[{}", ",{}", "]")},
      {"key list: numbers", key_list, listed("[0", ",0", "]")},
      {"key list: nested arrays", key_list, listed(std::string(100, '[') + std::string(99, ']'), ",[]", "]")},
      {"key list: a long key", key_list, "[[\"k\",\"" + std::string(kLarge, 'x') + "\"]]"},
      {"key list: a non-ASCII label", key_list, listed("[[\"", "\xC3\xA9", "\",\"v\"]]")},
      {"argument: members", argument,
       repeated_lines("{\"m\":0", kLarge, [](std::size_t i) { return ",\"m" + std::to_string(i) + "\":0"; }) + "}"},
      {"argument: numbers", argument, listed("{\"sid\":[0", ",0", "]}")},
      {"argument: objects", argument, listed("{\"sid\":[{}", ",{}", "]}")},
      {"argument: a long sid", argument, "{\"sid\":\"" + std::string(kLarge, 'x') + "\"}"},
      {"argument: a non-ASCII sid", argument, listed("{\"sid\":\"", "\xC3\xA9", "\"}")},
  };
  for (const auto& c : cases) {
    // A fresh allowance for each case, or the charges of earlier rows would hide a shortfall in a
    // later one.
    RecordingAllowance allowance;
    std::int64_t peak = 0;
    {
      // The scope makes this allowance the one that reads in the block are charged to. It has to
      // be in place before the read starts.
      const vorn_common::client_text::Allowance::Scope scope(&allowance);
      vorn_test_support::AllocationMeter meter;
      c.read(c.text);
      peak = meter.peak();
    }
    // A read that asked for nothing would leave `taken` at 0 and fail here, so this also shows
    // that the charge is made at all.
    EXPECT_LE(static_cast<std::size_t>(peak), allowance.taken) << c.what << " (" << c.text.size() << " bytes)";
    // A looser ceiling than the one for record texts: a peak of 2 MB allows up to 16 MB.
    EXPECT_LE(allowance.taken, 8 * static_cast<std::size_t>(peak)) << c.what << " (" << c.text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
