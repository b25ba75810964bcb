/*
 * Turns a VM's runtime state into the JSON text of its state.json and back, and loads it from the
 * VM's directory. Loading checks the id, reads the file and parses it through one field table per
 * record, with the network and storage records nested in the outer one. Writing builds the same
 * keys by hand, so a new field has to be added both to its table and to to_json() to survive a
 * round trip. Parsing and writing catch exceptions and return them as a JsonError.
 */
#include "kavrik/vm/state.hpp"

#include "config_json.hpp"
#include "kavrik/utils/atomic_write.hpp"

#include <vorn_common/atomic_file.hpp>

#include <array>

namespace kavrik {
namespace {

namespace json = vorn_common::json;
using json::In;
using json::ReadResult;
using ojson = nlohmann::ordered_json;

// Indexed by the numeric value of VmStatus, without a bounds check: the order must follow the
// enumerators, and a new one needs its word here. The words are what state.json holds, so changing
// one affects files already written.
constexpr std::array<std::string_view, 4> kStatuses{"created", "running", "stopped", "failed"};
// The same rule holds for OvalnetHealth: the value 0 is written as "healthy", 2 as "unknown".
constexpr std::array<std::string_view, 3> kHealth{"healthy", "unhealthy", "unknown"};

// These small readers share one shape, (out, in), so that each can serve as a table entry's reader
// or be handed to read_optional() as the reader of the inner value.
ReadResult text(std::string& out, const In& in) { return json::read_string(out, in); }
ReadResult opt_text(std::optional<std::string>& out, const In& in) { return json::read_optional(out, in, text); }
ReadResult i32(std::int32_t& out, const In& in) { return json::read_int(out, in, "i32"); }
ReadResult opt_i32(std::optional<std::int32_t>& out, const In& in) { return json::read_optional(out, in, i32); }

ReadResult time(UtcTime& out, const In& in) { return read_rfc3339(out, in); }
ReadResult opt_time(std::optional<UtcTime>& out, const In& in) { return json::read_optional(out, in, time); }

ReadResult read_network_state(NetworkState& r, const In& in) {
  // Built once, on the first call, and shared by later ones; the readers capture nothing. The
  // array size is written out, so an added row needs the number raised too.
  static const std::array<json::Field<NetworkState>, 9> fields{{
      {"tap_device", false, [](NetworkState& x, const In& v) { return opt_text(x.tap_device, v); }},
      {"bridge", false, [](NetworkState& x, const In& v) { return opt_text(x.bridge, v); }},
      {"mac_address", false, [](NetworkState& x, const In& v) { return opt_text(x.mac_address, v); }},
      {"ip_address", false, [](NetworkState& x, const In& v) { return opt_text(x.ip_address, v); }},
      {"gateway", false, [](NetworkState& x, const In& v) { return opt_text(x.gateway, v); }},
      {"ovalnet_enabled", false, [](NetworkState& x, const In& v) { return json::read_bool(x.ovalnet_enabled, v); }},
      {"ovalnet_peers", false, [](NetworkState& x, const In& v) { return json::read_string_list(x.ovalnet_peers, v); }},
      {"ovalnet_ip", false, [](NetworkState& x, const In& v) { return opt_text(x.ovalnet_ip, v); }},
      {"ovalnet_health", false,
       [](NetworkState& x, const In& v) {
         // read_enum() also needs the table of words, so this lambda binds kHealth to give
         // read_optional() the two-argument reader it expects.
         return json::read_optional(x.ovalnet_health, v,
                                    [](OvalnetHealth& h, const In& e) { return json::read_enum(h, e, kHealth); });
       }},
  }};
  return json::read_record(r, in, fields, "NetworkState", 0);
}

ReadResult read_storage_state(StorageState& r, const In& in) {
  static const std::array<json::Field<StorageState>, 5> fields{{
      {"virtiofs_socket", false, [](StorageState& x, const In& v) { return opt_text(x.virtiofs_socket, v); }},
      {"virtiofs_pid", false, [](StorageState& x, const In& v) { return opt_i32(x.virtiofs_pid, v); }},
      {"block_device", false, [](StorageState& x, const In& v) { return opt_text(x.block_device, v); }},
      {"overlay_dir", false, [](StorageState& x, const In& v) { return opt_text(x.overlay_dir, v); }},
      {"overlay_backing_dir", false, [](StorageState& x, const In& v) { return opt_text(x.overlay_backing_dir, v); }},
  }};
  return json::read_record(r, in, fields, "StorageState", 0);
}

ReadResult read_runtime_state(RuntimeState& r, const In& in) {
  // The keys marked true are ones that to_json() writes unconditionally. Keep it so: a state just
  // saved must be readable again.
  static const std::array<json::Field<RuntimeState>, 16> fields{{
      {"id", true, [](RuntimeState& x, const In& v) { return text(x.id, v); }},
      {"name", true, [](RuntimeState& x, const In& v) { return text(x.name, v); }},
      {"image_ref", true, [](RuntimeState& x, const In& v) { return text(x.image_ref, v); }},
      {"image_digest", false, [](RuntimeState& x, const In& v) { return opt_text(x.image_digest, v); }},
      {"vm_config", true, [](RuntimeState& x, const In& v) { return detail::read_vm_config(x.vm_config, v); }},
      {"status", true, [](RuntimeState& x, const In& v) { return json::read_enum(x.status, v, kStatuses); }},
      {"vmm_pid", false, [](RuntimeState& x, const In& v) { return i32(x.vmm_pid, v); }},
      {"exit_code", false, [](RuntimeState& x, const In& v) { return opt_i32(x.exit_code, v); }},
      {"network_state", false,
       [](RuntimeState& x, const In& v) { return json::read_optional(x.network_state, v, read_network_state); }},
      {"storage_state", false,
       [](RuntimeState& x, const In& v) { return json::read_optional(x.storage_state, v, read_storage_state); }},
      {"created_at", true, [](RuntimeState& x, const In& v) { return time(x.created_at, v); }},
      {"started_at", false, [](RuntimeState& x, const In& v) { return opt_time(x.started_at, v); }},
      {"stopped_at", false, [](RuntimeState& x, const In& v) { return opt_time(x.stopped_at, v); }},
      {"made_by", false, [](RuntimeState& x, const In& v) { return opt_text(x.made_by, v); }},
      {"launching", false, [](RuntimeState& x, const In& v) { return json::read_bool(x.launching, v); }},
      {"never_launched", false, [](RuntimeState& x, const In& v) { return json::read_bool(x.never_launched, v); }},
  }};
  return json::read_record(r, in, fields, "RuntimeState", 11);
}

// An unset value leaves its key out instead of writing null. Presence decides, not the value, so
// an exit code of 0 is still written.
template <class T>
void put_opt(ojson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

ojson to_json(const RuntimeState& s) {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // keys in the file.
  ojson o = ojson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["image_ref"] = s.image_ref;
  put_opt(o, "image_digest", s.image_digest);
  o["vm_config"] = detail::vm_config_to_json(s.vm_config);
  o["status"] = kStatuses[static_cast<std::size_t>(s.status)];
  o["vmm_pid"] = s.vmm_pid;
  put_opt(o, "exit_code", s.exit_code);
  if (s.network_state) {
    const NetworkState& n = *s.network_state;
    // The object is written even if little in it is set, which keeps "has a network state" apart
    // from "has none": with no other value set it is {"ovalnet_enabled": false}.
    ojson net = ojson::object();
    put_opt(net, "tap_device", n.tap_device);
    put_opt(net, "bridge", n.bridge);
    put_opt(net, "mac_address", n.mac_address);
    put_opt(net, "ip_address", n.ip_address);
    put_opt(net, "gateway", n.gateway);
    net["ovalnet_enabled"] = n.ovalnet_enabled;
    if (!n.ovalnet_peers.empty()) net["ovalnet_peers"] = n.ovalnet_peers;
    put_opt(net, "ovalnet_ip", n.ovalnet_ip);
    if (n.ovalnet_health) net["ovalnet_health"] = kHealth[static_cast<std::size_t>(*n.ovalnet_health)];
    o["network_state"] = std::move(net);
  }
  if (s.storage_state) {
    const StorageState& st = *s.storage_state;
    // Made an object explicitly, because a default-made JSON value is null; a storage state with
    // nothing set is thus written as {}.
    ojson storage = ojson::object();
    put_opt(storage, "virtiofs_socket", st.virtiofs_socket);
    put_opt(storage, "virtiofs_pid", st.virtiofs_pid);
    put_opt(storage, "block_device", st.block_device);
    put_opt(storage, "overlay_dir", st.overlay_dir);
    put_opt(storage, "overlay_backing_dir", st.overlay_backing_dir);
    o["storage_state"] = std::move(storage);
  }
  o["created_at"] = format_rfc3339(s.created_at);
  if (s.started_at) o["started_at"] = format_rfc3339(*s.started_at);
  if (s.stopped_at) o["stopped_at"] = format_rfc3339(*s.stopped_at);
  put_opt(o, "made_by", s.made_by);
  // Both flags are written only when true, so in the file a missing key stands for false.
  if (s.launching) o["launching"] = true;
  if (s.never_launched) o["never_launched"] = true;
  return o;
}

}  // namespace

// The view points at a string literal and stays valid for the whole program.
std::string_view vm_status_name(VmStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }

tl::expected<RuntimeState, JsonError> parse_runtime_state(std::string_view text) {
  try {
    return json::read_document<RuntimeState>(text, read_runtime_state);
  } catch (const std::exception& e) {  // allocation failure
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

tl::expected<std::string, JsonError> runtime_state_to_json(const RuntimeState& state) {
  try {
    // Indents by two spaces. dump() throws on a string that is not valid UTF-8, for instance a VM
    // name with the byte 0xff, and the catch turns that into an error for the caller.
    return to_json(state).dump(2);
  } catch (const std::exception& e) {  // a text that is not UTF-8
    return tl::make_unexpected(JsonError{e.what(), 0, 0, false});
  }
}

// Accepts a name that stays one level below its parent directory: "a.b" and "..." pass, while "",
// ".", "..", "a/b" and "/etc" do not. A NUL is refused because system calls would end the path
// there.
bool is_plain_path_component(std::string_view text) noexcept {
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string_view::npos &&
         text.find('\0') == std::string_view::npos;
}

tl::expected<RuntimeState, Error> load_runtime_state(const std::filesystem::path& vms_dir, std::string_view id,
                                                     vorn_common::FileSystem& fs) {
  // Must come before the path is built: joining an absolute id would discard `vms_dir`, ".." would
  // climb out of it, and an empty id would name a state.json directly inside it.
  if (!is_plain_path_component(id)) {
    return tl::make_unexpected(Error(IoError(std::make_error_code(std::errc::invalid_argument),
                                             "VM id is not a single path component: " + std::string(id))));
  }
  // No lock: the file is only ever replaced whole (atomic rename), so a read
  // sees its last complete version, and a holder of "state.lock" (another
  // process, a writer that stalls) never holds a reader of another VM.
  const auto state_file = vms_dir / id / "state.json";
  auto bytes = read_text_file(state_file, fs);
  // A read failure and a parse failure both end up in Error, but each keeps its own kind, so a
  // caller can tell an unreadable file from a malformed one.
  if (!bytes) return tl::make_unexpected(Error(std::move(bytes.error())));
  auto state = parse_runtime_state(*bytes);
  if (!state) return tl::make_unexpected(Error(std::move(state.error())));
  // The parse result has another error type than this function's result, so the state is moved out
  // of it explicitly to avoid a copy.
  return std::move(*state);
}

}  // namespace kavrik
