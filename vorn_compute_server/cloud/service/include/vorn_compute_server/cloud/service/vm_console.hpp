// `computeservice.vm_exec` and `computeservice.vm_logs`: the owner of a VM
// runs one command in its guest, or reads its console log, without a network
// path into the guest.
//
// Both first read the VM under the access rule (`get_vm_authorized`):
//   `NotFound` with the store's text when the VM cannot be read, `NotFound`
//   "VM not found or secret does not match" when the secret does not open it.
// Then both need the VM's hypervisor id:
//   `InvalidInput` "VM has no hypervisor ID — deploy the VM first to attach a
//   hypervisor." without one.
// `vm_exec` also needs the stored state to be running (checked before the
// hypervisor id; the driver is not asked): `InvalidInput` "VM must be running
// to exec". It then runs `command` with `args` in the guest and returns the
// command's exit code unchanged; a non-zero code is a successful call.
// `vm_logs` has no state check: it returns the console log as the driver
// reads it ("" when the hypervisor has written none yet; the real driver
// answers only its last 4 MiB as sent, after a line saying how many bytes it
// left out, and reads the file without its lock). Guests write the console,
// so the bytes are decoded as UTF-8 with every ill-formed sequence replaced
// by U+FFFD, which keeps the reply valid JSON text. Under the object server
// (`vorn_common::StreamedResult::current()` is set) the text is not read
// here: the driver's source is offered to the server, which writes it to the
// connection as the caller reads it, and the call answers ""; elsewhere the
// text is read whole and answered. A read holds an open file and a small
// buffer until its answer is written or its caller gone, so at most
// `ConsoleReadLimit::kDefaultPerVm` run in one VM, counted until then; one
// more fails at once with `Internal` "console busy: too many reads of this
// VM's console running", and never refuses another VM's.
// A driver failure is `Internal` with the driver error's own message (not
// its causes). Neither method writes to the store or logs a line, but for
// one case: when `vm_exec`'s look-up of the guest, or `vm_logs`' of the
// console, finds that a working driver knows no such VM (an operator removed
// it), the record follows that loss (`settle_lost_vm`, vm_log.hpp) before the
// failure is answered.
//
// Blocking: the driver call runs on the calling thread for as long as the
// guest command (or the log read) takes, with no time limit of its own (the
// driver bounds the guest exchange); call it from the blocking pool.
// `vm_exec_async` does the same, but only the checks and the guest's look-up
// run on the calling thread: the exchange itself runs on a thread of
// `runtime`'s waiting pool (`Runtime::spawn_waiting`), bounded by the VM's
// slots, so a command that waits on its guest holds no thread of the blocking
// pool that other requests need; a VM's first few commands
// (`GuestCommandLimit::kPromptPerVm`) go ahead of the waiting pool's queue,
// so that another tenant's burst holds them up no more than the threads it
// runs. `done` gets the outcome once: an outcome
// known before the exchange on the calling thread, the command's on the
// exchange's thread (never, when the runtime shuts down first). The
// cancellation `cancel` (may be null) must stay valid until `done` has been
// called or dropped; the handler is kept alive as long.
// `vm_exec` first takes a slot of the handler's guest commands
// (guest_commands.hpp): with none left in the VM it fails at once with
// `Internal` "guest commands busy: too many guest commands running in this
// VM"; `vm_logs` takes a slot of the handler's console reads. Both then take
// one of the VM's driver-call tickets (driver_calls.hpp): with none of that
// VM's left they fail at once with `Internal` "VM <sid> is busy: too many
// operations waiting for it". `vm_exec`
// gives the ticket back once the driver has found the guest
// (`HypervisorDriver::find_guest`) and keeps only its slot while the command
// runs (`HypervisorDriver::exec`), so a guest that never answers holds up
// neither another VM's requests nor this VM's others beyond its slots. The
// command runs under the calling thread's current cancellation
// (`vorn_common::CancelToken::current()`, the object server's request;
// `vm_exec_async` under `cancel`, which its arm takes from there): once its
// caller has gone or the server stops, the exchange is abandoned and its slot
// given back at once.
// Thread-safe; takes no lock of the service.
#pragma once

#include "vorn_compute_server/cloud/service/per_vm_limit.hpp"
#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/runtime.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

class ComputeServiceHandler;

inline constexpr std::string_view kConsoleReadsBusy = "console busy: too many reads of this VM's console running";

class ConsoleReadLimit : public PerVmLimit {
 public:
  static constexpr std::size_t kDefaultPerVm = 4;

  explicit ConsoleReadLimit(std::size_t per_vm = kDefaultPerVm) : PerVmLimit(per_vm, std::string(kConsoleReadsBusy)) {}
};

inline constexpr std::string_view kVmNotRunningForExec = "VM must be running to exec";
inline constexpr std::string_view kVmWithoutHypervisorId =
    "VM has no hypervisor ID \u2014 deploy the VM first to attach a hypervisor.";

[[nodiscard]] tl::expected<std::int32_t, ServiceError> vm_exec(ComputeServiceHandler& handler, std::string_view sid,
                                                               const std::string& command,
                                                               std::vector<std::string> args, std::string_view secret);

using ExecDone = std::function<void(tl::expected<std::int32_t, ServiceError>)>;

void vm_exec_async(std::shared_ptr<ComputeServiceHandler> handler, vorn_common::Runtime& runtime, std::string_view sid,
                   std::string command, std::vector<std::string> args, std::string_view secret,
                   const vorn_common::CancelToken* cancel, ExecDone done);

[[nodiscard]] tl::expected<std::string, ServiceError> vm_logs(ComputeServiceHandler& handler, std::string_view sid,
                                                              std::string_view secret);

}  // namespace vorn_compute_server::cloud
