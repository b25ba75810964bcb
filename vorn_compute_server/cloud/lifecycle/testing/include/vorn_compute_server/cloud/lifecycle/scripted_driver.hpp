// The hypervisor driver of tests and benchmarks, whose every answer is set by
// the test: outcomes, delays, VM statuses, overlay addresses, console text,
// exec exit codes, process ids and external lookups, plus a gate that holds an
// operation until the test lets it go. It records every call (and the command
// and arguments of every `exec`). Tests use this one rather than writing
// their own driver.
//
// Defaults: `create_vm` answers "hv-<vm id>" and from then on reports that VM
// as "running"; start, stop, delete and refresh succeed (a start or stop
// that succeeds makes a VM with a status "running" or "stopped"); `vm_status` of a VM
// it does not know (by a status set, else as a name set with `set_external`)
// fails with "no VM <id>" (NotFound); `get_ovalnet_ip` answers no address;
// `console_log` "", `find_guest` the VM under the address "scripted:<hid>",
// `exec` 0, `vm_pid` nothing; `resolve_external_vm`
// of a name it does not know fails with "resolve_external_vm not supported";
// `vm_by_id` answers a VM set with `set_external` by its id, else a VM its
// `create_vm` made (named as the VM id it was made for, with the node's
// mark) while it has a status, else none; `vm_named` is the interface's
// default (`vm_status`, then `resolve_external_vm`).
// An operation set to fail fails before any of these answers.
//
// Thread-safety: every member may be called from any thread at once; the
// operations run concurrently with the test's configuration calls.
#pragma once

#include <vorn_compute_server/cloud/hypervisor/driver.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vorn_compute_server::cloud::testing {

class ScriptedDriver final : public HypervisorDriver {
 public:
  struct Call {
    std::string op;  // "create_vm", "start_vm", ...
    std::string id;  // first argument (VM id or hypervisor id); "" for refresh
    bool operator==(const Call&) const = default;
  };

  struct Exec {
    std::string id, command;
    std::vector<std::string> args;
    bool operator==(const Exec&) const = default;
  };

  // Operation `op` fails with `message` (or `error`) from now on (until `succeed`).
  void fail(const std::string& op, std::string message);
  void fail(const std::string& op, DriverError error);
  void succeed(const std::string& op);
  // Operation `op` sleeps this long before answering.
  void delay(const std::string& op, std::chrono::milliseconds d);
  // `create_vm` of VM `vm_id` answers `hid` instead of "hv-<vm id>".
  void create_answers(const std::string& vm_id, std::string hid);
  // `vm_status` of `hid` answers `status`; nullopt makes the VM unknown.
  void set_status(const std::string& hid, std::optional<std::string> status);
  // `get_ovalnet_ip` of `hid` answers this address (nullopt: none).
  void set_ovalnet_ip(const std::string& hid, std::optional<std::string> address);
  // `get_ovalnet_ip` of every VM fails.
  void fail_ovalnet_ip(bool fail);
  // `console_log` of `hid` answers `text`.
  void set_console(const std::string& hid, std::string text);
  // `exec` answers this exit code.
  void set_exec_exit(std::int32_t code);
  // `vm_pid` of `hid` answers `pid` (nullopt: no process).
  void set_pid(const std::string& hid, std::optional<std::uint32_t> pid);
  // `resolve_external_vm` of `name` answers `vm`.
  void set_external(const std::string& name, ExternalVm vm);

  // From now on a start of a VM whose status is "running" fails "VM is
  // already running", and a stop of one that is not "VM is not running", as
  // the VM manager answers them (by default both succeed).
  void refuse_redundant(bool refuse);
  // `stand_by` answers this (by default false): the driver's failures then
  // say nothing of whether a VM exists.
  void set_stand_by(bool stand_by);

  // Calls of `op` wait at the gate until `open_gate(op)`; given an `id`, only
  // the calls for that id, until `open_gate(op, id)`. A `stop_vm` held so
  // on a thread whose waits are deferred (vorn_common/wait_deferral.hpp) is
  // a guest that shuts down: its wait is given up until the gate opens, and
  // the call fails at once.
  void close_gate(const std::string& op, const std::string& id = "");
  void open_gate(const std::string& op, const std::string& id = "");

  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<Call> calls_of(const std::string& op) const;
  [[nodiscard]] std::vector<Exec> execs() const;
  // Waits (bounded by `limit`) until `op` has been called `n` times.
  [[nodiscard]] bool wait_for_calls(const std::string& op, std::size_t n,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // `still_wanted` is not asked: the VM counts as made once the call passes
  // its gate, whatever happened to its record meanwhile.
  [[nodiscard]] tl::expected<std::string, DriverError> create_vm(const std::string& id, const std::string& image,
                                                                 std::uint32_t cpu, std::uint64_t memory_mb,
                                                                 std::uint64_t disk_gb,
                                                                 const StillWanted& still_wanted = {}) const override;
  [[nodiscard]] tl::expected<void, DriverError> start_vm(const std::string& id) const override;
  [[nodiscard]] tl::expected<void, DriverError> stop_vm(const std::string& id) const override;
  [[nodiscard]] tl::expected<void, DriverError> delete_vm(const std::string& id) const override;
  [[nodiscard]] tl::expected<std::string, DriverError> vm_status(const std::string& id) const override;
  [[nodiscard]] tl::expected<std::optional<std::string>, DriverError> get_ovalnet_ip(
      const std::string& id) const override;
  [[nodiscard]] tl::expected<void, DriverError> refresh_vm_states() const override;
  [[nodiscard]] tl::expected<std::string, DriverError> console_log(const std::string& id) const override;
  [[nodiscard]] tl::expected<GuestChannel, DriverError> find_guest(const std::string& id) const override;
  [[nodiscard]] tl::expected<std::int32_t, DriverError> exec(const GuestChannel& guest, const std::string& command,
                                                             std::vector<std::string> args,
                                                             const vorn_common::CancelToken* cancel) const override;
  [[nodiscard]] tl::expected<std::optional<std::uint32_t>, DriverError> vm_pid(const std::string& id) const override;
  [[nodiscard]] tl::expected<ExternalVm, DriverError> resolve_external_vm(const std::string& name) const override;
  [[nodiscard]] tl::expected<std::optional<ExternalVm>, DriverError> vm_by_id(const std::string& id) const override;
  [[nodiscard]] bool stand_by() const noexcept override { return stand_by_; }

  // The arguments of the last `create_vm`.
  struct CreateArgs {
    std::string id, image;
    std::uint32_t cpu = 0;
    std::uint64_t memory_mb = 0, disk_gb = 0;
  };
  [[nodiscard]] std::optional<CreateArgs> last_create() const;

 private:
  // Records the call, waits at its gate, sleeps its delay; the failure when
  // `op` is set to fail.
  std::optional<DriverError> enter(const std::string& op, const std::string& id) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Call> calls_;
  mutable std::optional<CreateArgs> last_create_;
  mutable std::vector<Exec> execs_;
  mutable std::map<std::string, std::optional<std::string>> status_;
  mutable std::map<std::string, std::string> made_for_;  // hypervisor id -> VM id, by create_vm
  std::map<std::string, DriverError> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::string> create_answers_;
  std::map<std::string, std::optional<std::string>> ovalnet_;
  std::map<std::string, std::string> console_;
  std::map<std::string, std::optional<std::uint32_t>> pids_;
  std::map<std::string, ExternalVm> externals_;
  std::set<std::pair<std::string, std::string>> closed_gates_;  // (op, id), "" for every id
  bool ovalnet_fails_ = false;
  bool refuses_redundant_ = false;
  std::atomic<bool> stand_by_{false};
  std::int32_t exec_exit_ = 0;
};

// Opens the named gates of `driver` when it goes (`open_gate`; an id "" for
// every id), so that whatever fails in a test leaves no call waiting at one.
class GatesOpenedAtEnd {
 public:
  struct Gate {
    Gate(std::string gate_op, std::string gate_id = "") : op(std::move(gate_op)), id(std::move(gate_id)) {}
    std::string op;
    std::string id;
  };
  GatesOpenedAtEnd(ScriptedDriver& driver, std::vector<Gate> gates) : driver_(driver), gates_(std::move(gates)) {}
  GatesOpenedAtEnd(const GatesOpenedAtEnd&) = delete;
  GatesOpenedAtEnd& operator=(const GatesOpenedAtEnd&) = delete;
  ~GatesOpenedAtEnd() {
    for (const auto& gate : gates_) driver_.open_gate(gate.op, gate.id);
  }

 private:
  ScriptedDriver& driver_;
  std::vector<Gate> gates_;
};

}  // namespace vorn_compute_server::cloud::testing
