// A VM's runtime record (`RuntimeState`) and its file "state.json".
//
// `parse_runtime_state` reads the text of a "state.json" (the rules of
// config.hpp; times are RFC 3339 texts, another offset than "Z" converted to
// UTC; `vmm_pid` a signed 32-bit integer that may be missing (0) but not
// null). Errors are the positioned JSON reader's ("missing field `id` at line
// 1 column 2"); text that is not UTF-8 fails with "stream did not contain
// valid UTF-8".
//
// `runtime_state_to_json` writes the exact "state.json" text: two-space
// pretty printing, members in declaration order, absent optionals and empty
// lists left out, never null, no line break after the final "}". It fails
// only for a text that is not UTF-8.
//
// `load_runtime_state` reads "<vms_dir>/<id>/state.json" without a lock:
// writers replace it whole by an atomic rename (under the exclusive
// "state.lock"), so a read sees its last complete version and never waits for
// whoever holds that lock. A read failure, bytes that are not UTF-8, or an `id` that is not a
// plain path component are `Io`; a parsing failure is `Json`. A read changes nothing.
//
// Plain values; the functions are thread-safe.
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/utils/time.hpp"
#include "kavrik/vm/config.hpp"

#include <vorn_common/file_system.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik {

enum class VmStatus { Created, Running, Stopped, Failed };

enum class OvalnetHealth { Healthy, Unhealthy, Unknown };

struct NetworkState {
  std::optional<std::string> tap_device;
  std::optional<std::string> bridge;
  std::optional<std::string> mac_address;
  std::optional<std::string> ip_address;
  std::optional<std::string> gateway;
  bool ovalnet_enabled = false;
  std::vector<std::string> ovalnet_peers;
  std::optional<std::string> ovalnet_ip;
  std::optional<OvalnetHealth> ovalnet_health;
  friend bool operator==(const NetworkState&, const NetworkState&) = default;
};

struct StorageState {
  std::optional<std::string> virtiofs_socket;
  std::optional<std::int32_t> virtiofs_pid;
  std::optional<std::string> block_device;
  std::optional<std::string> overlay_dir;
  std::optional<std::string> overlay_backing_dir;
  friend bool operator==(const StorageState&, const StorageState&) = default;
};

struct RuntimeState {
  std::string id;
  std::string name;
  std::string image_ref;
  std::optional<std::string> image_digest;
  VmConfig vm_config;
  VmStatus status = VmStatus::Created;
  std::int32_t vmm_pid = 0;
  std::optional<std::int32_t> exit_code;
  std::optional<NetworkState> network_state;
  std::optional<StorageState> storage_state;
  UtcTime created_at;
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> stopped_at;
  // The creator's mark (`CreateVmRequest::made_by`); absent in older files.
  std::optional<std::string> made_by;
  // A start is under way, or was cut short: it records this before it
  // launches anything (and `vmm_pid` as soon as its hypervisor exists), so
  // the VM may run whatever `status` says until the start, or whoever next
  // owns the VM, records how it ended. Written only when set; older files
  // lack it.
  bool launching = false;
  // Made by a creation that recorded it, and never started since: no start
  // can have left anything of the VM on the host. Cleared by the first
  // start's first save; written only when set (older files lack it, and
  // their VMs are taken as maybe started).
  bool never_launched = false;
  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

// An independent copy (the records hold no shared parts, so this is a plain copy).
[[nodiscard]] inline RuntimeState clone_runtime_state(const RuntimeState& state) { return state; }

[[nodiscard]] std::string_view vm_status_name(VmStatus status);

[[nodiscard]] tl::expected<RuntimeState, JsonError> parse_runtime_state(std::string_view text);
[[nodiscard]] tl::expected<std::string, JsonError> runtime_state_to_json(const RuntimeState& state);

// True for a text that names exactly one directory entry: not empty, not "."
// or "..", without '/' or NUL. VM ids become paths only when they pass.
[[nodiscard]] bool is_plain_path_component(std::string_view text) noexcept;

[[nodiscard]] tl::expected<RuntimeState, Error> load_runtime_state(
    const std::filesystem::path& vms_dir, std::string_view id,
    vorn_common::FileSystem& fs = vorn_common::real_file_system());

}  // namespace kavrik
