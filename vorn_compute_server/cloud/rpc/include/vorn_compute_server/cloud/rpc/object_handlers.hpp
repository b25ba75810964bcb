// The object operations new, get, set, delete, list and exists on the four
// stored record types, as the compute method router calls them for the names
// "<type>.<op>" (types computenode, slice, sshkeystore, vm).
//
// Every handler answers one `wexo::RpcResponse` carrying a copy of the
// request id; a failure has the empty result and the error's display text
// alone as its message. Results are texts:
//   new     the PELTO text of the type's fresh record (nothing is stored)
//   get     the PELTO text of the stored object; a `Vm` without its secret
//   set     the sid text the object was stored under (0000 / no sid: new id)
//   delete  "true", also when there was nothing to delete
//   list    the stored sid texts joined by a line feed; "" when none
//   exists  "true" or "false"; a malformed sid is simply "false"
// Parameters: `sid` (get, delete, exists) and `obj` (set), each a JSON string
// member of a JSON object params; anything else fails with
// "Missing required parameter: sid" or "Missing required parameter: obj (PELTO string)".
// Failure texts otherwise: the sid error ("invalid sid format: <text>"), the
// store's ("object not found: <sid>", "io error: ...", "deserialization error: ..."),
// the codec's ("Invalid PELTO format: ...", "TOML parse error: ...", the
// client-text door's refusal of a text beyond its bounds among them). A
// `set` whose caller has gone (vorn_common/client_text.hpp) stores nothing.
//
// `vm.set` keeps a stored VM's secret when the given text has no `secret`
// key: `vm.get` never hands the secret out, so a get/modify/set round trip
// would otherwise strip it and open the VM to every caller. An explicit
// `secret = ""` still clears it.
//
// Handlers keep no state and take no lock of their own (allocation of a new
// id takes the store's); they run synchronously on the calling thread and are
// thread-safe.
#pragma once

#include <wexo/db/store.hpp>
#include <wexo/domain_handler.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace vorn_compute_server::cloud {

template <class R>
[[nodiscard]] wexo::RpcResponse object_new(std::string_view id);
template <class R>
[[nodiscard]] wexo::RpcResponse object_get(const wexo::CloudDomain& store, std::string_view id,
                                           const nlohmann::json& params);
template <class R>
[[nodiscard]] wexo::RpcResponse object_set(wexo::CloudDomain& store, std::string_view id, const nlohmann::json& params);
template <class R>
[[nodiscard]] wexo::RpcResponse object_delete(const wexo::CloudDomain& store, std::string_view id,
                                              const nlohmann::json& params);
// `root`: the store root directory of the type's `TypeStore`.
template <class R>
[[nodiscard]] wexo::RpcResponse object_list(const std::filesystem::path& root, std::string_view id);
template <class R>
[[nodiscard]] wexo::RpcResponse object_exists(const wexo::CloudDomain& store, std::string_view id,
                                              const nlohmann::json& params);

#define VORN_CLOUD_DECLARE_OBJECT_HANDLERS(R)                                                                         \
  extern template wexo::RpcResponse object_new<R>(std::string_view);                                                  \
  extern template wexo::RpcResponse object_get<R>(const wexo::CloudDomain&, std::string_view, const nlohmann::json&); \
  extern template wexo::RpcResponse object_set<R>(wexo::CloudDomain&, std::string_view, const nlohmann::json&);       \
  extern template wexo::RpcResponse object_delete<R>(const wexo::CloudDomain&, std::string_view,                      \
                                                     const nlohmann::json&);                                          \
  extern template wexo::RpcResponse object_list<R>(const std::filesystem::path&, std::string_view);                   \
  extern template wexo::RpcResponse object_exists<R>(const wexo::CloudDomain&, std::string_view, const nlohmann::json&);
VORN_CLOUD_DECLARE_OBJECT_HANDLERS(ComputeNode)
VORN_CLOUD_DECLARE_OBJECT_HANDLERS(Slice)
VORN_CLOUD_DECLARE_OBJECT_HANDLERS(SshKeyStore)
VORN_CLOUD_DECLARE_OBJECT_HANDLERS(Vm)
#undef VORN_CLOUD_DECLARE_OBJECT_HANDLERS

// The handlers by their names. `vm.new` and `vm.list` have none: the router
// answers them itself with the generic `object_new<Vm>` / `object_list<Vm>`.
#define VORN_CLOUD_NAMED_OBJECT_HANDLERS(prefix, R)                                                       \
  [[nodiscard]] inline wexo::RpcResponse prefix##_get(const wexo::CloudDomain& s, std::string_view id,    \
                                                      const nlohmann::json& p) {                          \
    return object_get<R>(s, id, p);                                                                       \
  }                                                                                                       \
  [[nodiscard]] inline wexo::RpcResponse prefix##_set(wexo::CloudDomain& s, std::string_view id,          \
                                                      const nlohmann::json& p) {                          \
    return object_set<R>(s, id, p);                                                                       \
  }                                                                                                       \
  [[nodiscard]] inline wexo::RpcResponse prefix##_delete(const wexo::CloudDomain& s, std::string_view id, \
                                                         const nlohmann::json& p) {                       \
    return object_delete<R>(s, id, p);                                                                    \
  }                                                                                                       \
  [[nodiscard]] inline wexo::RpcResponse prefix##_exists(const wexo::CloudDomain& s, std::string_view id, \
                                                         const nlohmann::json& p) {                       \
    return object_exists<R>(s, id, p);                                                                    \
  }
VORN_CLOUD_NAMED_OBJECT_HANDLERS(computenode, ComputeNode)
VORN_CLOUD_NAMED_OBJECT_HANDLERS(slice, Slice)
VORN_CLOUD_NAMED_OBJECT_HANDLERS(sshkeystore, SshKeyStore)
VORN_CLOUD_NAMED_OBJECT_HANDLERS(vm, Vm)
#undef VORN_CLOUD_NAMED_OBJECT_HANDLERS

[[nodiscard]] inline wexo::RpcResponse computenode_new(std::string_view id) { return object_new<ComputeNode>(id); }
[[nodiscard]] inline wexo::RpcResponse slice_new(std::string_view id) { return object_new<Slice>(id); }
[[nodiscard]] inline wexo::RpcResponse sshkeystore_new(std::string_view id) { return object_new<SshKeyStore>(id); }
[[nodiscard]] inline wexo::RpcResponse computenode_list(const std::filesystem::path& root, std::string_view id) {
  return object_list<ComputeNode>(root, id);
}
[[nodiscard]] inline wexo::RpcResponse slice_list(const std::filesystem::path& root, std::string_view id) {
  return object_list<Slice>(root, id);
}
[[nodiscard]] inline wexo::RpcResponse sshkeystore_list(const std::filesystem::path& root, std::string_view id) {
  return object_list<SshKeyStore>(root, id);
}

}  // namespace vorn_compute_server::cloud
