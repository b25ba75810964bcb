/*
 * Turns the operations on stored records into RPC replies, with one set of templates for all
 * record types. A handler takes its text parameter from the JSON, calls the store or the
 * `StoredRecord<R>` codec, and stops at the first failure, which becomes an error reply with the
 * request's id. Writing takes the longest path: the text is admitted, decoded, completed with a
 * hidden secret and only then stored. The explicit instantiations at the end are what the router
 * links against.
 */
#include "vorn_compute_server/cloud/rpc/object_handlers.hpp"

#include <pelto/canonical.hpp>
#include <vorn_common/client_text.hpp>

#include <optional>
#include <string>

namespace vorn_compute_server::cloud {
namespace {

// `vm.get` hides the secret, so a text without a `secret` key usually comes
// from such a read; replacing the stored VM with it would silently open the
// VM. Keep the stored secret unless the text names one (even "").
template <class R>
void carry_over_hidden_fields(const wexo::CloudDomain&, R&) {}
// Chosen for `Vm` alone; the general template leaves other record types as decoded. Another type
// that hides a field on reads needs its own specialisation here, ahead of the instantiations
// below.
template <>
void carry_over_hidden_fields<Vm>(const wexo::CloudDomain& store, Vm& vm) {
  // Sid 0 is what `vm.new` hands out ("0000"), so such a record has no stored VM whose secret
  // could be kept.
  if (vm.secret.has_value() || vm.sid.value == 0) return;
  // The read runs as the internal caller because an ordinary read may hide the secret, and then
  // there would be nothing to carry over.
  auto stored =
      wexo::with_caller_context("__internal__", [&] { return wexo::db_get_vm(store, wexo::sid_display(vm.sid)); });
  if (stored && stored->secret.has_value()) vm.secret = std::move(stored->secret);
}

// The string member `name` of an object params, or nothing.
std::optional<std::string_view> string_param(const nlohmann::json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  // The view points into `params` and copies nothing, so it must not outlive the request's JSON.
  return std::string_view(it->template get_ref<const std::string&>());
}

namespace client_text = vorn_common::client_text;

// A record's TOML (its item cost is the server's, `wexo::record_text_charge`).
const client_text::Reader kRecordTextReader{"record text", client_text::Syntax::Toml, client_text::Bounds{}, 0};

// An absent, null or non-string member gives the same text in each case. The router tests compare
// both messages word for word.
constexpr std::string_view kMissingSid = "Missing required parameter: sid";
constexpr std::string_view kMissingObj = "Missing required parameter: obj (PELTO string)";

}  // namespace

// Encodes a default-constructed record and touches no store, so the sid in the text is still
// unassigned. The client can edit the text and send it back through `object_set`, which assigns
// one.
template <class R>
wexo::RpcResponse object_new(std::string_view id) {
  auto text = wexo::StoredRecord<R>::encode(R{});
  if (!text) return wexo::rpc_response_error(id, text.error().display());
  return wexo::rpc_response_ok(id, std::move(*text));
}

// The reply is the record encoded anew after `db_get`, so the read and the encoding can each fail
// with their own message.
template <class R>
wexo::RpcResponse object_get(const wexo::CloudDomain& store, std::string_view id, const nlohmann::json& params) {
  const auto sid = string_param(params, "sid");
  if (!sid) return wexo::rpc_response_error(id, kMissingSid);
  auto object = wexo::db_get<R>(store, *sid);
  if (!object) return wexo::rpc_response_error(id, object.error().display());
  auto text = wexo::StoredRecord<R>::encode(*object);
  if (!text) return wexo::rpc_response_error(id, text.error().display());
  return wexo::rpc_response_ok(id, std::move(*text));
}

// `db_set` is the last step, and the steps before it at most read the store, so an early error
// return leaves the stored record as it was.
template <class R>
wexo::RpcResponse object_set(wexo::CloudDomain& store, std::string_view id, const nlohmann::json& params) {
  const auto obj = string_param(params, "obj");
  if (!obj) return wexo::rpc_response_error(id, kMissingObj);
  // The server charged the record text's read before dispatch. Positions
  // count from the body, as the reader's own do.
  const std::string_view body = obj->starts_with("O:\n") ? obj->substr(3) : *obj;
  // Admission sees the text without the three bytes of a leading "O:\n", so a fault in the first
  // body line is counted from there. Decoding below still gets the whole of `*obj`, marker
  // included.
  if (auto admitted = client_text::admit(kRecordTextReader, body, client_text::Charge::Prepaid); !admitted) {
    // A refusal is wrapped as a parse error, so the client sees the same kind of message as for a
    // text that fails to decode.
    return wexo::rpc_response_error(id, pelto::PeltoError::parse_error(std::move(admitted.error())).display());
  }
  auto object = wexo::StoredRecord<R>::decode(*obj);
  if (!object) return wexo::rpc_response_error(id, object.error().display());
  // The last exit before the write: a caller that has gone by now gets nothing stored.
  if (client_text::caller_gone()) return wexo::rpc_response_error(id, client_text::kCallerGone);
  carry_over_hidden_fields(store, *object);
  // The reply is the sid the store returns, not the one in the text: a new VM sent with "0000" to
  // an empty store comes back as "0001".
  auto sid = wexo::db_set(store, *object);
  if (!sid) return wexo::rpc_response_error(id, sid.error().display());
  return wexo::rpc_response_ok(id, std::move(*sid));
}

template <class R>
wexo::RpcResponse object_delete(const wexo::CloudDomain& store, std::string_view id, const nlohmann::json& params) {
  const auto sid = string_param(params, "sid");
  if (!sid) return wexo::rpc_response_error(id, kMissingSid);
  auto deleted = wexo::db_delete<R>(store, *sid);
  if (!deleted) return wexo::rpc_response_error(id, deleted.error().display());
  return wexo::rpc_response_ok(id, "true");
}

// Takes a directory, not the domain, and has no error path. Two records give "0001\n0002" with no
// line feed at the end, and an empty store gives an empty result.
template <class R>
wexo::RpcResponse object_list(const std::filesystem::path& root, std::string_view id) {
  std::string joined;
  for (const auto& sid : wexo::db_list<R>(root)) {
    if (!joined.empty()) joined += '\n';
    joined += sid;
  }
  return wexo::rpc_response_ok(id, std::move(joined));
}

template <class R>
wexo::RpcResponse object_exists(const wexo::CloudDomain& store, std::string_view id, const nlohmann::json& params) {
  const auto sid = string_param(params, "sid");
  if (!sid) return wexo::rpc_response_error(id, kMissingSid);
  using Traits = wexo::StoredRecord<R>;
  // `Traits::store` is a pointer to member that picks the store of `R` out of the domain. A record
  // that is not there is a successful "false", not an error.
  const bool found = wexo::db_exists((store.*Traits::store).root(), Traits::directory, *sid);
  return wexo::rpc_response_ok(id, found ? "true" : "false");
}

// The templates are defined in this source file, so other translation units can link only the
// types instantiated here. A new record type needs a line below as well as its rows in the
// router's table.
#define VORN_CLOUD_INSTANTIATE_OBJECT_HANDLERS(R)                                                                 \
  template wexo::RpcResponse object_new<R>(std::string_view);                                                     \
  template wexo::RpcResponse object_get<R>(const wexo::CloudDomain&, std::string_view, const nlohmann::json&);    \
  template wexo::RpcResponse object_set<R>(wexo::CloudDomain&, std::string_view, const nlohmann::json&);          \
  template wexo::RpcResponse object_delete<R>(const wexo::CloudDomain&, std::string_view, const nlohmann::json&); \
  template wexo::RpcResponse object_list<R>(const std::filesystem::path&, std::string_view);                      \
  template wexo::RpcResponse object_exists<R>(const wexo::CloudDomain&, std::string_view, const nlohmann::json&);
VORN_CLOUD_INSTANTIATE_OBJECT_HANDLERS(ComputeNode)
VORN_CLOUD_INSTANTIATE_OBJECT_HANDLERS(Slice)
VORN_CLOUD_INSTANTIATE_OBJECT_HANDLERS(SshKeyStore)
VORN_CLOUD_INSTANTIATE_OBJECT_HANDLERS(Vm)
#undef VORN_CLOUD_INSTANTIATE_OBJECT_HANDLERS

}  // namespace vorn_compute_server::cloud
