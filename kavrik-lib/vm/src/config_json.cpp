/*
 * Converts a VmConfig to and from JSON and parses network mode names. Reading starts at
 * read_vm_config, which passes each nested object to its own reader; each reader pairs key names
 * with small setter functions and leaves the walk over the object to json::read_record. Writing
 * goes the other way in vm_config_to_json, which builds the nested objects by hand. The two
 * directions share the enum name tables but not the key names, so a new member has to be added on
 * both sides. Whatever the writer may leave out is flagged false in the reader's table.
 */
#include "config_json.hpp"

#include <array>
#include <string_view>

namespace kavrik {

// Matching is exact and case-sensitive, so "Tap" or an empty string ends in the error, which
// quotes the text as given. The spellings repeat those in kNetworkModes and need to stay in step
// with them.
tl::expected<NetworkMode, std::string> parse_network_mode(std::string_view text) {
  if (text == "tap") return NetworkMode::Tap;
  if (text == "ovalnet") return NetworkMode::Ovalnet;
  if (text == "none") return NetworkMode::None;
  return tl::make_unexpected("unknown network mode: " + std::string(text));
}

namespace detail {
namespace {

namespace json = vorn_common::json;
using json::In;
using json::ReadResult;
using ojson = nlohmann::ordered_json;

// The writer indexes these tables with the enumerator's numeric value, so their order has to
// follow the enum declarations. A new enumerator without an entry at its own index would make the
// writer read past the end of the array.
constexpr std::array<std::string_view, 2> kRootfsTypes{"virtioblock", "virtiofs"};
constexpr std::array<std::string_view, 3> kNetworkModes{"tap", "ovalnet", "none"};

// Thin adapters with one common shape, so they can be handed to read_optional or called from the
// field tables. The quoted type name passed to read_int has to agree with the width of the
// destination.
ReadResult text(std::string& out, const In& in) { return json::read_string(out, in); }
ReadResult opt_text(std::optional<std::string>& out, const In& in) { return json::read_optional(out, in, text); }
ReadResult opt_u64(std::optional<std::uint64_t>& out, const In& in) {
  return json::read_optional(out, in, [](std::uint64_t& v, const In& e) { return json::read_int(v, e, "u64"); });
}
ReadResult u32(std::uint32_t& out, const In& in) { return json::read_int(out, in, "u32"); }

// The table is built once, on the first call, and can be shared because its lambdas capture
// nothing and receive the target object as an argument. The final number passed to read_record
// equals the count of entries flagged true, here path and cmdline. As in the other readers, those
// entries come first, so changing a flag means updating the number and the order too.
ReadResult read_kernel(KernelConfig& r, const In& in) {
  static const std::array<json::Field<KernelConfig>, 3> fields{{
      {"path", true, [](KernelConfig& x, const In& v) { return text(x.path, v); }},
      {"cmdline", true, [](KernelConfig& x, const In& v) { return text(x.cmdline, v); }},
      {"initrd_path", false, [](KernelConfig& x, const In& v) { return opt_text(x.initrd_path, v); }},
  }};
  return json::read_record(r, in, fields, "KernelConfig", 2);
}

ReadResult read_rootfs(RootfsConfig& r, const In& in) {
  // The two sizes are optional 64-bit values, so a size of 0 in the input stays distinct from no
  // size at all.
  static const std::array<json::Field<RootfsConfig>, 5> fields{{
      {"source", true, [](RootfsConfig& x, const In& v) { return text(x.source, v); }},
      {"type", true, [](RootfsConfig& x, const In& v) { return json::read_enum(x.type, v, kRootfsTypes); }},
      {"read_only", false, [](RootfsConfig& x, const In& v) { return json::read_bool(x.read_only, v); }},
      {"block_disk_size_bytes", false,
       [](RootfsConfig& x, const In& v) { return opt_u64(x.block_disk_size_bytes, v); }},
      {"writable_quota_bytes", false, [](RootfsConfig& x, const In& v) { return opt_u64(x.writable_quota_bytes, v); }},
  }};
  return json::read_record(r, in, fields, "RootfsConfig", 2);
}

ReadResult read_port_forward(PortForward& r, const In& in) {
  // Both ports are read as u16, which limits them to 0 through 65535. No further check, such as
  // refusing port 0, happens here.
  static const std::array<json::Field<PortForward>, 3> fields{{
      {"host_port", true, [](PortForward& x, const In& v) { return json::read_int(x.host_port, v, "u16"); }},
      {"guest_port", true, [](PortForward& x, const In& v) { return json::read_int(x.guest_port, v, "u16"); }},
      {"protocol", false, [](PortForward& x, const In& v) { return text(x.protocol, v); }},
  }};
  return json::read_record(r, in, fields, "PortForward", 2);
}

ReadResult read_network(NetworkConfig& r, const In& in) {
  // No entry is flagged true, hence the count of 0, although the network object itself is flagged
  // true in the VmConfig table. Each element of port_forwards goes through read_port_forward.
  static const std::array<json::Field<NetworkConfig>, 8> fields{{
      {"mode", false, [](NetworkConfig& x, const In& v) { return json::read_enum(x.mode, v, kNetworkModes); }},
      {"tap_device", false, [](NetworkConfig& x, const In& v) { return opt_text(x.tap_device, v); }},
      {"mac_address", false, [](NetworkConfig& x, const In& v) { return opt_text(x.mac_address, v); }},
      {"ip_address", false, [](NetworkConfig& x, const In& v) { return opt_text(x.ip_address, v); }},
      {"gateway", false, [](NetworkConfig& x, const In& v) { return opt_text(x.gateway, v); }},
      {"port_forwards", false,
       [](NetworkConfig& x, const In& v) { return json::read_list(x.port_forwards, v, read_port_forward); }},
      {"ovalnet_peers", false,
       [](NetworkConfig& x, const In& v) { return json::read_string_list(x.ovalnet_peers, v); }},
      {"ovalnet_key", false, [](NetworkConfig& x, const In& v) { return opt_text(x.ovalnet_key, v); }},
  }};
  return json::read_record(r, in, fields, "NetworkConfig", 0);
}

ReadResult read_init(InitConfig& r, const In& in) {
  // Of the three, only cmd is flagged true, which matches the writer: it emits cmd even when the
  // list is empty.
  static const std::array<json::Field<InitConfig>, 3> fields{{
      {"cmd", true, [](InitConfig& x, const In& v) { return json::read_string_list(x.cmd, v); }},
      {"env", false, [](InitConfig& x, const In& v) { return json::read_string_list(x.env, v); }},
      {"working_dir", false, [](InitConfig& x, const In& v) { return opt_text(x.working_dir, v); }},
  }};
  return json::read_record(r, in, fields, "InitConfig", 1);
}

ReadResult read_mount(MountConfig& r, const In& in) {
  static const std::array<json::Field<MountConfig>, 5> fields{{
      {"source", true, [](MountConfig& x, const In& v) { return text(x.source, v); }},
      {"target", true, [](MountConfig& x, const In& v) { return text(x.target, v); }},
      {"type", false, [](MountConfig& x, const In& v) { return opt_text(x.type, v); }},
      {"read_only", false, [](MountConfig& x, const In& v) { return json::read_bool(x.read_only, v); }},
      {"tag", false, [](MountConfig& x, const In& v) { return opt_text(x.tag, v); }},
  }};
  return json::read_record(r, in, fields, "MountConfig", 2);
}

// An absent value produces no key at all, not a null. The test is for presence, so an empty string
// is still written.
void put_opt(ojson& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}
// A stored 0 is written as 0, because the condition looks at whether the optional holds a value
// and not at the value.
void put_opt(ojson& o, const char* key, const std::optional<std::uint64_t>& v) {
  if (v) o[key] = *v;
}
// An empty list is left out, so the JSON does not distinguish a list that was empty from one that
// was never set.
void put_list(ojson& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

// Fills r in place from one JSON object, and is the entry point to the readers above. Eight
// entries are flagged true, id through init, matching the 8 given to read_record. A failure inside
// a nested reader is returned through its setter.
ReadResult read_vm_config(VmConfig& r, const In& in) {
  static const std::array<json::Field<VmConfig>, 12> fields{{
      {"id", true, [](VmConfig& x, const In& v) { return text(x.id, v); }},
      {"name", true, [](VmConfig& x, const In& v) { return text(x.name, v); }},
      {"vcpu", true, [](VmConfig& x, const In& v) { return u32(x.vcpu, v); }},
      {"memory_mb", true, [](VmConfig& x, const In& v) { return u32(x.memory_mb, v); }},
      {"kernel", true, [](VmConfig& x, const In& v) { return read_kernel(x.kernel, v); }},
      {"rootfs", true, [](VmConfig& x, const In& v) { return read_rootfs(x.rootfs, v); }},
      {"network", true, [](VmConfig& x, const In& v) { return read_network(x.network, v); }},
      {"init", true, [](VmConfig& x, const In& v) { return read_init(x.init, v); }},
      {"mounts", false, [](VmConfig& x, const In& v) { return json::read_list(x.mounts, v, read_mount); }},
      {"log_path", false, [](VmConfig& x, const In& v) { return opt_text(x.log_path, v); }},
      {"vsock_cid", false, [](VmConfig& x, const In& v) { return u32(x.vsock_cid, v); }},
      {"state_dir", false, [](VmConfig& x, const In& v) { return opt_text(x.state_dir, v); }},
  }};
  return json::read_record(r, in, fields, "VmConfig", 8);
}

// Keys appear in the order they are assigned, since ordered_json keeps insertion order, and that
// order follows the reader's tables. Moving an assignment therefore changes the text produced,
// though not its meaning.
nlohmann::ordered_json vm_config_to_json(const VmConfig& c) {
  ojson o = ojson::object();
  o["id"] = c.id;
  o["name"] = c.name;
  o["vcpu"] = c.vcpu;
  o["memory_mb"] = c.memory_mb;
  ojson kernel = ojson::object();
  kernel["path"] = c.kernel.path;
  kernel["cmdline"] = c.kernel.cmdline;
  put_opt(kernel, "initrd_path", c.kernel.initrd_path);
  o["kernel"] = std::move(kernel);
  ojson rootfs = ojson::object();
  rootfs["source"] = c.rootfs.source;
  // The cast is an unchecked array index, so type must hold a declared enumerator. The network
  // mode below relies on the same rule.
  rootfs["type"] = kRootfsTypes[static_cast<std::size_t>(c.rootfs.type)];
  rootfs["read_only"] = c.rootfs.read_only;
  put_opt(rootfs, "block_disk_size_bytes", c.rootfs.block_disk_size_bytes);
  put_opt(rootfs, "writable_quota_bytes", c.rootfs.writable_quota_bytes);
  o["rootfs"] = std::move(rootfs);
  ojson net = ojson::object();
  net["mode"] = kNetworkModes[static_cast<std::size_t>(c.network.mode)];
  put_opt(net, "tap_device", c.network.tap_device);
  put_opt(net, "mac_address", c.network.mac_address);
  put_opt(net, "ip_address", c.network.ip_address);
  put_opt(net, "gateway", c.network.gateway);
  // The key is skipped for an empty list, as put_list does for strings. Elements that are written
  // carry all three members, including protocol, even though the reader flags it false.
  if (!c.network.port_forwards.empty()) {
    ojson list = ojson::array();
    for (const auto& f : c.network.port_forwards) {
      ojson pf = ojson::object();
      pf["host_port"] = f.host_port;
      pf["guest_port"] = f.guest_port;
      pf["protocol"] = f.protocol;
      list.push_back(std::move(pf));
    }
    net["port_forwards"] = std::move(list);
  }
  put_list(net, "ovalnet_peers", c.network.ovalnet_peers);
  put_opt(net, "ovalnet_key", c.network.ovalnet_key);
  o["network"] = std::move(net);
  ojson init = ojson::object();
  // Assigned directly and not through put_list, because an omitted cmd would clash with the
  // reader's flag for it. An empty command becomes an empty array.
  init["cmd"] = c.init.cmd;
  put_list(init, "env", c.init.env);
  put_opt(init, "working_dir", c.init.working_dir);
  o["init"] = std::move(init);
  if (!c.mounts.empty()) {
    ojson list = ojson::array();
    for (const auto& m : c.mounts) {
      ojson mo = ojson::object();
      mo["source"] = m.source;
      mo["target"] = m.target;
      put_opt(mo, "type", m.type);
      // Written for both true and false, unlike the optional type and tag around it, so the output
      // does not lean on the reader's default.
      mo["read_only"] = m.read_only;
      put_opt(mo, "tag", m.tag);
      list.push_back(std::move(mo));
    }
    o["mounts"] = std::move(list);
  }
  put_opt(o, "log_path", c.log_path);
  // A plain integer with no unset state, so it is emitted even when it is 0.
  o["vsock_cid"] = c.vsock_cid;
  put_opt(o, "state_dir", c.state_dir);
  return o;
}

}  // namespace detail
}  // namespace kavrik
