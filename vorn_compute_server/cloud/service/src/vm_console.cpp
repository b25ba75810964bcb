#include "vorn_compute_server/cloud/service/vm_console.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/utf8.hpp>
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
tl::expected<GuestChannel, ServiceError> find_guest(ComputeServiceHandler& handler, const std::string& hid,
                                                    std::string_view sid) {
  const auto ticket = handler.driver_calls.try_take(hid, sid);
  if (!ticket) return tl::make_unexpected(ticket.error());
  auto guest = handler.driver->find_guest(hid);
  if (!guest) return driver_failed(guest.error());
  return std::move(*guest);
}

}  // namespace

tl::expected<std::int32_t, ServiceError> vm_exec(ComputeServiceHandler& handler, std::string_view sid,
                                                 const std::string& command, std::vector<std::string> args,
                                                 std::string_view secret) {
  auto vm = get_vm_authorized(*handler.store, sid, secret);
  if (!vm) return tl::make_unexpected(std::move(vm.error()));
  if (vm->state != VmState::Running) return invalid(kVmNotRunningForExec);
  if (!vm->hypervisor_id) return invalid(kVmWithoutHypervisorId);
  if (!handler.driver) return no_driver();
  const auto slot = handler.guest_commands.try_take(*vm->hypervisor_id);
  if (!slot) return tl::make_unexpected(slot.error());
  auto guest = find_guest(handler, *vm->hypervisor_id, sid);
  if (!guest) return tl::make_unexpected(std::move(guest.error()));
  // The caller's request: its exchange ends once the caller has gone.
  auto code = handler.driver->exec(*guest, command, std::move(args), vorn_common::CancelToken::current());
  if (!code) return driver_failed(code.error());
  return *code;
}

tl::expected<std::string, ServiceError> vm_logs(ComputeServiceHandler& handler, std::string_view sid,
                                                std::string_view secret) {
  auto vm = get_vm_authorized(*handler.store, sid, secret);
  if (!vm) return tl::make_unexpected(std::move(vm.error()));
  if (!vm->hypervisor_id) return invalid(kVmWithoutHypervisorId);
  if (!handler.driver) return no_driver();
  const auto slot = handler.console_reads.try_take(*vm->hypervisor_id);
  if (!slot) return tl::make_unexpected(slot.error());
  const auto ticket = handler.driver_calls.try_take(*vm->hypervisor_id, sid);
  if (!ticket) return tl::make_unexpected(ticket.error());
  auto text = handler.driver->console_log(*vm->hypervisor_id);
  if (!text) return driver_failed(text.error());
  return vorn_common::utf8::make_valid(*text);
}

}  // namespace vorn_compute_server::cloud
