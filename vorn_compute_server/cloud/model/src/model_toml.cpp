/*
 * Converts records into PeltoTable trees, the form in which they are encoded as TOML. Each field
 * helper adds one key to the table it is given or returns a message, and the record functions run
 * these helpers in a fixed order, stopping at the first failure. A record's table is local until
 * everything has succeeded, so callers get either a whole table or an error. The helpers keep out
 * values the format can't hold: integers above the signed 64-bit maximum and text that is not
 * UTF-8.
 */
#include "vorn_compute_server/cloud/model_toml.hpp"

#include <limits>

namespace vorn_compute_server::cloud {

using pelto::PeltoArray;
using pelto::PeltoTable;
using pelto::PeltoValue;

namespace {
constexpr std::string_view kTooLarge = "u64 value was too large";
constexpr std::string_view kNotUtf8 = "invalid UTF-8 in string value";

// A text that is not UTF-8 would be written, but no TOML reader would take
// the object back: refuse it here rather than store an unreadable object.
TomlFieldResult check_text(std::string_view text) {
  if (!pelto::is_valid_utf8(text)) return tl::make_unexpected(std::string(kNotUtf8));
  return {};
}
}  // namespace

// Stores the sid in its display form, as the JSON writers do. It can't report an error; the result
// type only lets it be called like the other field helpers.
TomlFieldResult toml_sid_field(PeltoTable& table, const wexo::Sid& sid) {
  table.set("sid", PeltoValue(wexo::sid_display(sid)));
  return {};
}

TomlFieldResult toml_u64_field(PeltoTable& table, std::string_view key, std::uint64_t value) {
  // TOML integers are signed 64-bit here: 9223372036854775807 is accepted and the next value
  // refused. Without the check the cast below would store it as a negative number.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::make_unexpected(std::string(kTooLarge));
  }
  table.set(std::string(key), PeltoValue(static_cast<std::int64_t>(value)));
  return {};
}

// Every 32-bit value fits a signed 64-bit integer, so no range check is needed.
TomlFieldResult toml_u32_field(PeltoTable& table, std::string_view key, std::uint32_t value) {
  table.set(std::string(key), PeltoValue(static_cast<std::int64_t>(value)));
  return {};
}

TomlFieldResult toml_string_field(PeltoTable& table, std::string_view key, const std::string& value) {
  // Checked before the key is set, so a refused text leaves the table as it was.
  if (auto r = check_text(value); !r) return r;
  table.set(std::string(key), PeltoValue(value));
  return {};
}

TomlFieldResult toml_optional_string_field(PeltoTable& table, std::string_view key,
                                           const std::optional<std::string>& value) {
  // TOML has no null, so absence is expressed by leaving the key out. A present empty string is
  // still written.
  if (!value) return {};
  return toml_string_field(table, key, *value);
}

// The array is completed before it is attached, so one bad element leaves the key unset. An empty
// list is still written, as an empty array.
TomlFieldResult toml_string_list_field(PeltoTable& table, std::string_view key,
                                       const std::vector<std::string>& values) {
  PeltoArray array;
  array.reserve(values.size());
  for (const auto& v : values) {
    if (auto r = check_text(v); !r) return r;
    array.emplace_back(v);
  }
  table.set(std::string(key), PeltoValue(std::move(array)));
  return {};
}

// The key name is fixed, so a table can hold only one status. The text comes from the enum table
// and skips the UTF-8 check.
TomlFieldResult node_status_to_toml(PeltoTable& table, NodeStatus status) {
  table.set("status", PeltoValue(node_status_text(status)));
  return {};
}

TomlFieldResult slice_status_to_toml(PeltoTable& table, SliceStatus status) {
  table.set("status", PeltoValue(slice_status_text(status)));
  return {};
}

// Fills a separate table and attaches it last; if a field is refused, the outer table gets no
// `config` key. The reservation covers both required and both optional keys.
TomlFieldResult vm_config_to_toml(PeltoTable& table, const VmConfig& config) {
  PeltoTable nested;
  nested.reserve(4);
  if (auto r = toml_u32_field(nested, "cpu_count", config.cpu_count); !r) return r;
  if (auto r = toml_string_field(nested, "image", config.image); !r) return r;
  if (auto r = toml_optional_string_field(nested, "network_config", config.network_config); !r) return r;
  if (auto r = toml_optional_string_field(nested, "extra_args", config.extra_args); !r) return r;
  table.set("config", PeltoValue(std::move(nested)));
  return {};
}

// Each step either adds its key or ends the conversion with its message.
#define VORN_TOML_FIELD(expr)                                          \
  do {                                                                 \
    if (auto r_ = (expr); !r_) return tl::make_unexpected(r_.error()); \
  } while (0)

tl::expected<PeltoTable, std::string> compute_node_to_toml(const ComputeNode& node) {
  PeltoTable t;
  // Ten is the number of keys when the optional name is present.
  t.reserve(10);
  VORN_TOML_FIELD(toml_sid_field(t, node.sid));
  VORN_TOML_FIELD(toml_u64_field(t, "created_at", node.created_at));
  VORN_TOML_FIELD(toml_u64_field(t, "updated_at", node.updated_at));
  VORN_TOML_FIELD(toml_optional_string_field(t, "name", node.name));
  VORN_TOML_FIELD(toml_string_field(t, "hostname", node.hostname));
  VORN_TOML_FIELD(toml_u32_field(t, "total_memory_gb", node.total_memory_gb));
  VORN_TOML_FIELD(toml_u64_field(t, "total_disk_gb", node.total_disk_gb));
  VORN_TOML_FIELD(toml_u32_field(t, "reserved_memory_gb", node.reserved_memory_gb));
  VORN_TOML_FIELD(toml_u32_field(t, "slice_count", node.slice_count));
  VORN_TOML_FIELD(node_status_to_toml(t, node.status));
  return t;
}

// Leaves `name` and `vm_sid` out when absent, so a free, unnamed slice has eight keys.
tl::expected<PeltoTable, std::string> slice_to_toml(const Slice& slice) {
  PeltoTable t;
  t.reserve(10);
  VORN_TOML_FIELD(toml_sid_field(t, slice.sid));
  VORN_TOML_FIELD(toml_u64_field(t, "created_at", slice.created_at));
  VORN_TOML_FIELD(toml_u64_field(t, "updated_at", slice.updated_at));
  VORN_TOML_FIELD(toml_optional_string_field(t, "name", slice.name));
  VORN_TOML_FIELD(toml_string_field(t, "node_sid", slice.node_sid));
  VORN_TOML_FIELD(toml_u32_field(t, "index", slice.index));
  VORN_TOML_FIELD(toml_u32_field(t, "memory_gb", slice.memory_gb));
  VORN_TOML_FIELD(toml_u64_field(t, "disk_gb", slice.disk_gb));
  VORN_TOML_FIELD(slice_status_to_toml(t, slice.status));
  VORN_TOML_FIELD(toml_optional_string_field(t, "vm_sid", slice.vm_sid));
  return t;
}

tl::expected<PeltoTable, std::string> vm_to_toml(const Vm& vm) {
  PeltoTable t;
  t.reserve(15);
  VORN_TOML_FIELD(toml_sid_field(t, vm.sid));
  VORN_TOML_FIELD(toml_u64_field(t, "created_at", vm.created_at));
  VORN_TOML_FIELD(toml_u64_field(t, "updated_at", vm.updated_at));
  VORN_TOML_FIELD(toml_optional_string_field(t, "name", vm.name));
  VORN_TOML_FIELD(toml_string_field(t, "slice_sid", vm.slice_sid));
  VORN_TOML_FIELD(toml_string_field(t, "node_sid", vm.node_sid));
  // Set directly because a text from the enum table has no failure to report.
  t.set("state", PeltoValue(vm_state_text(vm.state)));
  VORN_TOML_FIELD(vm_config_to_toml(t, vm.config));
  VORN_TOML_FIELD(toml_optional_string_field(t, "secret", vm.secret));
  VORN_TOML_FIELD(toml_optional_string_field(t, "job_id", vm.job_id));
  VORN_TOML_FIELD(toml_optional_string_field(t, "hypervisor_id", vm.hypervisor_id));
  VORN_TOML_FIELD(toml_optional_string_field(t, "ovalnet_ip", vm.ovalnet_ip));
  VORN_TOML_FIELD(toml_string_list_field(t, "ssh_keys", vm.ssh_keys));
  VORN_TOML_FIELD(toml_string_list_field(t, "logs", vm.logs));
  VORN_TOML_FIELD(toml_optional_string_field(t, "log_status", vm.log_status));
  // Zero stands for "not set" and leaves the key out, here and for `job_request` below. Neither
  // number appears in the VM's JSON form, so only the encoded object carries them.
  if (vm.request != 0) VORN_TOML_FIELD(toml_u64_field(t, "request", vm.request));
  if (vm.job_request != 0) VORN_TOML_FIELD(toml_u64_field(t, "job_request", vm.job_request));
  return t;
}

tl::expected<PeltoTable, std::string> ssh_key_store_to_toml(const SshKeyStore& store) {
  PeltoTable t;
  t.reserve(5);
  VORN_TOML_FIELD(toml_sid_field(t, store.sid));
  VORN_TOML_FIELD(toml_u64_field(t, "created_at", store.created_at));
  VORN_TOML_FIELD(toml_u64_field(t, "updated_at", store.updated_at));
  VORN_TOML_FIELD(toml_string_field(t, "secret_hash", store.secret_hash));
  PeltoArray keys;
  keys.reserve(store.keys.size());
  // A refused label or value ends the whole conversion, not just this entry, because the macro
  // returns from the enclosing function. Entries keep their order.
  for (const auto& e : store.keys) {
    PeltoTable entry;
    entry.reserve(3);
    VORN_TOML_FIELD(toml_string_field(entry, "label", e.label));
    VORN_TOML_FIELD(toml_string_field(entry, "value", e.value));
    // Written even when false, so each stored entry states it explicitly.
    entry.set("enabled", PeltoValue(e.enabled));
    keys.emplace_back(std::move(entry));
  }
  // Attached after the loop, once every entry has passed. A store without entries still gets the
  // key, with an empty array.
  t.set("keys", PeltoValue(std::move(keys)));
  return t;
}

#undef VORN_TOML_FIELD

}  // namespace vorn_compute_server::cloud
