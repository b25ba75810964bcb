/*
 * Answers driver calls from scripted data instead of a real hypervisor, so that tests decide
 * results, failures, delays and blocking. The setters fill maps under mutex_; a driver call passes
 * through enter, which records it, holds it at its gate, applies the delay and returns a scripted
 * failure, and after that reads or changes the maps. create_vm, start_vm and stop_vm write
 * status_, which vm_status and vm_by_id read back. Gates and recorded calls share changed_, so a
 * test can close a gate, wait with wait_for_calls until a call has arrived there, and then open
 * it.
 */
#include "vorn_compute_server/cloud/lifecycle/scripted_driver.hpp"

#include <vorn_common/wait_deferral.hpp>

#include <thread>

namespace vorn_compute_server::cloud::testing {

void ScriptedDriver::fail(const std::string& op, std::string message) {
  fail(op, DriverError::with_message(std::move(message)));
}
// A failure belongs to the operation, not to an id, and stays until succeed erases it; scripting a
// second one replaces the first.
void ScriptedDriver::fail(const std::string& op, DriverError error) {
  std::lock_guard g(mutex_);
  failures_.insert_or_assign(op, std::move(error));
}
void ScriptedDriver::succeed(const std::string& op) {
  std::lock_guard g(mutex_);
  failures_.erase(op);
}
void ScriptedDriver::delay(const std::string& op, std::chrono::milliseconds d) {
  std::lock_guard g(mutex_);
  delays_[op] = d;
}
// Overrides the hypervisor id create_vm would derive: for VM 7 it is hv-7 unless an answer is
// stored under 7.
void ScriptedDriver::create_answers(const std::string& vm_id, std::string hid) {
  std::lock_guard g(mutex_);
  create_answers_[vm_id] = std::move(hid);
}
// An entry holding nullopt differs from no entry: both make start_vm and stop_vm succeed without
// effect, but the nullopt entry also keeps vm_status from falling back to externals_ and create_vm
// from filling in running.
void ScriptedDriver::set_status(const std::string& hid, std::optional<std::string> status) {
  std::lock_guard g(mutex_);
  status_[hid] = std::move(status);
}
void ScriptedDriver::set_ovalnet_ip(const std::string& hid, std::optional<std::string> address) {
  std::lock_guard g(mutex_);
  ovalnet_[hid] = std::move(address);
}
void ScriptedDriver::fail_ovalnet_ip(bool fail) {
  std::lock_guard g(mutex_);
  ovalnet_fails_ = fail;
}
void ScriptedDriver::set_console(const std::string& hid, std::string text) {
  std::lock_guard g(mutex_);
  console_[hid] = std::move(text);
}
void ScriptedDriver::set_exec_exit(std::int32_t code) {
  std::lock_guard g(mutex_);
  exec_exit_ = code;
}
void ScriptedDriver::set_pid(const std::string& hid, std::optional<std::uint32_t> pid) {
  std::lock_guard g(mutex_);
  pids_[hid] = pid;
}
void ScriptedDriver::set_external(const std::string& name, ExternalVm vm) {
  std::lock_guard g(mutex_);
  externals_[name] = std::move(vm);
}
void ScriptedDriver::refuse_redundant(bool refuse) {
  std::lock_guard g(mutex_);
  refuses_redundant_ = refuse;
}
void ScriptedDriver::set_stand_by(bool stand_by) { stand_by_ = stand_by; }
void ScriptedDriver::close_gate(const std::string& op, const std::string& id) {
  std::lock_guard g(mutex_);
  closed_gates_.insert({op, id});
}
void ScriptedDriver::open_gate(const std::string& op, const std::string& id) {
  {
    std::lock_guard g(mutex_);
    closed_gates_.erase({op, id});
  }
  // Waiters on changed_ have different conditions, gates as well as call counts, so notify_one
  // could wake the wrong one and leave the right one asleep.
  changed_.notify_all();
}

std::vector<ScriptedDriver::Call> ScriptedDriver::calls() const {
  std::lock_guard g(mutex_);
  return calls_;
}
std::vector<ScriptedDriver::Call> ScriptedDriver::calls_of(const std::string& op) const {
  std::lock_guard g(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}
std::vector<ScriptedDriver::Exec> ScriptedDriver::execs() const {
  std::lock_guard g(mutex_);
  return execs_;
}
// Counts calls on arrival, since enter records them before the gate, so calls that are still
// blocked or will fail count too. Returns false when fewer than n have come within limit.
bool ScriptedDriver::wait_for_calls(const std::string& op, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  return changed_.wait_for(g, limit, [&] {
    std::size_t count = 0;
    for (const auto& c : calls_) count += c.op == op;
    return count >= n;
  });
}
std::optional<ScriptedDriver::CreateArgs> ScriptedDriver::last_create() const {
  std::lock_guard g(mutex_);
  return last_create_;
}

// Common entry of the driver operations. The caller must not hold mutex_, which is locked here;
// nullopt means go on, an error is to be returned as it is.
std::optional<DriverError> ScriptedDriver::enter(const std::string& op, const std::string& id) const {
  std::chrono::milliseconds d{0};
  {
    std::unique_lock g(mutex_);
    calls_.push_back({op, id});
    changed_.notify_all();
    // Captures op and id by value because the copy given to defer_until may outlive this call. A
    // call passes only when two gates are open, the one for its own id and the one shared by every
    // id of op.
    const auto open = [this, op, id] {
      return closed_gates_.count({op, ""}) == 0 && closed_gates_.count({op, id}) == 0;
    };
    // A guest that shuts down is not waited for by a thread whose waits are
    // deferred, as the VM manager does not.
    auto* deferral = vorn_common::WaitDeferral::current();
    // Returns an error at once instead of blocking the thread; the call is already recorded, but
    // its delay and scripted failure are skipped. With the gate open, a stop on such a thread runs
    // like any other.
    if (op == "stop_vm" && deferral != nullptr && !open()) {
      deferral->defer_until([this, open] {
        const std::lock_guard lock(mutex_);
        return open();
      });
      return DriverError::with_message("the wait for VM " + id + " to stop was deferred: its guest shuts down");
    }
    // Has no time limit: a gate that is never opened blocks the calling thread for good.
    changed_.wait(g, open);
    if (auto it = delays_.find(op); it != delays_.end()) d = it->second;
  }
  // Sleeps without the lock so that setters and other calls can proceed meanwhile.
  if (d.count() > 0) std::this_thread::sleep_for(d);
  std::lock_guard g(mutex_);
  // Looked up only after the gate and the delay, so fail or succeed called while the operation is
  // held still decides its result.
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

tl::expected<std::string, DriverError> ScriptedDriver::create_vm(const std::string& id, const std::string& image,
                                                                 std::uint32_t cpu, std::uint64_t memory_mb,
                                                                 std::uint64_t disk_gb, const StillWanted&) const {
  {
    // Stored before enter so that the arguments of a failing or blocked create can be inspected
    // too; the block ends the lock because enter takes mutex_ itself.
    std::lock_guard g(mutex_);
    last_create_ = CreateArgs{id, image, cpu, memory_mb, disk_gb};
  }
  if (auto failure = enter("create_vm", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  std::string hid = "hv-" + id;
  if (auto it = create_answers_.find(id); it != create_answers_.end()) hid = it->second;
  if (!status_.count(hid)) status_[hid] = "running";
  made_for_[hid] = id;
  return hid;
}

tl::expected<void, DriverError> ScriptedDriver::start_vm(const std::string& id) const {
  if (auto failure = enter("start_vm", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  if (auto it = status_.find(id); it != status_.end() && it->second) {
    if (refuses_redundant_ && *it->second == "running") {
      return tl::make_unexpected(DriverError::with_message("VM is already running"));
    }
    it->second = "running";
  }
  return {};
}
tl::expected<void, DriverError> ScriptedDriver::stop_vm(const std::string& id) const {
  if (auto failure = enter("stop_vm", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  if (auto it = status_.find(id); it != status_.end() && it->second) {
    // Anything but running counts as redundant, so created is refused as well as stopped; without
    // refuses_redundant_ both become stopped.
    if (refuses_redundant_ && *it->second != "running") {
      return tl::make_unexpected(DriverError::with_message("VM is not running"));
    }
    it->second = "stopped";
  }
  return {};
}
tl::expected<void, DriverError> ScriptedDriver::delete_vm(const std::string& id) const {
  if (auto failure = enter("delete_vm", id)) return tl::make_unexpected(std::move(*failure));
  return {};
}
tl::expected<std::string, DriverError> ScriptedDriver::vm_status(const std::string& id) const {
  if (auto failure = enter("vm_status", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  auto it = status_.find(id);
  if (it != status_.end() && it->second) return *it->second;
  // A VM another process made is known by its name too.
  if (auto external = externals_.find(id); it == status_.end() && external != externals_.end()) {
    return external->second.status;
  }
  return tl::make_unexpected(DriverError::not_found("no VM " + id));
}
tl::expected<std::optional<std::string>, DriverError> ScriptedDriver::get_ovalnet_ip(const std::string& id) const {
  if (auto failure = enter("get_ovalnet_ip", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  if (ovalnet_fails_) return tl::make_unexpected(DriverError::with_message("overlay unavailable"));
  if (auto it = ovalnet_.find(id); it != ovalnet_.end()) return it->second;
  return std::optional<std::string>();
}
tl::expected<void, DriverError> ScriptedDriver::refresh_vm_states() const {
  if (auto failure = enter("refresh_vm_states", "")) return tl::make_unexpected(std::move(*failure));
  return {};
}
tl::expected<std::string, DriverError> ScriptedDriver::console_log(const std::string& id) const {
  if (auto failure = enter("console_log", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  auto it = console_.find(id);
  return it == console_.end() ? std::string() : it->second;
}
tl::expected<GuestChannel, DriverError> ScriptedDriver::find_guest(const std::string& id) const {
  if (auto failure = enter("find_guest", id)) return tl::make_unexpected(std::move(*failure));
  return GuestChannel{id, "scripted:" + id};
}
tl::expected<std::int32_t, DriverError> ScriptedDriver::exec(const GuestChannel& guest, const std::string& command,
                                                             std::vector<std::string> args,
                                                             const vorn_common::CancelToken* /*cancel*/) const {
  {
    // Recorded before enter, so execs also lists commands that then fail.
    std::lock_guard g(mutex_);
    execs_.push_back({guest.id, command, std::move(args)});
  }
  if (auto failure = enter("exec", guest.id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  return exec_exit_;
}
tl::expected<std::optional<std::uint32_t>, DriverError> ScriptedDriver::vm_pid(const std::string& id) const {
  if (auto failure = enter("vm_pid", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  auto it = pids_.find(id);
  return it == pids_.end() ? std::optional<std::uint32_t>() : it->second;
}
tl::expected<ExternalVm, DriverError> ScriptedDriver::resolve_external_vm(const std::string& name) const {
  if (auto failure = enter("resolve_external_vm", name)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  auto it = externals_.find(name);
  if (it == externals_.end())
    return tl::make_unexpected(DriverError::with_message("resolve_external_vm not supported"));
  return it->second;
}

tl::expected<std::optional<ExternalVm>, DriverError> ScriptedDriver::vm_by_id(const std::string& id) const {
  if (auto failure = enter("vm_by_id", id)) return tl::make_unexpected(std::move(*failure));
  std::lock_guard g(mutex_);
  // externals_ is keyed by name, so an id needs a scan; an external VM wins over a created one
  // with the same id.
  for (const auto& [name, vm] : externals_) {
    if (vm.id == id) return vm;
  }
  auto status = status_.find(id);
  auto made = made_for_.find(id);
  // A VM is found here only with both a status and a record from create_vm; set_status alone is
  // not enough.
  if (status == status_.end() || !status->second || made == made_for_.end()) return std::nullopt;
  return ExternalVm(id, *status->second, std::nullopt, made->second, std::string(kNodeVmMark));
}

}  // namespace vorn_compute_server::cloud::testing
