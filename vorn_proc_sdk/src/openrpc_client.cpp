/*
 * Builds JSON-RPC 2.0 requests as compact JSON text, posts them through the client's transport and
 * turns the reply text into typed records or an RpcClientError. A call takes a fresh id from the
 * client's counter, encodes the envelope, posts it and passes the answer to decode_reply, which
 * reads the envelope first and the method's own result second. Errors travel back as values, so
 * the first failing step ends the call. The id of a reply is parsed but not compared with the id
 * that was sent.
 */
#include "vorn_proc_sdk/openrpc_client.hpp"

#include <vorn_common/json_record.hpp>

#include <array>

namespace vorn_proc_sdk {
namespace {

namespace json = vorn_common::json;
using json::In;
using json::ReadResult;
using ojson = nlohmann::ordered_json;

// A generic value of the answer (error data), as the JSON library holds it.
nlohmann::json to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Boolean: return n.boolean;
    case Node::Kind::Integer: return n.integer;
    case Node::Kind::Unsigned: return n.unsigned_value;
    case Node::Kind::Float: return n.number;
    case Node::Kind::String: return n.text;
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n.elements) a.push_back(to_value(e));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assignment through the key means that a repeated key keeps its last value. The default map
      // of nlohmann::json sorts by key, so {"b":1,"a":2} is held as a, b.
      for (const auto& [k, v] : n.members) o[k] = to_value(v);
      return o;
    }
  }
  // The cases above all return, so this is reached only for a kind that none of them names.
  return nullptr;
}

ReadResult read_error(JsonRpcError& r, const In& in) {
  static const std::array<json::Field<JsonRpcError>, 3> fields{{
      {"code", true, [](JsonRpcError& x, const In& v) { return json::read_int(x.code, v, "i64"); }},
      {"message", true, [](JsonRpcError& x, const In& v) { return json::read_string(x.message, v); }},
      {"data", false,
       [](JsonRpcError& x, const In& v) -> ReadResult {
         // A null clears the optional instead of storing a JSON null, so "data":null ends up the
         // same as no data at all.
         if (v.node->is_null()) {
           x.data.reset();
         } else {
           x.data = to_value(*v.node);
         }
         return {};
       }},
  }};
  return json::read_record(r, in, fields, "JsonRpcError", 3);
}

ReadResult read_response(JsonRpcResponse& r, const In& in) {
  static const std::array<json::Field<JsonRpcResponse>, 4> fields{{
      {"jsonrpc", true, [](JsonRpcResponse& x, const In& v) { return json::read_string(x.jsonrpc, v); }},
      {"result", false,
       [](JsonRpcResponse& x, const In& v) -> ReadResult {
         // "result":null leaves the optional empty, just like a missing key. decode_reply then
         // reports such a reply as having neither result nor error, unless an error is set.
         if (v.node->is_null()) {
           x.result.reset();
         } else {
           // The result stays a generic node here, because the envelope reader does not know the
           // method. decode_reply converts it with the reader it was given.
           x.result = *v.node;
         }
         return {};
       }},
      {"error", false, [](JsonRpcResponse& x, const In& v) { return json::read_optional(x.error, v, read_error); }},
      {"id", true, [](JsonRpcResponse& x, const In& v) { return json::read_int(x.id, v, "u64"); }},
  }};
  return json::read_record(r, in, fields, "JsonRpcResponse", 4);
}

// Shared tail of the four calls: envelope, then error, then result. The error is looked at before
// the result, so a reply that carries both counts as failed. An error with code -32000 becomes an
// rpc_error with its message and data moved out of the envelope, which is not used afterwards.
template <class T>
tl::expected<T, RpcClientError> decode_reply(std::string_view text, Decoded<T> (*read)(const Node&)) {
  auto envelope = parse_response(text);
  if (!envelope) return tl::make_unexpected(std::move(envelope.error()));
  if (envelope->error) {
    auto& e = *envelope->error;
    return tl::make_unexpected(RpcClientError::rpc_error(e.code, std::move(e.message), std::move(e.data)));
  }
  if (!envelope->result) {
    return tl::make_unexpected(RpcClientError::invalid_response("Response contains neither result nor error"));
  }
  auto record = read(*envelope->result);
  if (!record)
    return tl::make_unexpected(RpcClientError::deserialization("Failed to deserialize result: " + record.error()));
  return std::move(*record);
}

// An unset value leaves its key out of the object; it is not written as null.
template <class T>
void put_if_set(ojson& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

}  // namespace

// The keys appear in the order of these calls, since ordered_json keeps insertion order. A filter
// with just limit = 100 gives {"limit":100}, and one with nothing set gives {}.
ojson job_list_filter_to_json(const JobListFilter& f) {
  ojson o = ojson::object();
  put_if_set(o, "action_id", f.action_id);
  put_if_set(o, "context_name", f.context_name);
  put_if_set(o, "created_after_ms", f.created_after_ms);
  put_if_set(o, "created_before_ms", f.created_before_ms);
  put_if_set(o, "vorn_proc_service_name", f.vorn_proc_service_name);
  put_if_set(o, "limit", f.limit);
  put_if_set(o, "offset", f.offset);
  put_if_set(o, "phase", f.phase);
  put_if_set(o, "service_id", f.service_id);
  put_if_set(o, "tag", f.tag);
  return o;
}

// The insertion order fixes the byte order of the envelope as jsonrpc, method, params, id, which
// the golden tests compare as text. A failed dump, for example on a string that is not valid
// UTF-8, comes back as a serialization error.
tl::expected<std::string, RpcClientError> encode_request(std::string_view method, const ojson& params,
                                                         std::uint64_t id) {
  ojson envelope = ojson::object();
  envelope["jsonrpc"] = "2.0";
  envelope["method"] = method;
  envelope["params"] = params;
  envelope["id"] = id;
  auto text = compact_text(envelope);
  if (!text) return tl::make_unexpected(RpcClientError::serialization(std::move(text.error())));
  return std::move(*text);
}

// Appends to out instead of replacing it, so the caller must pass an empty string to get a lone
// request. On failure out is left untouched, because the text is built completely before it is
// added.
tl::expected<void, RpcClientError> encode_job_create_request(const JsonRpcRequest<JobCreateParams>& request,
                                                             std::string& out) {
  ojson envelope = ojson::object();
  envelope["jsonrpc"] = request.jsonrpc;
  envelope["method"] = request.method;
  envelope["params"] = job_create_params_to_json(request.params);
  envelope["id"] = request.id;
  auto text = compact_text(envelope);
  if (!text) return tl::make_unexpected(RpcClientError::serialization(std::move(text.error())));
  out += *text;
  return {};
}

tl::expected<JsonRpcResponse, RpcClientError> parse_response(std::string_view text) {
  auto read = json::read_document<JsonRpcResponse>(text, read_response);
  if (!read)
    return tl::make_unexpected(RpcClientError::deserialization("Failed to parse response: " + read.error().message()));
  return std::move(*read);
}

// This and the three decoders below differ just in the record type and the reader they give to
// decode_reply.
tl::expected<JobCreateOutput, RpcClientError> decode_job_create_response(std::string_view text) {
  return decode_reply<JobCreateOutput>(text, deserialize_job_create_output);
}
tl::expected<JobGetOutput, RpcClientError> decode_job_get_response(std::string_view text) {
  return decode_reply<JobGetOutput>(text, deserialize_job_get_output);
}
tl::expected<JobListOutput, RpcClientError> decode_job_list_response(std::string_view text) {
  return decode_reply<JobListOutput>(text, deserialize_job_list_output);
}
tl::expected<JobLogsOutput, RpcClientError> decode_job_logs_response(std::string_view text) {
  return decode_reply<JobLogsOutput>(text, deserialize_job_logs_output);
}

tl::expected<VornProcClient, RpcClientError> VornProcClient::connect_socket(std::string socket_path,
                                                                            openrpc::TransportLimits limits) {
  auto transport = openrpc::UnixHttpTransport::connect(std::move(socket_path), "/rpc", limits);
  if (!transport) return tl::make_unexpected(std::move(transport.error()));
  return VornProcClient(std::move(*transport));
}

// fetch_add returns the value before the increment, so concurrent calls get different ids. The id
// is used up even if encoding or posting fails, which leaves a gap but no repeat.
tl::expected<std::string, RpcClientError> VornProcClient::call(std::string_view method, const ojson& params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto body = encode_request(method, params, id);
  if (!body) return tl::make_unexpected(std::move(body.error()));
  return transport_.post(*body);
}

// Takes its id from the same counter as call(), but encodes through the typed request, which
// converts the params itself.
tl::expected<JobCreateOutput, RpcClientError> VornProcClient::job_create(const JobCreateParams& params) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string body;
  if (auto r = encode_job_create_request({"2.0", "job.create", params, id}, body); !r) {
    return tl::make_unexpected(std::move(r.error()));
  }
  auto answer = transport_.post(body);
  if (!answer) return tl::make_unexpected(std::move(answer.error()));
  return decode_job_create_response(*answer);
}

tl::expected<JobGetOutput, RpcClientError> VornProcClient::job_get(std::int64_t id) {
  ojson params = ojson::object();
  params["id"] = id;
  auto answer = call("job.get", params);
  if (!answer) return tl::make_unexpected(std::move(answer.error()));
  return decode_job_get_response(*answer);
}

// No filter sends "params":{}, while a filter with nothing set sends "params":{"filter":{}}.
tl::expected<JobListOutput, RpcClientError> VornProcClient::job_list(const std::optional<JobListFilter>& filter) {
  ojson params = ojson::object();
  if (filter) params["filter"] = job_list_filter_to_json(*filter);
  auto answer = call("job.list", params);
  if (!answer) return tl::make_unexpected(std::move(answer.error()));
  return decode_job_list_response(*answer);
}

tl::expected<JobLogsOutput, RpcClientError> VornProcClient::job_logs(std::int64_t id,
                                                                     std::optional<std::int64_t> lines) {
  ojson params = ojson::object();
  params["id"] = id;
  // Without a count the key is left out, so the choice of how many lines to return is the
  // server's.
  if (lines) params["lines"] = *lines;
  auto answer = call("job.logs", params);
  if (!answer) return tl::make_unexpected(std::move(answer.error()));
  return decode_job_logs_response(*answer);
}

}  // namespace vorn_proc_sdk
