#include "vorn_compute_server/cloud/service/vm_console.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"
#include "vorn_compute_server/cloud/service/vm_log.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_common/text_source.hpp>
#include <vorn_compute_server/cloud/hypervisor/driver.hpp>
#include <wexo/db/store.hpp>

namespace vorn_compute_server::cloud {
namespace {

tl::unexpected<ServiceError> invalid(std::string_view text) {
  return tl::make_unexpected(ServiceError::invalid_input(std::string(text)));
}

tl::unexpected<ServiceError> driver_failed(const DriverError& e) {
  return tl::make_unexpected(ServiceError::internal(e.message));
}

// A handler always carries a driver once start-up has run; one built without
// it must not crash a request.
tl::unexpected<ServiceError> no_driver() {
  return tl::make_unexpected(ServiceError::internal("Hypervisor driver not initialized"));
}

// The lookup waits for other VM operations, so it takes a ticket; the ticket
// goes back with it, before the guest is asked anything.
// A VM the driver says does not exist is settled as lost (`settle_lost_vm`).
tl::expected<GuestChannel, ServiceError> find_guest(ComputeServiceHandler& handler, const Vm& vm,
                                                    std::string_view sid) {
  const std::string& hid = *vm.hypervisor_id;
  const auto ticket = handler.driver_calls.try_take(hid, sid);
  if (!ticket) return tl::make_unexpected(ticket.error());
  auto guest = handler.driver->find_guest(hid);
  if (!guest) {
    if (handler.driver->says_not_there(guest.error())) {
      settle_lost_vm(*handler.store, wexo::sid_display(vm.sid), hid, "vm_exec");
    }
    return driver_failed(guest.error());
  }
  return std::move(*guest);
}

// A command ready to run: its slot in the VM, the way to its guest, and
// whether it is one of the VM's first few commands running.
struct ExecStart {
  PerVmLimit::Slot slot;
  GuestChannel guest;
  bool prompt = false;
};

// A console text that keeps its read's slot until the server has done with it.
class HeldSource : public vorn_common::TextSource {
 public:
  HeldSource(std::unique_ptr<vorn_common::TextSource> text, PerVmLimit::Slot slot)
      : text_(std::move(text)), slot_(std::move(slot)) {}
  tl::expected<std::size_t, std::error_code> read(char* out, std::size_t room) override {
    return text_->read(out, room);
  }

 private:
  std::unique_ptr<vorn_common::TextSource> text_;
  PerVmLimit::Slot slot_;
};

tl::expected<ExecStart, ServiceError> start_exec(ComputeServiceHandler& handler, std::string_view sid,
                                                 std::string_view secret) {
  auto vm = get_vm_authorized(*handler.store, sid, secret);
  if (!vm) return tl::make_unexpected(std::move(vm.error()));
  if (vm->state != VmState::Running) return invalid(kVmNotRunningForExec);
  if (!vm->hypervisor_id) return invalid(kVmWithoutHypervisorId);
  if (!handler.driver) return no_driver();
  auto slot = handler.guest_commands.try_take(*vm->hypervisor_id);
  if (!slot) return tl::make_unexpected(slot.error());
  auto guest = find_guest(handler, *vm, sid);
  if (!guest) return tl::make_unexpected(std::move(guest.error()));
  const bool prompt = handler.guest_commands.running_in(*vm->hypervisor_id) <= GuestCommandLimit::kPromptPerVm;
  return ExecStart{std::move(*slot), std::move(*guest), prompt};
}

tl::expected<std::int32_t, ServiceError> run_exec(const HypervisorDriver& driver, const GuestChannel& guest,
                                                  const std::string& command, std::vector<std::string> args,
                                                  const vorn_common::CancelToken* cancel) {
  auto code = driver.exec(guest, command, std::move(args), cancel);
  if (!code) return driver_failed(code.error());
  return *code;
}

}  // namespace

tl::expected<std::int32_t, ServiceError> vm_exec(ComputeServiceHandler& handler, std::string_view sid,
                                                 const std::string& command, std::vector<std::string> args,
                                                 std::string_view secret) {
  auto started = start_exec(handler, sid, secret);
  if (!started) return tl::make_unexpected(std::move(started.error()));
  // The caller's request: its exchange ends once the caller has gone.
  return run_exec(*handler.driver, started->guest, command, std::move(args), vorn_common::CancelToken::current());
}

void vm_exec_async(std::shared_ptr<ComputeServiceHandler> handler, vorn_common::Runtime& runtime, std::string_view sid,
                   std::string command, std::vector<std::string> args, std::string_view secret,
                   const vorn_common::CancelToken* cancel, ExecDone done) {
  auto started = start_exec(*handler, sid, secret);
  if (!started) return done(tl::make_unexpected(std::move(started.error())));
  // The exchange waits on the guest for as long as the guest makes it: on a
  // thread of the waiting pool, bounded by the VM's slots, so that it holds
  // none of the threads other requests need. A VM's first few commands go
  // ahead of the commands of VMs that run many.
  const bool ahead = started->prompt;
  auto exchange = [handler, start = std::move(*started), command = std::move(command), args = std::move(args), cancel,
                   done = std::move(done)]() mutable {
    auto code = run_exec(*handler->driver, start.guest, command, std::move(args), cancel);
    // The slot comes back before the answer, so that the caller's next
    // command finds it free.
    { [[maybe_unused]] const auto slot = std::move(start.slot); }
    done(std::move(code));
  };
  (void)runtime.spawn_waiting(std::move(exchange), ahead);
}

tl::expected<std::string, ServiceError> vm_logs(ComputeServiceHandler& handler, std::string_view sid,
                                                std::string_view secret) {
  auto vm = get_vm_authorized(*handler.store, sid, secret);
  if (!vm) return tl::make_unexpected(std::move(vm.error()));
  if (!vm->hypervisor_id) return invalid(kVmWithoutHypervisorId);
  if (!handler.driver) return no_driver();
  auto slot = handler.console_reads.try_take(*vm->hypervisor_id);
  if (!slot) return tl::make_unexpected(slot.error());
  std::unique_ptr<vorn_common::TextSource> source;
  {
    const auto ticket = handler.driver_calls.try_take(*vm->hypervisor_id, sid);
    if (!ticket) return tl::make_unexpected(ticket.error());
    auto tail = handler.driver->console_tail(*vm->hypervisor_id);
    if (!tail) {
      if (handler.driver->says_not_there(tail.error())) {
        settle_lost_vm(*handler.store, wexo::sid_display(vm->sid), *vm->hypervisor_id, "vm_logs");
      }
      return driver_failed(tail.error());
    }
    source = std::move(*tail);
  }
  if (auto* streamed = vorn_common::StreamedResult::current()) {
    // The server writes the text as its caller reads it; the read keeps its
    // slot until then.
    streamed->offer(std::make_unique<HeldSource>(std::move(source), std::move(*slot)));
    return std::string();
  }
  auto text = vorn_common::read_all(*source);
  if (!text) return tl::make_unexpected(ServiceError::internal("IO error: " + text.error().message()));
  return std::move(*text);
}

}  // namespace vorn_compute_server::cloud
