// The daemon's client of the process-manager service: JSON-RPC 2.0 requests
// for "job.create", "job.get", "job.list" and "job.logs" sent over the
// transport of `openrpc` (one POST to "/rpc" per call, each on a connection
// of its own), and the answers read into the records of records.hpp.
//
// A request is one compact JSON object {"jsonrpc":"2.0","method":...,
// "params":{...},"id":<n>}; absent optional parameters leave no trace. The
// id comes from the client's counter, 1 for a new client.
//
// An answer is read as a response envelope (an object whose keys are matched
// exactly, unknown ones skipped, a repeated key an error, `jsonrpc` and `id`
// required; or an array of its four members), then:
//   not an envelope             Deserialization "Failed to parse response: <reader's message at line/column>"
//   an error object             RpcError (code, message, data); a result beside it is ignored
//   no result (or null)         InvalidResponse "Response contains neither result nor error"
//   result of the wrong shape   Deserialization "Failed to deserialize result: <decoding error>"
// Neither the answer's `jsonrpc` nor its `id` is compared with the request.
// Transport failures come back unchanged (transport.hpp), time-outs included.
//
// Calls block the calling thread for one exchange (blocking-pool threads in
// the daemon).
//
// Thread-safety: a client may be shared between threads; the only state that
// changes is the atomic id counter.
#pragma once

#include "vorn_proc_sdk/records.hpp"

#include <openrpc/transport.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_proc_sdk {

using openrpc::RpcClientError;

template <class Params>
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  Params params;
  std::uint64_t id = 0;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<Node> result;
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;
};

struct JobListFilter {
  std::optional<std::string> action_id;
  std::optional<std::string> context_name;
  std::optional<std::int64_t> created_after_ms;
  std::optional<std::int64_t> created_before_ms;
  std::optional<std::string> vorn_proc_service_name;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> phase;
  std::optional<std::string> service_id;
  std::optional<std::string> tag;
};

[[nodiscard]] nlohmann::ordered_json job_list_filter_to_json(const JobListFilter& filter);

// The request text of one call; Serialization carries the JSON writer's
// message (a text that is not UTF-8).
[[nodiscard]] tl::expected<std::string, RpcClientError> encode_request(std::string_view method,
                                                                       const nlohmann::ordered_json& params,
                                                                       std::uint64_t id);
// Appends the text of a "job.create" request to `out`.
[[nodiscard]] tl::expected<void, RpcClientError> encode_job_create_request(
    const JsonRpcRequest<JobCreateParams>& request, std::string& out);

// The answer text as an envelope (Deserialization "Failed to parse response: ...").
[[nodiscard]] tl::expected<JsonRpcResponse, RpcClientError> parse_response(std::string_view text);

// The four reply readers (the table above).
[[nodiscard]] tl::expected<JobCreateOutput, RpcClientError> decode_job_create_response(std::string_view text);
[[nodiscard]] tl::expected<JobGetOutput, RpcClientError> decode_job_get_response(std::string_view text);
[[nodiscard]] tl::expected<JobListOutput, RpcClientError> decode_job_list_response(std::string_view text);
[[nodiscard]] tl::expected<JobLogsOutput, RpcClientError> decode_job_logs_response(std::string_view text);

class VornProcClient {
 public:
  // A test connection to `socket_path` (closed at once), then a client for
  // "/rpc" whose next id is 1.
  [[nodiscard]] static tl::expected<VornProcClient, RpcClientError> connect_socket(
      std::string socket_path, openrpc::TransportLimits limits = {});

  VornProcClient(VornProcClient&& other) noexcept
      : transport_(std::move(other.transport_)), next_id_(other.next_id_.load()) {}
  VornProcClient& operator=(VornProcClient&&) = delete;
  VornProcClient(const VornProcClient&) = delete;
  VornProcClient& operator=(const VornProcClient&) = delete;

  [[nodiscard]] tl::expected<JobCreateOutput, RpcClientError> job_create(const JobCreateParams& params);
  [[nodiscard]] tl::expected<JobGetOutput, RpcClientError> job_get(std::int64_t id);
  [[nodiscard]] tl::expected<JobListOutput, RpcClientError> job_list(const std::optional<JobListFilter>& filter);
  [[nodiscard]] tl::expected<JobLogsOutput, RpcClientError> job_logs(std::int64_t id,
                                                                     std::optional<std::int64_t> lines);

  [[nodiscard]] const openrpc::UnixHttpTransport& transport() const noexcept { return transport_; }

 private:
  explicit VornProcClient(openrpc::UnixHttpTransport transport) : transport_(std::move(transport)) {}
  // The answer text of one call.
  tl::expected<std::string, RpcClientError> call(std::string_view method, const nlohmann::ordered_json& params);

  openrpc::UnixHttpTransport transport_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vorn_proc_sdk
