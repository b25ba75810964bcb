/*
 * Runs a command in a guest through the vsock.sock file in the VM's state directory, passing on
 * the first error met on the way.
 */
#include "kavrik/vm/exec.hpp"

namespace kavrik {

tl::expected<std::string, Error> guest_exec_socket(const RuntimeState& state) {
  // Judged by the recorded status alone; the hypervisor process is not probed here.
  if (state.status != VmStatus::Running) return tl::make_unexpected(Error::vm_not_running());
  if (!state.vm_config.state_dir) return tl::make_unexpected(Error(Error::Kind::VsockError, "no state dir"));
  return *state.vm_config.state_dir + "/vsock.sock";
}

tl::expected<std::string, Error> guest_exec_socket(VmManager& manager, VmQuery id) {
  auto found = manager.get(id);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  return guest_exec_socket(*found);
}

tl::expected<std::int32_t, Error> exec_vm(const RuntimeState& state, const ExecRequest& request,
                                          const ExecOptions& options) {
  auto socket = guest_exec_socket(state);
  if (!socket) return tl::make_unexpected(std::move(socket.error()));
  auto result = exec_in_guest(*socket, request, false, options);
  if (!result) return tl::make_unexpected(std::move(result.error()));
  // A command that ran and failed is still a success here: its nonzero code is the value, not an
  // error.
  return result->exit_code;
}

}  // namespace kavrik
