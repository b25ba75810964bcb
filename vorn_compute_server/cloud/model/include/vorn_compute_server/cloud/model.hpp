// The compute daemon's records: the stored roots (`ComputeNode`, `Slice`,
// `Vm`, `SshKeyStore`), the records embedded in them (`VmConfig`,
// `SshKeyEntry`), the returned-only `DeploymentLog`, and the enumerations.
//
// A default-constructed record is a fresh one: sid value 0 at width 4, zeros,
// empty texts and lists, no optional texts, the first enumeration value.
//
// JSON form: one compact object per record, members in field order, absent
// optional texts left out (never null), `sid` as its text, enumerations as
// their lowercase texts; strings escape `"`, `\`, \b \t \n \f \r and other
// controls as \u00xx, everything else (non-ASCII and "/" included) as it is.
// The text writers fail only for a text that is not UTF-8, with the message
// "invalid UTF-8 in text value"; an appending writer may then have appended
// part of the object, so callers drop the buffer on failure.
//
// Pure functions over plain values; thread-safe.
#pragma once

#include "wexo/sid.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

enum class NodeStatus : std::uint8_t { Online = 0, Offline = 1, Degraded = 2 };
enum class SliceStatus : std::uint8_t { Free = 0, InUse = 1, Reserved = 2, Degraded = 3 };
enum class VmState : std::uint8_t {
  Provisioning = 0,
  Stopped = 1,
  Starting = 2,
  Running = 3,
  Stopping = 4,
  Restarting = 5,
  Error = 6,
  Deleted = 7,
};

// The texts of each enumeration, indexed by code.
inline constexpr std::array<std::string_view, 3> kNodeStatusTexts = {"online", "offline", "degraded"};
inline constexpr std::array<std::string_view, 4> kSliceStatusTexts = {"free", "in_use", "reserved", "degraded"};
inline constexpr std::array<std::string_view, 8> kVmStateTexts = {"provisioning", "stopped",    "starting", "running",
                                                                  "stopping",     "restarting", "error",    "deleted"};

[[nodiscard]] std::string_view node_status_text(NodeStatus s) noexcept;
[[nodiscard]] std::string_view slice_status_text(SliceStatus s) noexcept;
[[nodiscard]] std::string_view vm_state_text(VmState s) noexcept;

// Exact, case-sensitive matches of the texts above; nothing for any other text.
[[nodiscard]] std::optional<NodeStatus> parse_node_status(std::string_view text) noexcept;
[[nodiscard]] std::optional<SliceStatus> parse_slice_status(std::string_view text) noexcept;
[[nodiscard]] std::optional<VmState> parse_vm_state(std::string_view text) noexcept;

struct ComputeNode {
  wexo::Sid sid;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> name;
  std::string hostname;
  std::uint32_t total_memory_gb = 0;
  std::uint64_t total_disk_gb = 0;
  std::uint32_t reserved_memory_gb = 0;
  std::uint32_t slice_count = 0;
  NodeStatus status = NodeStatus::Online;
  bool operator==(const ComputeNode&) const = default;
};

struct Slice {
  wexo::Sid sid;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> name;
  std::string node_sid;
  std::uint32_t index = 0;
  std::uint32_t memory_gb = 0;
  std::uint64_t disk_gb = 0;
  SliceStatus status = SliceStatus::Free;
  std::optional<std::string> vm_sid;
  bool operator==(const Slice&) const = default;
};

struct VmConfig {
  std::uint32_t cpu_count = 0;
  std::string image;
  std::optional<std::string> network_config;
  std::optional<std::string> extra_args;
  bool operator==(const VmConfig&) const = default;
};

struct Vm {
  wexo::Sid sid;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::string> name;
  std::string slice_sid;
  std::string node_sid;
  VmState state = VmState::Provisioning;
  VmConfig config;
  std::optional<std::string> secret;  // absent or empty: the VM is not protected
  std::optional<std::string> job_id;
  std::optional<std::string> hypervisor_id;
  std::optional<std::string> ovalnet_ip;
  std::vector<std::string> ssh_keys;
  std::vector<std::string> logs;
  std::optional<std::string> log_status;
  // The number of the last power request accepted for the VM (0: none
  // since the field was introduced), stored with the state that request
  // set, and the number of the request whose job `job_id` names. Written
  // only when not 0, so that older records read as they were.
  std::uint64_t request = 0;
  std::uint64_t job_request = 0;
  bool operator==(const Vm&) const = default;
};

struct SshKeyEntry {
  std::string label;
  std::string value;
  bool enabled = false;
  bool operator==(const SshKeyEntry&) const = default;
};

struct SshKeyStore {
  wexo::Sid sid;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::string secret_hash;
  std::vector<SshKeyEntry> keys;
  bool operator==(const SshKeyStore&) const = default;
};

struct DeploymentLog {
  std::string deployment_id;
  std::vector<std::string> lines;
  std::string status;
  std::uint64_t started_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const DeploymentLog&) const = default;
};

// The progress view of `vm`: its sid text, its logs, its log status or else
// "running" (provisioning, starting, stopping, restarting), "failed" (error)
// or "completed" (any other state), and its timestamps.
[[nodiscard]] DeploymentLog deployment_log_from_vm(const Vm& vm);

// ---- JSON text writers (one pass, no document tree) -------------------------

[[nodiscard]] tl::expected<std::string, std::string> compute_node_to_json(const ComputeNode& node);
[[nodiscard]] tl::expected<void, std::string> vm_to_json(const Vm& vm, std::string& out);
[[nodiscard]] tl::expected<std::string, std::string> vm_to_json_text(const Vm& vm);
[[nodiscard]] tl::expected<void, std::string> slice_to_json(const Slice& slice, std::string& out);
[[nodiscard]] tl::expected<void, std::string> ssh_key_store_to_json(const SshKeyStore& store, std::string& out);
[[nodiscard]] tl::expected<void, std::string> deployment_log_to_json(const DeploymentLog& log, std::string& out);
[[nodiscard]] tl::expected<std::string, std::string> ssh_key_entries_to_json(const std::vector<SshKeyEntry>& entries);
[[nodiscard]] std::string exit_code_to_json(std::int32_t code);

// ---- Reading key entries from JSON ------------------------------------------
// An entry is an object (`label` and `value` strings required, `enabled`
// boolean defaulting to false, other members skipped) or an array [label,
// value] / [label, value, enabled]. Errors: "missing field `label`",
// "duplicate field `label`", "invalid type: <found>, expected <what>",
// "invalid length <n>, expected struct SshKeyEntry with 3 elements". A list
// fails on its first bad entry and yields nothing.

[[nodiscard]] tl::expected<SshKeyEntry, std::string> ssh_key_entry_from_json(const nlohmann::json& value);
[[nodiscard]] tl::expected<std::vector<SshKeyEntry>, std::string> ssh_key_entries_from_json(
    const nlohmann::json& value);

}  // namespace vorn_compute_server::cloud
