/*
 * Turns requests with JSON parameters into calls of the compute service's typed functions, and
 * their results into JSON text or an error text. An arm first reads the parameters it takes, in a
 * fixed order, and stops at the first bad one; only then does it reach for the handler in the
 * domain's slot, so a bad parameter is reported even when the slot is empty. The asynchronous arms
 * fall back to the synchronous form when no runtime is current; otherwise they share ownership of
 * the handler, so that it outlives the slot's guard, and answer through `done`.
 */
#include "vorn_compute_server/cloud/service/dispatch.hpp"

#include "vorn_compute_server/cloud/service/driver_calls.hpp"
#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/node.hpp"
#include "vorn_compute_server/cloud/service/params.hpp"
#include "vorn_compute_server/cloud/service/ssh_keys.hpp"
#include "vorn_compute_server/cloud/service/stats_methods.hpp"
#include "vorn_compute_server/cloud/service/vm_console.hpp"
#include "vorn_compute_server/cloud/service/vm_log.hpp"
#include "vorn_compute_server/cloud/service/vms.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/images/image_list.hpp>
#include <vorn_compute_server/cloud/vorn_proc_jobs.hpp>
#include <wexo/db/store.hpp>

#include <sys/stat.h>

#include <memory>

namespace vorn_compute_server::cloud {

using arms::fail;
using nlohmann::json;

namespace {

std::string serialization_error(std::string_view what) {
  std::string out = "Serialization error: ";
  out += what;
  return out;
}

// ---- step 4: result writers --------------------------------------------------

ServiceOutcome text_result(std::string_view text) {
  // Encodes the text as a JSON string, quotes and escapes included: the two characters [] come out
  // as the four characters "[]". `dump` throws on text that is not valid UTF-8, and the catch
  // turns that into an ordinary failed outcome instead of letting it escape the arm.
  try {
    return json(text).dump();
  } catch (const json::exception& e) {
    return fail(serialization_error(e.what()));
  }
}

// Joins the two ways a call can fail: a service error is answered as its text and `write` is not
// run, while a value goes to `write`, which may still fail when it serialises.
template <class T, class Write>
ServiceOutcome record_result(const tl::expected<T, ServiceError>& value, Write&& write) {
  if (!value) return fail(service_error_to_string(value.error()));
  return std::forward<Write>(write)(*value);
}

ServiceOutcome vm_json(const Vm& vm) {
  auto text = vm_to_json_text(vm);
  if (!text) return fail(serialization_error(text.error()));
  // `text` is a wrapper and not the return type, so without the move the whole JSON string would
  // be copied into the outcome.
  return std::move(*text);
}

ServiceOutcome node_json(const ComputeNode& node) {
  auto text = compute_node_to_json(node);
  if (!text) return fail(serialization_error(text.error()));
  return std::move(*text);
}

ServiceOutcome slice_json(const Slice& slice) {
  std::string out;
  // `slice_to_json` appends to its argument, which `array_json` relies on, so `out` has to start
  // empty here. On failure the partly written text is dropped with it.
  if (auto r = slice_to_json(slice, out); !r) return fail(serialization_error(r.error()));
  return out;
}

ServiceOutcome deployment_log_json(const DeploymentLog& log) {
  std::string out;
  if (auto r = deployment_log_to_json(log, out); !r) return fail(serialization_error(r.error()));
  return out;
}

// Builds the array in one buffer that `append` extends in place, so `append` must add to `out` and
// never replace what it holds. An empty vector gives []. The first item that cannot be serialised
// fails the whole answer; no shortened array is returned.
template <class T, class Append>
ServiceOutcome array_json(const std::vector<T>& items, Append&& append) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before an item, for all but the first, so two items give [a,b] with nothing
    // trailing.
    if (i) out.push_back(',');
    if (auto r = append(items[i], out); !r) return fail(serialization_error(r.error()));
  }
  out.push_back(']');
  return out;
}

// The value is encoded once more as a JSON string even when it already holds JSON, so a caller has
// to parse twice to reach the data inside.
ServiceOutcome text_or_error(const tl::expected<std::string, ServiceError>& value) {
  if (!value) return fail(service_error_to_string(value.error()));
  return text_result(*value);
}

// The job queries ask the process manager only when its socket exists.
bool proc_socket_present(const ComputeServiceHandler& h) {
  // This checks only that the path can be examined, not that anything listens there. A query can
  // therefore still fail after it, which is why the callers also go through `proc_failure`. Any
  // failure of `stat` counts as no process manager.
  struct stat st {};
  return ::stat(h.proc_socket_path->c_str(), &st) == 0;
}

// A process-manager failure as the compute service reports it: an internal
// error with the plain display (no cause).
ServiceOutcome proc_failure(const VornProcError& e) {
  return fail(service_error_to_string(ServiceError::internal(e.display())));
}

}  // namespace

namespace arms {

ServiceOutcome node_register(wexo::CloudDomain& d, const json&) {
  // The `cloud::` prefix picks the service function, which shares its name with this arm; the arms
  // below follow the same pattern.
  return with_handler(d, [](ComputeServiceHandler& h) { return record_result(cloud::node_register(h), node_json); });
}

ServiceOutcome node_status(wexo::CloudDomain& d, const json&) {
  return with_handler(d, [](ComputeServiceHandler& h) { return record_result(cloud::node_status(h), node_json); });
}

ServiceOutcome list_slices(wexo::CloudDomain& d, const json&) {
  return with_handler(d, [](ComputeServiceHandler& h) {
    // The listing itself has no error path, so past the handler check this arm can fail only while
    // serialising a slice.
    return array_json(cloud::list_slices(h), [](const Slice& s, std::string& out) { return slice_to_json(s, out); });
  });
}

ServiceOutcome get_slice(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  return with_handler(d,
                      [&](ComputeServiceHandler& h) { return record_result(cloud::get_slice(h, *sid), slice_json); });
}

ServiceOutcome list_vms(wexo::CloudDomain& d, const json& params) {
  // An empty string is a parameter that is present and is passed on; what is refused here as
  // missing is an absent `secret` or one that is not a string.
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) {
    return array_json(cloud::list_vms(h, *secret), [](const Vm& vm, std::string& out) { return vm_to_json(vm, out); });
  });
}

ServiceOutcome get_vm(wexo::CloudDomain& d, const json& params) {
  // The reading order decides which error is seen: with both parameters absent the answer names
  // `sid`, and `secret` is named only once `sid` is good.
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(
      d, [&](ComputeServiceHandler& h) { return record_result(cloud::get_vm(h, *sid, *secret), vm_json); });
}

ServiceOutcome vm_logs(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) { return text_or_error(cloud::vm_logs(h, *sid, *secret)); });
}

ServiceOutcome vm_exec(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  auto command = param_string(params, "command");
  if (!command) return fail(missing_parameter("command"));
  auto args = param_string_array(params, "args");
  if (!args) return fail(missing_parameter("args"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) -> ServiceOutcome {
    // `args` is given away here, so this lambda is good for a single run.
    auto code = cloud::vm_exec(h, *sid, *command, std::move(*args), *secret);
    if (!code) return fail(service_error_to_string(code.error()));
    // The code goes out as a bare decimal number, which is valid JSON as it stands. A command that
    // ends with a nonzero code is still a successful outcome; only a service error makes the
    // request fail.
    return std::to_string(*code);
  });
}

ServiceOutcome inject_ssh_keys(wexo::CloudDomain& d, const json& params) {
  auto sid = param_string(params, "sid");
  if (!sid) return fail(missing_parameter("sid"));
  // An empty list is accepted, but one element that is not a string, as in ["a", 1], makes the
  // whole parameter count as missing, so no partial list reaches the service.
  auto keys = param_string_array(params, "ssh_keys");
  if (!keys) return fail(missing_parameter("ssh_keys"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) {
    return record_result(cloud::inject_ssh_keys_on_demand(h, *sid, *keys, *secret), vm_json);
  });
}

ServiceOutcome get_deployment_logs(wexo::CloudDomain& d, const json& params) {
  auto id = param_string(params, "deployment_id");
  if (!id) return fail(missing_parameter("deployment_id"));
  return with_handler(d, [&](ComputeServiceHandler& h) {
    return record_result(cloud::get_deployment_logs(h, *id), deployment_log_json);
  });
}

ServiceOutcome list_deployments(wexo::CloudDomain& d, const json&) {
  return with_handler(d, [](ComputeServiceHandler& h) {
    return array_json(cloud::list_deployments(h),
                      [](const DeploymentLog& l, std::string& out) { return deployment_log_to_json(l, out); });
  });
}

ServiceOutcome migrate_secret(wexo::CloudDomain& d, const json& params) {
  auto old_secret = param_string(params, "old_secret");
  if (!old_secret) return fail(missing_parameter("old_secret"));
  auto new_secret = param_string(params, "new_secret");
  if (!new_secret) return fail(missing_parameter("new_secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) -> ServiceOutcome {
    auto result = cloud::migrate_secret(h, *old_secret, *new_secret);
    if (!result) return fail(service_error_to_string(result.error()));
    // This writer's text is returned without a check, unlike the VM, node and slice writers, whose
    // results can carry a serialisation error.
    return migrate_secret_result_to_json(*result);
  });
}

ServiceOutcome get_ssh_keys(wexo::CloudDomain& d, const json& params) {
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) { return text_or_error(cloud::get_ssh_keys(h, *secret)); });
}

ServiceOutcome set_ssh_keys(wexo::CloudDomain& d, const json& params) {
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  auto keys = param_string(params, "keys");
  if (!keys) return fail(missing_parameter("keys"));
  return with_handler(d,
                      [&](ComputeServiceHandler& h) { return text_or_error(cloud::set_ssh_keys(h, *secret, *keys)); });
}

ServiceOutcome node_stats(wexo::CloudDomain& d, const json&) {
  return with_handler(d, [](ComputeServiceHandler& h) { return text_or_error(cloud::node_stats(h)); });
}

ServiceOutcome vm_stats(wexo::CloudDomain& d, const json& params) {
  auto vm_sid = param_string(params, "vm_sid");
  if (!vm_sid) return fail(missing_parameter("vm_sid"));
  auto secret = param_string(params, "secret");
  if (!secret) return fail(missing_parameter("secret"));
  return with_handler(d, [&](ComputeServiceHandler& h) { return text_or_error(cloud::vm_stats(h, *vm_sid, *secret)); });
}

// The handler for work that outlives the slot's read guard; null when the
// slot is empty.
std::shared_ptr<ComputeServiceHandler> shared_handler(wexo::CloudDomain& d) {
  // The guard ends with this function, so the slot is not held for the length of the asynchronous
  // work; the returned pointer alone keeps the handler alive.
  auto guard = d.computeservice_handler.read();
  return guard ? guard.shared() : nullptr;
}

// Without a runtime the answer is given on the calling thread before this returns. With one, an
// empty slot is answered at once, and otherwise `done` moves into the callback, so nothing after
// that call may use it.
void node_stats_async(wexo::CloudDomain& d, const json& params, ServiceDone done) {
  auto* runtime = vorn_common::Runtime::current();
  if (!runtime) return done(node_stats(d, params));
  auto handler = shared_handler(d);
  if (!handler) return done(fail(std::string(kHandlerNotInitialized)));
  cloud::node_stats_async(
      std::move(handler), *runtime,
      [done = std::move(done)](const tl::expected<std::string, ServiceError>& text) { done(text_or_error(text)); });
}

void vm_stats_async(wexo::CloudDomain& d, const json& params, ServiceDone done) {
  auto* runtime = vorn_common::Runtime::current();
  if (!runtime) return done(vm_stats(d, params));
  // The same parameters are read in the same order as in `vm_stats`, and before the handler is
  // taken, so both forms report the same first error. Keep the two in step when a parameter
  // changes.
  auto vm_sid = param_string(params, "vm_sid");
  if (!vm_sid) return done(fail(missing_parameter("vm_sid")));
  auto secret = param_string(params, "secret");
  if (!secret) return done(fail(missing_parameter("secret")));
  auto handler = shared_handler(d);
  if (!handler) return done(fail(std::string(kHandlerNotInitialized)));
  cloud::vm_stats_async(
      std::move(handler), *runtime, *vm_sid, *secret,
      [done = std::move(done)](const tl::expected<std::string, ServiceError>& text) { done(text_or_error(text)); });
}

void vm_exec_async(wexo::CloudDomain& d, const json& params, ServiceDone done) {
  auto* runtime = vorn_common::Runtime::current();
  if (!runtime) return done(vm_exec(d, params));
  auto sid = param_string(params, "sid");
  if (!sid) return done(fail(missing_parameter("sid")));
  auto command = param_string(params, "command");
  if (!command) return done(fail(missing_parameter("command")));
  auto args = param_string_array(params, "args");
  if (!args) return done(fail(missing_parameter("args")));
  auto secret = param_string(params, "secret");
  if (!secret) return done(fail(missing_parameter("secret")));
  auto handler = shared_handler(d);
  if (!handler) return done(fail(std::string(kHandlerNotInitialized)));
  // The cancel token is looked up here, while the caller's request is still the current one, and
  // handed on explicitly. `command` and `args` are moved because this function has no further use
  // for them.
  cloud::vm_exec_async(std::move(handler), *runtime, *sid, std::move(*command), std::move(*args), *secret,
                       vorn_common::CancelToken::current(),
                       [done = std::move(done)](const tl::expected<std::int32_t, ServiceError>& code) {
                         // The same mapping as in `vm_exec`: a service error fails the request,
                         // and any code, zero or not, is sent as a number.
                         if (!code) return done(fail(service_error_to_string(code.error())));
                         done(std::to_string(*code));
                       });
}

ServiceOutcome list_images(wexo::CloudDomain& d, const json&) {
  // The handler itself goes unused, but going through `with_handler` keeps the rule of the other
  // arms that an empty slot is answered with the missing-handler error, before the registry is
  // asked.
  return with_handler(d, [](ComputeServiceHandler&) -> ServiceOutcome {
    auto images = cloud::list_images(image_registry_url());
    if (!images) return fail(service_error_to_string(ServiceError::internal(images.error().message)));
    return text_result(*images);
  });
}

ServiceOutcome list_jobs(wexo::CloudDomain& d, const json&) {
  return with_handler(d, [](ComputeServiceHandler& h) -> ServiceOutcome {
    // No process manager means no jobs rather than an error. The empty list passes through
    // `text_result` so that it has the same form as a real answer, a JSON string that holds an
    // array.
    if (!proc_socket_present(h)) return text_result("[]");
    auto jobs = list_jobs_blocking(*h.proc_socket_path);
    if (!jobs) return proc_failure(jobs.error());
    auto text = vorn_proc_sdk::job_summaries_to_json_text(*jobs);
    if (!text) return fail(serialization_error(text.error()));
    return text_result(*text);
  });
}

ServiceOutcome job_logs(wexo::CloudDomain& d, const json& params) {
  // Zero is a valid id. Values such as -1, 1.5, "7" and 4294967296 (one above the 32-bit range)
  // are refused.
  auto id = param_u32(params, "proc_job_id");
  if (!id) return fail(missing_parameter("proc_job_id"));
  // The parameter is 32 bits wide by the schema; it goes out unchanged, so a
  // process-manager id above that range cannot be named here (it is refused
  // as a missing parameter), never cut down to another job's id.
  return with_handler(d, [id = *id](ComputeServiceHandler& h) -> ServiceOutcome {
    if (!proc_socket_present(h)) return text_result("[]");
    // Widening to 64 bits keeps the top of the range positive: 4294967295 is sent as 4294967295.
    auto lines = job_logs_blocking(*h.proc_socket_path, static_cast<std::int64_t>(id));
    if (!lines) return proc_failure(lines.error());
    auto text = vorn_proc_sdk::job_log_lines_to_json_text(*lines);
    if (!text) return fail(serialization_error(text.error()));
    return text_result(*text);
  });
}

}  // namespace arms
}  // namespace vorn_compute_server::cloud
