/*
 * Answers questions about VMs from two sources: the `kavrik` library's recorded state, reached
 * through `with_manager`, and the JSON report of the external `inspect` command. A library look-up
 * runs inside a callback that receives the manager, reads a state by exact id or by name, and
 * turns it into a plain value or an `ExternalVm`. Library errors become `DriverError`s before they
 * leave. The status calls differ in how far they trust the record: `vm_status` reports it as it
 * stands, while `settled_vm_status` first waits for the VM's lock and has its liveness checked.
 */
#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"
#include "drel_failure.hpp"

#include <kavrik/utils/time.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorn_compute_server::cloud {
namespace {

namespace vlog = vorn_common::log;
namespace proc = vorn_common::process;

// Builds a failure in two levels: `text` is the message itself and `cause` hangs beneath it as an
// error of its own. An empty `cause` leaves the pointer null, so a reader of the chain sees one
// level, not a blank second one.
tl::unexpected<DriverError> fail_with(std::string text, std::string cause = {}) {
  DriverError e = DriverError::with_message(std::move(text));
  if (!cause.empty()) e.cause = std::make_shared<const DriverError>(DriverError::with_message(std::move(cause)));
  return tl::make_unexpected(std::move(e));
}

// A non-zero errno wins over the process error's own message; the latter serves failures that
// carry no system code.
std::string os_error_text(const proc::Error& e) {
  if (e.sys_errno != 0) return std::system_category().message(e.sys_errno);
  return e.message;
}

}  // namespace

// Keeps the library's two telling kinds, so that callers can branch on `kind` and need not match
// message text; other kinds leave the default of `with_message`. At most one cause is attached,
// the I/O one before the JSON one.
DriverError driver_error(const kavrik::Error& error) {
  DriverError e = DriverError::with_message(error.display());
  if (error.kind() == kavrik::Error::Kind::VmNotFound) e.kind = DriverError::Kind::NotFound;
  if (error.kind() == kavrik::Error::Kind::VmAlreadyExists) e.kind = DriverError::Kind::AlreadyExists;
  if (const auto* io = error.io_cause()) {
    e.cause = std::make_shared<const DriverError>(DriverError::with_message(io->display()));
  } else if (const auto* json = error.json_cause()) {
    e.cause = std::make_shared<const DriverError>(DriverError::with_message(json->message()));
  }
  return e;
}

// Works on the finished run alone and starts nothing itself. The checks go from the outside in:
// did the tool run, did it succeed, is its output complete, is it JSON, does it name an id. Only
// `id` is required; a missing or wrongly typed optional field is passed over without an error.
tl::expected<ExternalVm, DriverError> parse_inspect_output(const std::string& name,
                                                           const tl::expected<proc::Output, proc::Error>& run) {
  if (!run) return fail_with("Failed to run kavrik inspect", os_error_text(run.error()));
  if (!run->success()) {
    // Not trimmed: the tool's own line end stays part of the text.
    return fail_with("kavrik inspect " + name + " failed: " + vorn_common::utf8::make_valid(run->err));
  }
  // Must come before the parse: a report cut at the limit would otherwise show up as a puzzling
  // syntax error.
  if (run->out_truncated) {
    return fail_with("Failed to parse inspect JSON",
                     fmt::format("the report is longer than {} bytes", proc::kDefaultCaptureLimit));
  }
  nlohmann::json report;
  // Only the parse needs the guard. Each `get` further down follows an `is_string` check, so it
  // cannot throw a type error.
  try {
    report = nlohmann::json::parse(run->out);
  } catch (const nlohmann::json::exception& e) {
    return fail_with("Failed to parse inspect JSON", e.what());
  }
  // Valid JSON need not be an object: a report of `[]` parses and ends here.
  if (!report.is_object()) return fail_with("No id in inspect output");
  const auto id = report.find("id");
  if (id == report.end() || !id->is_string()) return fail_with("No id in inspect output");
  ExternalVm vm;
  vm.id = id->get<std::string>();
  const auto status = report.find("status");
  vm.status = status != report.end() && status->is_string() ? status->get<std::string>() : "unknown";
  if (const auto vm_name = report.find("name"); vm_name != report.end() && vm_name->is_string()) {
    vm.name = vm_name->get<std::string>();
  }
  if (const auto mark = report.find("made_by"); mark != report.end() && mark->is_string()) {
    vm.made_by = mark->get<std::string>();
  }
  if (const auto made = report.find("created_at"); made != report.end() && made->is_string()) {
    // A timestamp that does not parse leaves `created_at` as it was; the rest of the report still
    // counts.
    if (const auto when = kavrik::parse_rfc3339(made->get<std::string>())) vm.created_at = when->seconds;
  }
  if (const auto net = report.find("network_state"); net != report.end() && net->is_object()) {
    if (const auto ip = net->find("ovalnet_ip"); ip != net->end() && ip->is_string()) {
      vm.ovalnet_ip = ip->get<std::string>();
    }
  }
  return vm;
}

DrelDriver::DrelDriver(std::vector<std::string> ovalnet_peers, kavrik::VmManager manager, DrelOptions options)
    : ovalnet_peers_(std::move(ovalnet_peers)),
      manager_(std::make_shared<kavrik::VmManager>(std::move(manager))),
      options_(std::move(options)) {
  // Counts the member, since the parameter of the same purpose has been moved from by now.
  vlog::info(kDrelLogTarget, "DrelDriver initialized (drel-lib backend, {} ovalnet peers)", ovalnet_peers_.size());
}

namespace {

// A start under way (or one cut short that no owner has judged yet) may have
// a hypervisor running: never taken for stopped.
std::string status_word(const kavrik::RuntimeState& state) {
  if (state.launching) return std::string(kavrik::vm_status_name(kavrik::VmStatus::Running));
  return std::string(kavrik::vm_status_name(state.status));
}

// What `vm_named` and `vm_by_id` answer: the VM as found, or none for the
// library's VmNotFound. A look-up that found nothing also takes along the
// VM directories that a creation or a removal killed midway left without
// state: they are no VM either.
tl::expected<std::optional<ExternalVm>, DriverError> found_vm(kavrik::VmManager& m,
                                                              tl::expected<kavrik::RuntimeState, kavrik::Error> state) {
  if (!state) {
    // Only VmNotFound may become "none"; any other error must stay one, or an unreadable state
    // would pass for a VM that does not exist.
    if (state.error().kind() != kavrik::Error::Kind::VmNotFound) return driver_failure(state.error());
    (void)m.remove_stateless_dirs();
    return std::nullopt;
  }
  std::optional<std::string> address;
  if (state->network_state) address = state->network_state->ovalnet_ip;
  ExternalVm vm(state->id, status_word(*state), std::move(address), state->name, state->made_by);
  vm.created_at = state->created_at.seconds;
  return vm;
}

}  // namespace

// Unlike `vm_named` and `vm_by_id`, an unknown id is an error here, not an empty answer.
tl::expected<std::string, DriverError> DrelDriver::vm_status(const std::string& id) const {
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<std::string, DriverError> {
    auto state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) {
      // No VM of that id: a directory that a creation or a removal killed
      // midway left without state is none either, and goes.
      if (state.error().kind() == kavrik::Error::Kind::VmNotFound) (void)m.remove_stateless_dirs();
      return driver_failure(state.error());
    }
    return status_word(*state);
  });
}

tl::expected<std::optional<ExternalVm>, DriverError> DrelDriver::vm_named(const std::string& name) const {
  return with_manager([&](kavrik::VmManager& m) { return found_vm(m, m.find_by_name(name)); });
}

tl::expected<std::optional<ExternalVm>, DriverError> DrelDriver::vm_by_id(const std::string& id) const {
  return with_manager([&](kavrik::VmManager& m) { return found_vm(m, m.get(kavrik::VmQuery::exact_id(id))); });
}

tl::expected<std::string, DriverError> DrelDriver::settled_vm_status(const std::string& id) const {
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<std::string, DriverError> {
    // Whatever another holder does to the VM ends first; its outcome is then
    // in the file.
    auto state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) return driver_failure(state.error());
    // The lock serves as a wait: `owner` lives only as long as this `if` statement, so it is not
    // held during the reads below.
    if (auto owner = m.lock_vm(state->id); !owner) return driver_failure(owner.error());
    // Read again because the first state may predate what the lock's holder did, even the VM's
    // removal.
    state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) return driver_failure(state.error());
    // This VM alone is judged: a pass over every VM per settled VM would
    // make settling N VMs cost N passes.
    m.refresh_liveness_of(state->id);
    // The third read picks up what the liveness check recorded; `state` is a copy taken before it.
    state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) return driver_failure(state.error());
    // The recorded status goes out without `status_word`: a state still marked `launching` is not
    // turned into running here.
    return std::string(kavrik::vm_status_name(state->status));
  });
}

tl::expected<std::optional<std::string>, DriverError> DrelDriver::get_ovalnet_ip(const std::string& id) const {
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<std::optional<std::string>, DriverError> {
    auto state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) return driver_failure(state.error());
    const auto& net = state->network_state;
    // No network state and a network state without an address give the same empty answer; only a
    // failed look-up is an error.
    if (net && net->ovalnet_ip) return net->ovalnet_ip;
    return std::optional<std::string>{};
  });
}

tl::expected<std::optional<std::uint32_t>, DriverError> DrelDriver::vm_pid(const std::string& id) const {
  return with_manager([&](kavrik::VmManager& m) -> tl::expected<std::optional<std::uint32_t>, DriverError> {
    auto state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) return driver_failure(state.error());
    const std::int32_t pid = state->vmm_pid;
    // Zero or a negative number means no process to name, and the test also keeps the cast to
    // unsigned from turning -1 into 4294967295.
    if (pid > 0) return static_cast<std::uint32_t>(pid);
    return std::optional<std::uint32_t>{};
  });
}

// Gathers the source of `console_tail` into one string, so the same cap on the console's end
// applies. A failure while reading is wrapped as a library I/O error to take the same route as the
// others.
tl::expected<std::string, DriverError> DrelDriver::console_log(const std::string& id) const {
  auto source = console_tail(id);
  if (!source) return tl::make_unexpected(std::move(source.error()));
  auto text = vorn_common::read_all(**source);
  if (!text) return driver_failure(kavrik::Error(kavrik::IoError(text.error())));
  return std::move(*text);
}

tl::expected<std::unique_ptr<vorn_common::TextSource>, DriverError> DrelDriver::console_tail(
    const std::string& id) const {
  // Only the path is worked out with the manager; the file is opened after the callback has
  // returned, so slow console I/O stays out of it.
  auto path = with_manager([&](kavrik::VmManager& m) -> tl::expected<std::filesystem::path, DriverError> {
    auto state = m.get(kavrik::VmQuery::exact_id(id));
    if (!state) return driver_failure(state.error());
    const auto& config = state->vm_config;
    // A log path in the VM's own configuration goes before the default place in its state
    // directory.
    return config.log_path ? std::filesystem::path(*config.log_path) : m.paths().vms / state->id / "console.log";
  });
  if (!path) return tl::make_unexpected(std::move(path.error()));
  // The guest writes the file: only its end is read, a piece at a time.
  auto source = open_console_tail(*path, options_.console_tail_bytes);
  if (!source) return driver_failure(source.error());
  return std::move(*source);
}

// Asks the command-line tool, not the library, and bounds the run by `inspect_limit`. A failed
// answer returns at once, without the liveness pass.
tl::expected<ExternalVm, DriverError> DrelDriver::resolve_external_vm(const std::string& name) const {
  proc::Command command({options_.kavrik_program, "inspect", name});
  command.timeout = options_.inspect_limit;
  auto vm = parse_inspect_output(name, proc::run(command));
  if (!vm) return vm;
  // The tool's answer stands whatever the pass finds.
  with_manager([](kavrik::VmManager& m) { (void)m.refresh_liveness(); });
  return vm;
}

}  // namespace vorn_compute_server::cloud
