// The real hypervisor driver: the daemon's VMs through the VM-manager
// library's `VmManager`.
//
// The manager is shared by every call in progress (each takes its own
// reference, so a call keeps it alive) and orders its work itself
// (kavrik/vm/manager.hpp): what all VMs share, its map of VMs, sits behind a
// mutex that is held only while the map is read or changed; each VM's long
// steps (its storage build, the hypervisor's launch and readiness wait, the
// stop's wait for the hypervisor to end, removal and release, and every wait
// for that VM's lock, which another process may hold) run under that VM's
// own lock alone. So a slow hypervisor, a large block build or another
// process's work on one VM makes no other VM wait; two operations on one VM
// are done one after the other, whichever process asked. Every operation
// runs on the calling thread, which callers already give up to blocking work
// (a blocking-pool thread, never an I/O thread). Nothing waits on an outside
// party while it holds the map: an image pull runs under the image's own
// lock, the guest's answer to the overlay probe is awaited with no lock
// held, and the console file (which the guest writes) is read without one.
//
// Operations and their log lines (INFO, target `kDrelLogTarget`; <id> as the
// caller passed it):
//   create_vm   "DrelDriver: create_vm id=<id> image=<image> cpu=<cpu>
//               mem=<memory_mb>MB disk=<disk_gb>GB"; the request (name = id,
//               network ovalnet, the driver's peers, both disk sizes disk_gb
//               GiB or absent for 0) checked against the map
//               (`VmManager::check_create`; the request carries the node's
//               mark, `kNodeVmMark`); the image resolved (pull,
//               import, unpacking) under the image's own lock only
//               (`ImageResolver`); then `VmManager::create` with that image,
//               "drel: Created VM <name> (<vm id>), starting...", the start,
//               "drel: VM <vm id> started"; then the overlay probe as for
//               start_vm. Result the VM id.
//   start_vm    "DrelDriver: start_vm <id>"; `VmManager::start` without the
//               overlay probe, under the VM's lock, and "drel: Started VM
//               <id>" on success. An overlay-network VM's guest is then
//               asked for its address with no lock held (ovalnet_probe.hpp,
//               `DrelOptions::start`), and the VM's lock is taken again only
//               to record the answer, which is dropped when the VM left that
//               run meanwhile (stopped, started anew); the record's failure
//               is the operation's error. stop_vm and delete_vm log like
//               start_vm ("Stopped", "Deleted"); delete is forced, so a
//               running VM is stopped first. try_delete_vm is delete_vm when
//               the VM's lock is free right now and none while another
//               holder (a start, a stop, another process) has it, with
//               nothing logged or done; its "DrelDriver: delete_vm <id>"
//               line comes once the removal was done or failed.
//   vm_status   the recorded status word ("created", "running", "stopped",
//               "failed"); nothing looks at the process.
//   settled_vm_status   waits for the VM's lock (for whoever holds it, in
//               this process or another; the wait ends with the calling
//               thread's request, see manager.hpp), gives it back, runs the
//               library's liveness judgement of that VM alone (recorded
//               running with its hypervisor gone, it is saved stopped) and
//               answers the recorded status word.
//   get_ovalnet_ip, vm_pid   the recorded values of the last run (a pid only
//               when > 0); the status is not consulted.
//   refresh_vm_states        the library's liveness pass.
//   console_log the VM's console file (`log_path`, else "<vms>/<id>/
//               console.log"), its path looked up in the map and the file
//               read with no lock (console_tail.hpp: its end, at most
//               `DrelOptions::console_tail_bytes` as sent, never through a
//               link, invalid UTF-8 replaced); a missing file is "", any
//               other read failure "IO error: <text>". `console_tail`
//               answers the same text as a source that reads it from the
//               file as it is asked for (`open_console_tail`).
//   find_guest  looks the VM up in its records: a running VM with a state
//               directory, its guest-command socket the address.
//   exec        with no lock held, the guest runs [command, args...] with no
//               environment and no working directory (bounded by the
//               library's exec time limits), so a slow guest command holds
//               up no other operation. Its output goes to the daemon's
//               standard output as it comes, as marked lines naming the VM
//               by the hypervisor id `find_guest` was given, escaped, cut and
//               capped per command (kavrik/vsock/exec.hpp; the caps of
//               `DrelOptions::exec.log`, the defaults when it is unset).
//               Abandoned at once, its guest connection closed, when
//               `cancel` is cancelled (the caller went away, the server
//               stops): "Vsock error: guest exchange abandoned: ...".
//   resolve_external_vm      runs `<kavrik program> inspect <name>`, reads
//               its report (see `parse_inspect_output`), then runs the
//               liveness pass (its outcome ignored).
// Every operation that takes an id looks the VM up by that exact id
// (`kavrik::VmQuery::exact_id`): a VM that the library would find only by
// its name or the beginning of its id is "VM not found: <id>" (NotFound).
//   vm_named    the VM of exactly that name, from the states read again from
//               disk (`VmManager::find_by_name`); vm_by_id the VM of exactly
//               that id. Both answer its id, status word (as vm_status),
//               name, mark, creation time and recorded overlay address, and
//               none for VmNotFound (taking the directories without state
//               along, as vm_status does).
// A library failure becomes a `DriverError` with the library's display text,
// its cause the library error's I/O or JSON cause, of kind NotFound for the
// library's VmNotFound and AlreadyExists for its VmAlreadyExists. Failures
// are not logged here: the callers log them.
//
// Thread-safety: every operation may be called from any number of threads at
// once; operations on different VMs never wait for each other.
#pragma once

#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"
#include "vorn_compute_server/cloud/hypervisor/driver.hpp"

#include <kavrik/error.hpp>
#include <kavrik/vm/create_request.hpp>
#include <kavrik/vm/manager.hpp>
#include <kavrik/vm/ovalnet_probe.hpp>
#include <kavrik/vsock/exec.hpp>
#include <vorn_common/process.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_compute_server::cloud {

inline constexpr std::string_view kDrelLogTarget = "vorn_compute_server::cloud::server::rpc::hypervisor::drel_driver";

struct DrelOptions {
  // The VM-manager tool asked by `resolve_external_vm`; looked up on PATH
  // unless it holds a '/'.
  std::string kavrik_program = "kavrik";
  // The tool normally answers at once; one that hangs is ended here and its
  // run counts as failed.
  std::chrono::milliseconds inspect_limit{60'000};
  // The guest-command exchange of `exec` (its time limits and output caps;
  // output to the daemon's standard output and error unless set). The lines
  // are always marked: `exec` sets `log` (its `vm`) on every call.
  kavrik::ExecOptions exec;
  // The most of a console file that `console_log` answers, as sent.
  std::size_t console_tail_bytes = kConsoleTailBytes;
  // The starts of `create_vm` and `start_vm`, their overlay probe's
  // attempts and limits (the driver always probes after the start itself).
  kavrik::StartOptions start;
};

// The creation request `create_vm` hands the library: name = `id`, the image
// reference as given, `cpu` vCPUs, `memory_mb`, overlay network with `peers`,
// and both disk sizes `disk_gb` GiB (absent for 0). A memory size beyond 32
// bits or a disk size beyond 64-bit bytes is a ConfigError.
[[nodiscard]] tl::expected<kavrik::CreateVmRequest, kavrik::Error> drel_create_request(
    const std::string& id, const std::string& image, std::uint32_t cpu, std::uint64_t memory_mb, std::uint64_t disk_gb,
    const std::vector<std::string>& peers);

// The library error as the driver reports it.
[[nodiscard]] DriverError driver_error(const kavrik::Error& error);

// Reads the tool's report of `kavrik inspect <name>`: one JSON value; the
// string members `id` (required: "No id in inspect output"), `status`
// ("unknown" unless a string), `name`, `made_by` and
// `network_state.ovalnet_ip`. A run
// that could not start, ended unsuccessfully or printed something else (a
// report cut at the capture limit included) gives the texts "Failed to run
// kavrik inspect", "kavrik inspect <name> failed: <stderr>" and "Failed to
// parse inspect JSON".
[[nodiscard]] tl::expected<ExternalVm, DriverError> parse_inspect_output(
    const std::string& name, const tl::expected<vorn_common::process::Output, vorn_common::process::Error>& run);

class DrelDriver final : public HypervisorDriver {
 public:
  // Logs INFO "DrelDriver initialized (drel-lib backend, <n> ovalnet peers)".
  DrelDriver(std::vector<std::string> ovalnet_peers, kavrik::VmManager manager, DrelOptions options = {});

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
  [[nodiscard]] tl::expected<std::unique_ptr<vorn_common::TextSource>, DriverError> console_tail(
      const std::string& id) const override;
  [[nodiscard]] tl::expected<GuestChannel, DriverError> find_guest(const std::string& id) const override;
  [[nodiscard]] tl::expected<std::int32_t, DriverError> exec(const GuestChannel& guest, const std::string& command,
                                                             std::vector<std::string> args,
                                                             const vorn_common::CancelToken* cancel) const override;
  [[nodiscard]] tl::expected<std::optional<std::uint32_t>, DriverError> vm_pid(const std::string& id) const override;
  [[nodiscard]] tl::expected<ExternalVm, DriverError> resolve_external_vm(const std::string& name) const override;
  [[nodiscard]] std::optional<tl::expected<void, DriverError>> try_delete_vm(const std::string& id) const override;
  [[nodiscard]] tl::expected<std::string, DriverError> settled_vm_status(const std::string& id) const override;
  [[nodiscard]] tl::expected<std::optional<ExternalVm>, DriverError> vm_named(const std::string& name) const override;
  [[nodiscard]] tl::expected<std::optional<ExternalVm>, DriverError> vm_by_id(const std::string& id) const override;

  [[nodiscard]] const std::vector<std::string>& ovalnet_peers() const noexcept { return ovalnet_peers_; }
  // For tests and diagnostics: the manager itself.
  [[nodiscard]] const std::shared_ptr<kavrik::VmManager>& manager() const noexcept { return manager_; }

 private:
  // Runs `body(VmManager&)` on the calling thread, with a reference of its
  // own to the manager.
  template <class Body>
  auto with_manager(Body&& body) const {
    std::shared_ptr<kavrik::VmManager> held = manager_;
    return body(*held);
  }

  // The removal of delete_vm and try_delete_vm (waiting for the VM's lock or
  // not); none when it would wait.
  static std::optional<tl::expected<void, DriverError>> remove(kavrik::VmManager& m, const std::string& id, bool wait);
  // The start's options, without its overlay probe (asked with no lock held).
  [[nodiscard]] kavrik::StartOptions start_options() const;
  // Starts the VM without its overlay probe; what the probe is to ask.
  [[nodiscard]] tl::expected<std::optional<kavrik::OvalnetProbeTarget>, DriverError> start_without_probe(
      kavrik::VmManager& m, const std::string& id) const;
  // What the overlay probe of the VM that was just started is to ask.
  [[nodiscard]] static tl::expected<std::optional<kavrik::OvalnetProbeTarget>, DriverError> probe_target(
      kavrik::VmManager& m, const std::string& id);
  // The overlay probe of a start, with no lock held; the VM's lock taken
  // again to record the answer.
  [[nodiscard]] tl::expected<void, DriverError> probe_after_start(
      const std::optional<kavrik::OvalnetProbeTarget>& target) const;

  std::vector<std::string> ovalnet_peers_;
  std::shared_ptr<kavrik::VmManager> manager_;
  DrelOptions options_;
};

}  // namespace vorn_compute_server::cloud
