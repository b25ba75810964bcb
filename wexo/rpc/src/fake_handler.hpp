// A scripted DomainHandler for the dispatcher and server tests: it records
// every call and answers from two functions the test sets.
#pragma once

#include "wexo/domain_handler.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wexo::testing {

// Held through a shared_ptr, so a test can keep reading it and several handlers can write to one
// log in a single order. The mutex guards the calls made through add() and take().
struct CallLog {
  std::mutex mutex;
  // "<domain>:service:<method>:<params>" or "<type>:object:<op>:<argument>:<id>"
  std::vector<std::string> calls;

  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  // Swaps in an empty list under the lock, so each entry is handed out once and the next take()
  // sees only later calls.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class FakeHandler final : public DomainHandler {
 public:
  using Service = std::function<tl::expected<std::string, Error>(std::string_view, const nlohmann::json&)>;
  using Object = std::function<ObjectResponse(const ObjectRequest&)>;
  // When set, asynchronous service calls go here instead of to `Service`.
  using AsyncService = std::function<void(std::string_view, const nlohmann::json&, ServiceCallDone)>;

  // The log must not be null, since it is dereferenced unchecked. An empty service or object
  // function throws std::bad_function_call when reached; only async_service may be left empty.
  FakeHandler(std::string domain, std::string type, std::shared_ptr<CallLog> log, Service service, Object object,
              AsyncService async_service = nullptr)
      : domain_(std::move(domain)),
        type_(std::move(type)),
        log_(std::move(log)),
        service_(std::move(service)),
        object_(std::move(object)),
        async_service_(std::move(async_service)) {}

  // From here to call_custom() the answers are fixed: they ignore their arguments, apart from the
  // method name in the error text, and leave no log entry.
  std::string type_name() const override { return type_; }
  tl::expected<std::string, Error> new_() const override { return ""; }
  tl::expected<std::string, Error> get(std::string_view) const override { return ""; }
  tl::expected<std::string, Error> set(std::string_view) const override { return ""; }
  tl::expected<void, Error> delete_(std::string_view) const override { return {}; }
  tl::expected<std::string, Error> list() const override { return ""; }
  tl::expected<std::string, Error> find(std::string_view) const override { return ""; }
  tl::expected<std::string, Error> exists(std::string_view) const override { return "false"; }
  tl::expected<nlohmann::json, Error> call_custom(std::string_view method) const override {
    return tl::make_unexpected(Error::unknown_method("Custom method '" + std::string(method) + "' not supported"));
  }
  // Logs before running the script, so the entry is there even when the script fails or throws.
  tl::expected<std::string, Error> call_service(std::string_view method, const nlohmann::json& params) const override {
    log_->add(domain_ + ":service:" + std::string(method) + ":" + params.dump());
    return service_(method, params);
  }
  // Without an async script the base version calls back into call_service(), which logs the call
  // once as "service". With one, the entry says "async", as in "d:async:m:[1]", and the script
  // takes over the callback. Params is still a reference, so a script that answers later must copy
  // what it needs.
  void call_service_async(std::string_view method, const nlohmann::json& params, ServiceCallDone done) const override {
    if (!async_service_) return DomainHandler::call_service_async(method, params, std::move(done));
    log_->add(domain_ + ":async:" + std::string(method) + ":" + params.dump());
    async_service_(method, params, std::move(done));
  }
  std::vector<std::string> custom_methods() const override { return {}; }
  std::optional<std::string> openrpc_spec() const override { return std::nullopt; }
  bool supports_find() const override { return false; }
  bool supports_custom() const override { return false; }
  std::optional<std::string> description() const override { return std::nullopt; }
  // Entries here start with the type, not the domain, and are written before the scripted function
  // runs.
  ObjectResponse handle_request(const ObjectRequest& request) const override {
    log_->add(type_ + ":object:" + op_name(request.op) + ":" + request.argument + ":" + request.request_id);
    return object_(request);
  }

  // The kind's numeric value indexes the table, so the names must stay in the enumerators' order
  // and cover each one. A custom operation "run" gives "custom(run)".
  static std::string op_name(const ObjectOp& op) {
    static const char* names[] = {"new", "get", "set", "delete", "list", "find", "exists", "spec", "custom"};
    std::string s = names[static_cast<int>(op.kind)];
    if (op.kind == ObjectOpKind::Custom) s += "(" + op.custom + ")";
    return s;
  }

 private:
  std::string domain_;
  std::string type_;
  std::shared_ptr<CallLog> log_;
  Service service_;
  Object object_;
  AsyncService async_service_;
};

}  // namespace wexo::testing
