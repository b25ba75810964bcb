/*
 * Writes cloud records as JSON text in one pass, reads SSH key entries back from parsed JSON, and
 * maps enum values to their texts and back. A record writer puts an ObjectWriter on a string,
 * appends members in a fixed order and closes the object. Bad UTF-8 only sets a flag during
 * writing and is reported at the end, so after an error the caller's buffer holds text that must
 * be dropped. The reading side checks shape and types strictly and returns the first problem as a
 * message.
 */
#include "vorn_compute_server/cloud/model.hpp"

#include "pelto/canonical.hpp"
#include "vorn_common/field_table.hpp"

#include <charconv>

namespace vorn_compute_server::cloud {

namespace strict = vorn_common::strict;

// ---- Enumerations ------------------------------------------------------------

std::string_view node_status_text(NodeStatus s) noexcept { return kNodeStatusTexts.at(static_cast<std::size_t>(s)); }
// The enumerator's number is the index into the text table, so both must keep the same order. A
// value beyond the table makes `at` throw, which ends the process because the function is
// noexcept.
std::string_view slice_status_text(SliceStatus s) noexcept { return kSliceStatusTexts.at(static_cast<std::size_t>(s)); }
std::string_view vm_state_text(VmState s) noexcept { return kVmStateTexts.at(static_cast<std::size_t>(s)); }

namespace {
// The inverse of the text lookups: the index of the matching text is cast back to the enum, which
// holds only while enumerators count up from 0 in table order. E can't be deduced and must be
// named by the caller.
template <class E, std::size_t N>
std::optional<E> match_text(const std::array<std::string_view, N>& texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  // The comparison is exact and case-sensitive, so "Running" does not match "running" and ends up
  // here.
  return std::nullopt;
}
}  // namespace

std::optional<NodeStatus> parse_node_status(std::string_view text) noexcept {
  return match_text<NodeStatus>(kNodeStatusTexts, text);
}
std::optional<SliceStatus> parse_slice_status(std::string_view text) noexcept {
  return match_text<SliceStatus>(kSliceStatusTexts, text);
}
std::optional<VmState> parse_vm_state(std::string_view text) noexcept {
  return match_text<VmState>(kVmStateTexts, text);
}

// Presents a VM as a deployment log: the VM's own sid serves as the deployment id, and its
// timestamps become the log's.
DeploymentLog deployment_log_from_vm(const Vm& vm) {
  DeploymentLog log;
  log.deployment_id = wexo::sid_display(vm.sid);
  log.lines = vm.logs;
  // A recorded status wins over the state: a VM in Error with log_status "queued" reports
  // "queued". Only presence is tested, so an empty recorded text also wins.
  if (vm.log_status) {
    log.status = *vm.log_status;
  } else {
    switch (vm.state) {
      case VmState::Provisioning:
      case VmState::Starting:
      case VmState::Stopping:
      case VmState::Restarting: log.status = "running"; break;
      case VmState::Error: log.status = "failed"; break;
      // Running, Stopped and Deleted end here. A newly added state would also count as completed,
      // with no compiler warning, unless it gets a case above.
      default: log.status = "completed"; break;
    }
  }
  log.started_at = vm.created_at;
  log.updated_at = vm.updated_at;
  return log;
}

// ---- JSON text writers -------------------------------------------------------

namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in text value";

// Writes the members of one object: `first` tells whether a comma is due.
class ObjectWriter {
 public:
  // The opening brace is written at construction, so a nested writer must be created only after
  // the outer `key` call. The string is held by reference and must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  void close() { out_ += '}'; }
  [[nodiscard]] bool ok() const { return ok_; }

  // The name is copied without escaping, so it must not contain quotes, backslashes or control
  // characters. The caller must append exactly one value afterwards.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    write_string(value);
  }
  // An absent value leaves the member out instead of writing null; a present but empty one is
  // written as "".
  void optional(std::string_view name, const std::optional<std::string>& value) {
    if (value) string(name, *value);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion always fits
    // and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void string_list(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    out_ += '[';
    // Commas between elements are tracked apart from `first_`, which belongs to the enclosing
    // object. An empty list gives [].
    bool first = true;
    for (const auto& v : values) {
      if (!first) out_ += ',';
      first = false;
      write_string(v);
    }
    out_ += ']';
  }

  // Copies stretches of ordinary bytes in one go and breaks them only at a byte that needs an
  // escape. For a"b the loop appends a, then the escaped quote, and the b is added after the loop.
  // Invalid UTF-8 does not stop the writing; it only clears `ok_`.
  void write_string(std::string_view s) {
    if (!pelto::is_valid_utf8(s)) ok_ = false;
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Without the unsigned cast, the bytes of multi-byte characters could be negative and fall
      // below 0x20. As it is, they pass through unescaped.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.data() + run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case 0x08: out_ += "\\b"; break;
        case 0x09: out_ += "\\t"; break;
        case 0x0A: out_ += "\\n"; break;
        case 0x0C: out_ += "\\f"; break;
        case 0x0D: out_ += "\\r"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        }
      }
    }
    // Adds what follows the last escape, or the whole text if there was none.
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  // Lets a nested writer append to the same buffer.
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
  // Once false it stays false, so one check after the last member covers every string written by
  // this writer.
  bool ok_ = true;
};

// Call it once, after the last member. The brace is closed even when an error is returned.
tl::expected<void, std::string> finish(ObjectWriter& w) {
  w.close();
  if (!w.ok()) return tl::make_unexpected(std::string(kInvalidUtf8));
  return {};
}

// The inner writer has its own flag, which the outer one never sees, so the result is carried out
// through `ok`. Brackets and commas between entries are left to the caller.
void write_entry(ObjectWriter& outer, const SshKeyEntry& e, bool& ok) {
  ObjectWriter w(outer.out());
  w.string("label", e.label);
  w.string("value", e.value);
  w.boolean("enabled", e.enabled);
  w.close();
  ok = ok && w.ok();
}

// The reservation only saves early reallocations; it is no limit on the length.
std::string fresh_buffer() {
  std::string out;
  out.reserve(128);
  return out;
}

}  // namespace

// The order of the calls is the order of members in the output, and the tests compare it byte for
// byte.
tl::expected<std::string, std::string> compute_node_to_json(const ComputeNode& node) {
  std::string out = fresh_buffer();
  ObjectWriter w(out);
  w.string("sid", wexo::sid_display(node.sid));
  w.number("created_at", node.created_at);
  w.number("updated_at", node.updated_at);
  w.optional("name", node.name);
  w.string("hostname", node.hostname);
  w.number("total_memory_gb", node.total_memory_gb);
  w.number("total_disk_gb", node.total_disk_gb);
  w.number("reserved_memory_gb", node.reserved_memory_gb);
  w.number("slice_count", node.slice_count);
  w.string("status", node_status_text(node.status));
  if (auto r = finish(w); !r) return tl::make_unexpected(r.error());
  return out;
}

// Appends to `out` without clearing it, so a caller can build a list around several records. After
// an error `out` may end in an incomplete object.
tl::expected<void, std::string> vm_to_json(const Vm& vm, std::string& out) {
  ObjectWriter w(out);
  w.string("sid", wexo::sid_display(vm.sid));
  w.number("created_at", vm.created_at);
  w.number("updated_at", vm.updated_at);
  w.optional("name", vm.name);
  w.string("slice_sid", vm.slice_sid);
  w.string("node_sid", vm.node_sid);
  w.string("state", vm_state_text(vm.state));
  // Writes only the name and colon; the nested writer then supplies the value. It must be finished
  // before the outer writer adds its next member.
  w.key("config");
  {
    ObjectWriter c(out);
    c.number("cpu_count", vm.config.cpu_count);
    c.string("image", vm.config.image);
    c.optional("network_config", vm.config.network_config);
    c.optional("extra_args", vm.config.extra_args);
    // The nested writer's UTF-8 flag is separate from that of `w`, so it has to be checked here or
    // a bad image text would go unreported.
    if (auto r = finish(c); !r) return r;
  }
  w.optional("secret", vm.secret);
  w.optional("job_id", vm.job_id);
  w.optional("hypervisor_id", vm.hypervisor_id);
  w.optional("ovalnet_ip", vm.ovalnet_ip);
  w.string_list("ssh_keys", vm.ssh_keys);
  w.string_list("logs", vm.logs);
  w.optional("log_status", vm.log_status);
  return finish(w);
}

tl::expected<std::string, std::string> vm_to_json_text(const Vm& vm) {
  std::string out = fresh_buffer();
  if (auto r = vm_to_json(vm, out); !r) return tl::make_unexpected(r.error());
  return out;
}

// Same appending contract as `vm_to_json`. A slice without a VM has no `vm_sid` member at all.
tl::expected<void, std::string> slice_to_json(const Slice& slice, std::string& out) {
  ObjectWriter w(out);
  w.string("sid", wexo::sid_display(slice.sid));
  w.number("created_at", slice.created_at);
  w.number("updated_at", slice.updated_at);
  w.optional("name", slice.name);
  w.string("node_sid", slice.node_sid);
  w.number("index", slice.index);
  w.number("memory_gb", slice.memory_gb);
  w.number("disk_gb", slice.disk_gb);
  w.string("status", slice_status_text(slice.status));
  w.optional("vm_sid", slice.vm_sid);
  return finish(w);
}

tl::expected<void, std::string> ssh_key_store_to_json(const SshKeyStore& store, std::string& out) {
  ObjectWriter w(out);
  w.string("sid", wexo::sid_display(store.sid));
  w.number("created_at", store.created_at);
  w.number("updated_at", store.updated_at);
  w.string("secret_hash", store.secret_hash);
  w.key("keys");
  out += '[';
  // Collects the flags of all entry writers, because `finish` below only knows about strings
  // written through `w` itself.
  bool ok = true;
  for (std::size_t i = 0; i < store.keys.size(); ++i) {
    if (i) out += ',';
    write_entry(w, store.keys[i], ok);
  }
  out += ']';
  if (!ok) return tl::make_unexpected(std::string(kInvalidUtf8));
  return finish(w);
}

tl::expected<void, std::string> deployment_log_to_json(const DeploymentLog& log, std::string& out) {
  ObjectWriter w(out);
  w.string("deployment_id", log.deployment_id);
  w.string_list("lines", log.lines);
  w.string("status", log.status);
  w.number("started_at", log.started_at);
  w.number("updated_at", log.updated_at);
  return finish(w);
}

// The outermost value is an array, so no enclosing ObjectWriter exists and brackets and commas are
// placed by hand. No entries gives "[]".
tl::expected<std::string, std::string> ssh_key_entries_to_json(const std::vector<SshKeyEntry>& entries) {
  std::string out = fresh_buffer();
  out += '[';
  bool ok = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    ObjectWriter w(out);
    w.string("label", entries[i].label);
    w.string("value", entries[i].value);
    w.boolean("enabled", entries[i].enabled);
    w.close();
    ok = ok && w.ok();
  }
  out += ']';
  if (!ok) return tl::make_unexpected(std::string(kInvalidUtf8));
  return out;
}

// A bare number is a complete JSON text, so -1 is simply "-1".
std::string exit_code_to_json(std::int32_t code) { return std::to_string(code); }

// ---- Reading key entries from JSON ------------------------------------------

namespace {

using JsonNode = nlohmann::json;

// How a JSON value is named in "invalid type" messages.
std::string json_found(const JsonNode& v) {
  // Every kind is listed without a default, which lets the compiler point out a kind added later.
  switch (v.type()) {
    case JsonNode::value_t::null: return "null";
    case JsonNode::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case JsonNode::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned. Reading them as such keeps values above
    // the signed 64-bit maximum correct in the message.
    case JsonNode::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case JsonNode::value_t::number_float: {
      std::string text = pelto::canonical_write_value(pelto::PeltoValue(v.get<double>()), false);
      return fmt::format("floating point `{}`", text);
    }
    // The replace handler substitutes invalid UTF-8, where the default handler would throw while
    // an error message is being built.
    case JsonNode::value_t::string: {
      // The string as a JSON text, which is how clients wrote it.
      return "string " + v.dump(-1, ' ', false, JsonNode::error_handler_t::replace);
    }
    case JsonNode::value_t::array: return "sequence";
    case JsonNode::value_t::object: return "map";
    case JsonNode::value_t::binary: return "byte array";
    case JsonNode::value_t::discarded: break;
  }
  return "unit value";
}

// Nothing is coerced: the number 1 is refused, not turned into "1". On error `out` keeps its old
// value.
tl::expected<void, std::string> read_json_string(std::string& out, const JsonNode& v) {
  if (!v.is_string()) return tl::make_unexpected(strict::invalid_type(json_found(v), "a string"));
  out = v.get_ref<const std::string&>();
  return {};
}
// Only true and false are accepted; 0, 1 and the string "true" are refused.
tl::expected<void, std::string> read_json_bool(bool& out, const JsonNode& v) {
  if (!v.is_boolean()) return tl::make_unexpected(strict::invalid_type(json_found(v), "a boolean"));
  out = v.get<bool>();
  return {};
}

// The second column says whether the field is required. A missing `enabled` is therefore no error,
// and the entry keeps its initial value.
constexpr std::array<strict::Field<SshKeyEntry, JsonNode>, 3> kEntryJsonFields{{
    {"label", true, [](SshKeyEntry& e, const JsonNode& v) { return read_json_string(e.label, v); }},
    {"value", true, [](SshKeyEntry& e, const JsonNode& v) { return read_json_string(e.value, v); }},
    {"enabled", false, [](SshKeyEntry& e, const JsonNode& v) { return read_json_bool(e.enabled, v); }},
}};

// Pairs a key with its value without copying either. Both refer into the parsed document, so a
// member must not outlive it.
struct JsonMember {
  std::string_view first;
  const JsonNode& second;
};

}  // namespace

// Takes an entry as an object or as a positional array: {"label":"a","value":"k"} and ["a","k"]
// give the same result.
tl::expected<SshKeyEntry, std::string> ssh_key_entry_from_json(const nlohmann::json& value) {
  SshKeyEntry entry;
  if (value.is_object()) {
    std::vector<JsonMember> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.push_back(JsonMember{it.key(), it.value()});
    auto r = strict::read_fields<SshKeyEntry, JsonNode>(kEntryJsonFields, members, entry);
    if (!r) return tl::make_unexpected(std::move(r.error().message));
    return entry;
  }
  if (value.is_array()) {
    constexpr std::string_view kExpect = "struct SshKeyEntry with 3 elements";
    // Length is checked before element types, so ["a"] reports a length of 1. The last element,
    // `enabled`, is optional, which makes two or three elements valid.
    if (value.size() < 2) return tl::make_unexpected(strict::invalid_length(value.size(), kExpect));
    if (value.size() > 3) return tl::make_unexpected(strict::invalid_length(value.size(), "fewer elements in array"));
    if (auto r = read_json_string(entry.label, value[0]); !r) return tl::make_unexpected(r.error());
    if (auto r = read_json_string(entry.value, value[1]); !r) return tl::make_unexpected(r.error());
    if (value.size() == 3) {
      if (auto r = read_json_bool(entry.enabled, value[2]); !r) return tl::make_unexpected(r.error());
    }
    return entry;
  }
  return tl::make_unexpected(strict::invalid_type(json_found(value), "struct SshKeyEntry"));
}

// All or nothing: the first bad entry ends the reading, and its message is passed on without the
// entry's position. The order is kept, and an empty array gives an empty list.
tl::expected<std::vector<SshKeyEntry>, std::string> ssh_key_entries_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return tl::make_unexpected(strict::invalid_type(json_found(value), "a sequence"));
  std::vector<SshKeyEntry> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto entry = ssh_key_entry_from_json(e);
    if (!entry) return tl::make_unexpected(std::move(entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace vorn_compute_server::cloud
