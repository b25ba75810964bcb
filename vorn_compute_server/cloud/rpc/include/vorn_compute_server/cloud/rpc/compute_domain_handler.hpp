// The domain handler of domain "cloud": one per stored record type
// ("computenode", "slice", "sshkeystore", "vm"), all holding the same store.
// Every operation ends in `dispatch_compute_method`, always with the empty
// request id.
//
// `crud_router` turns an object operation into a router call: method
// "<lowercased type>.<op>"; params an empty object without (or with an empty)
// argument, the argument itself when it is one JSON text holding an object,
// else {"sid": argument} (get, delete, exists), {"obj": argument} (set) or
// {"query": argument} (find). `call_service_method` passes a method name and
// params through unchanged. Both map a failed reply to
// `wexo::Error` RedisOperation with the router's message ("Unknown error"
// when it has none).
//
// `object_operation_params` makes those params. The argument is made into a
// tree only when it is an object's text, and then through the client-text
// door (vorn_common/client_text.hpp): at most 128 levels deep and 2^20
// values, members and keys, charged to the request before it is read; a
// text beyond that fails with RedisOperation and the door's message.
//
// `handle_request` trims surrounding white space off the sid of get, delete
// and exists, answers delete with the empty text whatever the router said,
// fails `spec` with RedisOperation "OpenRPC spec not available" and a custom
// operation with UnknownMethod "Custom method '<name>' not supported".
//
// The handler keeps no mutable state: all operations are const and may run
// concurrently; they block for as long as the router does. Failures are
// values; nothing throws.
#pragma once

#include <wexo/db/store.hpp>
#include <wexo/domain_handler.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

[[nodiscard]] tl::expected<nlohmann::json, wexo::Error> object_operation_params(
    std::string_view operation, std::optional<std::string_view> argument);

class ComputeDomainHandler final : public wexo::DomainHandler {
 public:
  ComputeDomainHandler(std::shared_ptr<wexo::CloudDomain> store, std::string type_name);

  [[nodiscard]] std::string type_name() const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> new_() const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> get(std::string_view sid) const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> set(std::string_view object_text) const override;
  [[nodiscard]] tl::expected<void, wexo::Error> delete_(std::string_view sid) const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> list() const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> find(std::string_view query) const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> exists(std::string_view sid) const override;
  [[nodiscard]] tl::expected<nlohmann::json, wexo::Error> call_custom(std::string_view method) const override;
  [[nodiscard]] tl::expected<std::string, wexo::Error> call_service(std::string_view method,
                                                                    const nlohmann::json& params) const override;
  // Through `dispatch_compute_method_async`: the statistics methods answer
  // later, without holding a thread while they wait for the sampler, and
  // `vm_exec` once its command ends, holding no thread of the blocking pool.
  void call_service_async(std::string_view method, const nlohmann::json& params,
                          wexo::ServiceCallDone done) const override;

  // Fixed answers: no custom methods, no spec, no find, no custom calls, no description.
  [[nodiscard]] std::vector<std::string> custom_methods() const override;
  [[nodiscard]] std::optional<std::string> openrpc_spec() const override;
  [[nodiscard]] bool supports_find() const override;
  [[nodiscard]] bool supports_custom() const override;
  [[nodiscard]] std::optional<std::string> description() const override;

  [[nodiscard]] wexo::ObjectResponse handle_request(const wexo::ObjectRequest& request) const override;

  [[nodiscard]] wexo::CloudDomain& store() const noexcept { return *store_; }

 private:
  std::shared_ptr<wexo::CloudDomain> store_;
  std::string type_name_;
};

[[nodiscard]] tl::expected<std::string, wexo::Error> crud_router(wexo::CloudDomain& store, std::string_view type_name,
                                                                 std::string_view operation,
                                                                 std::optional<std::string_view> argument);
[[nodiscard]] tl::expected<std::string, wexo::Error> call_service_method(wexo::CloudDomain& store,
                                                                         std::string_view method,
                                                                         const nlohmann::json& params);
[[nodiscard]] wexo::ObjectResponse handle_object_request(const ComputeDomainHandler& handler,
                                                         const wexo::ObjectRequest& request);

}  // namespace vorn_compute_server::cloud
