// The one interface through which the daemon operates virtual machines.
//
// The daemon holds exactly one driver object, chosen once at start-up and
// shared by reference count (`std::shared_ptr<HypervisorDriver>`) between the
// compute-service handler and every background task that drives VMs. Two
// implementations exist: the real driver over the VM-manager library and the
// stand-by `StubDriver` (stub_driver.hpp), which answers at once.
//
// VM identifiers are hypervisor ids: the text `create_vm` returned, which the
// compute service stores in its `Vm` record. Every operation that takes an
// `id` addresses the VM of exactly that id: never a VM whose name is that
// text, nor one whose id merely begins with it (NotFound), so a record that
// holds another VM's name or id prefix reaches no VM. Only `vm_named` (and
// `resolve_external_vm`, which asks the VM-manager tool) look a VM up by the
// name it was created under.
//
// Contract of each operation (the order is the interface's operation order):
//   create_vm            creates the VM from the image and starts it; result
//                        the hypervisor id used by every later call. Once the
//                        image is there and before the VM is made, it asks
//                        `still_wanted` (when given): false ends it with
//                        nothing made ("VM <id> is no longer wanted: its
//                        record was deleted"), so that a deletion during the
//                        image pull leaves no VM to remove. Result
//                        the hypervisor id used by every later call. A VM of
//                        that name (made by another process too) is never
//                        made twice: AlreadyExists.
//   start_vm             starts a created or stopped VM.
//   stop_vm              stops a running VM.
//   delete_vm            removes the VM, stopping it first when it runs.
//   vm_status            exactly one of "created", "running", "stopped",
//                        "failed"; an error when the VM is unknown.
//   settled_vm_status    `vm_status` once whatever another holder was doing
//                        to the VM (a start, a stop, another process's
//                        work) has ended, judged by the VM's state and its
//                        process (one recorded running whose process is
//                        gone counts as stopped). By default `vm_status`: a
//                        driver that never waits has nothing to wait for.
//   get_ovalnet_ip       the overlay address, nullopt when none is recorded.
//   refresh_vm_states    brings the driver's view of all VMs up to date
//                        (VMs whose process died are noticed).
//   console_log          the console output so far ("" when none yet).
//   console_tail         the same text as a source read piece by piece
//                        (with invalid UTF-8 replaced by U+FFFD), so that a
//                        driver that reads it from a file need not hold it
//                        whole; by default `console_log`'s text, held.
//   find_guest           the way to a running VM's guest, for `exec`; the
//                        only part of a guest command that may wait for
//                        other VM operations.
//   exec                 runs the command with the arguments in the guest
//                        `find_guest` gave, waits for its end and returns its
//                        exit code. It waits on that guest alone, never on
//                        another VM operation, and whatever the guest writes
//                        reaches the daemon's output only marked as that
//                        VM's, escaped and capped. Once `cancel` (when not
//                        null) is cancelled, the exchange is abandoned at
//                        once: its guest connection closed, an error.
//   vm_pid               the hypervisor process id, present only when > 0.
//   resolve_external_vm  finds a VM another process created under `name`.
//   vm_named             the VM created under exactly the name `name` (a
//                        deployment's VM, made under the record's id), with
//                        its id, status and mark; none when a working driver
//                        finds no VM of that name; an error when it cannot
//                        tell (the stand-by driver never can). By default
//                        `vm_status` and `resolve_external_vm` of the name.
//   vm_by_id             the VM of exactly the id `id`, with its name and
//                        mark (whom it was made by and for); none when a
//                        working driver finds no such VM; an error when it
//                        cannot tell. By default `resolve_external_vm` of the
//                        id, whose answer counts only for that very id.
//   try_delete_vm        `delete_vm` when it can begin at once; none, with
//                        nothing done, when it would first wait for other VM
//                        operations. By default it is `delete_vm`: a driver
//                        that never waits begins every call at once.
//   stand_by             whether this is the stand-by driver, which knows no
//                        VM at all: its failures say nothing about whether a
//                        VM exists.
//   says_not_there       the node's one answer to "is this VM gone?": whether
//                        `error` (of any operation on a VM) says the VM asked
//                        for does not exist, which only a working driver's
//                        NotFound does. Every other failure (busy, I/O, a
//                        state being replaced, the stand-by driver's "no")
//                        is the error it is and says nothing of the VM.
// Every operation may instead fail with a `DriverError`, whose display text
// the callers put into their replies and log lines unchanged.
//
// Thread-safety: implementations must be safe to call from several threads at
// once through shared, read-only (const) access; one with mutable state
// protects it itself. Every operation is synchronous: it blocks the calling
// thread until the work is done (which can take minutes for `create_vm`), so
// callers run it on a blocking-pool thread (`exec`, which waits on the guest,
// on a thread of the waiting pool), never on an I/O thread.
#pragma once

#include <tl/expected.hpp>

#include <vorn_common/cancel.hpp>
#include <vorn_common/text_source.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

// A message error: a display text and, optionally, the error that caused it.
// Only `message` is shown to clients and in log lines. `kind` says what a
// caller may conclude: `NotFound` only when the driver looked and the VM
// asked for is not there (never when the driver could not look, nor when
// its record of the VM cannot be read), `AlreadyExists` when a creation
// found a VM of that name already; every other failure is `Other`.
struct DriverError {
  enum class Kind { Other, NotFound, AlreadyExists };

  std::string message;
  std::shared_ptr<const DriverError> cause;
  Kind kind = Kind::Other;

  [[nodiscard]] static DriverError with_message(std::string text) { return DriverError{std::move(text), nullptr}; }
  [[nodiscard]] static DriverError not_found(std::string text) {
    return DriverError{std::move(text), nullptr, Kind::NotFound};
  }
  [[nodiscard]] const std::string& text() const { return message; }
  [[nodiscard]] bool is_not_found() const { return kind == Kind::NotFound; }
};

// A running VM's guest as `find_guest` found it.
struct GuestChannel {
  std::string id;       // the hypervisor id `find_guest` was given
  std::string address;  // the driver's own way to the guest
};

// The mark that the VMs this node's deployments create carry (the driver's
// `create_vm`, and the deploy job's `kavrik create --made-by`): the node
// removes a VM it finds by a deployment's name only when it bears it.
inline constexpr std::string_view kNodeVmMark = "vorn_compute_server";

// The answer of `resolve_external_vm`.
struct ExternalVm {
  ExternalVm() = default;
  ExternalVm(std::string vm_id, std::string vm_status, std::optional<std::string> address = std::nullopt,
             std::optional<std::string> vm_name = std::nullopt, std::optional<std::string> mark = std::nullopt)
      : id(std::move(vm_id)),
        status(std::move(vm_status)),
        ovalnet_ip(std::move(address)),
        name(std::move(vm_name)),
        made_by(std::move(mark)) {}

  std::string id;      // the VM's hypervisor id
  std::string status;  // as the VM-manager tool reports it; "unknown" when it reports none
  std::optional<std::string> ovalnet_ip;
  // The name the VM was created under, when reported: the tool also answers
  // for a VM whose id merely begins with the name asked for.
  std::optional<std::string> name;
  // The mark of whoever made the VM, when its record holds one.
  std::optional<std::string> made_by;
  // When the VM manager made it (seconds since 1970-01-01 UTC), when reported.
  std::optional<std::int64_t> created_at;

  // The node's one answer to "is this VM, found by a lookup of `asked`, the
  // VM named `asked`?": its reported name is exactly that; without a
  // reported name, only an id that does not begin with `asked` (so that
  // neither the exact id nor an id prefix can have matched) says so.
  [[nodiscard]] bool named(std::string_view asked) const {
    return name ? *name == asked : !std::string_view(id).starts_with(asked);
  }
};

// Asked by a creation before it makes its VM: whether the VM is still wanted.
using StillWanted = std::function<bool()>;

class HypervisorDriver {
 public:
  virtual ~HypervisorDriver() = default;

  [[nodiscard]] virtual tl::expected<std::string, DriverError> create_vm(
      const std::string& id, const std::string& image, std::uint32_t cpu, std::uint64_t memory_mb,
      std::uint64_t disk_gb, const StillWanted& still_wanted = {}) const = 0;
  [[nodiscard]] virtual tl::expected<void, DriverError> start_vm(const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<void, DriverError> stop_vm(const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<void, DriverError> delete_vm(const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<std::string, DriverError> vm_status(const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<std::optional<std::string>, DriverError> get_ovalnet_ip(
      const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<void, DriverError> refresh_vm_states() const = 0;
  [[nodiscard]] virtual tl::expected<std::string, DriverError> console_log(const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<std::unique_ptr<vorn_common::TextSource>, DriverError> console_tail(
      const std::string& id) const;
  [[nodiscard]] virtual tl::expected<GuestChannel, DriverError> find_guest(const std::string& id) const = 0;
  // `args` is taken over by the operation; `cancel` may be null.
  [[nodiscard]] virtual tl::expected<std::int32_t, DriverError> exec(const GuestChannel& guest,
                                                                     const std::string& command,
                                                                     std::vector<std::string> args,
                                                                     const vorn_common::CancelToken* cancel) const = 0;
  [[nodiscard]] virtual tl::expected<std::optional<std::uint32_t>, DriverError> vm_pid(const std::string& id) const = 0;
  [[nodiscard]] virtual tl::expected<ExternalVm, DriverError> resolve_external_vm(const std::string& name) const = 0;
  [[nodiscard]] virtual std::optional<tl::expected<void, DriverError>> try_delete_vm(const std::string& id) const {
    return delete_vm(id);
  }
  [[nodiscard]] virtual tl::expected<std::string, DriverError> settled_vm_status(const std::string& id) const {
    return vm_status(id);
  }
  [[nodiscard]] virtual tl::expected<std::optional<ExternalVm>, DriverError> vm_named(const std::string& name) const;
  [[nodiscard]] virtual tl::expected<std::optional<ExternalVm>, DriverError> vm_by_id(const std::string& id) const;
  [[nodiscard]] virtual bool stand_by() const noexcept { return false; }
  [[nodiscard]] bool says_not_there(const DriverError& error) const noexcept {
    return error.is_not_found() && !stand_by();
  }
};

}  // namespace vorn_compute_server::cloud
