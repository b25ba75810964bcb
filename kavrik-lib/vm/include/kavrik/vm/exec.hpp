// Running a command inside a VM's guest.
//
// `guest_exec_socket` of a VM's state is the guest-command socket of a
// running VM: its `state_dir` followed by "/vsock.sock". A VM that is not
// running is `VmNotRunning` ("VM is not running") and one without a recorded
// state directory `VsockError` "no state dir"; nothing is connected to in
// either case. Given a manager and a query, it looks the VM up first
// (`VmManager::get`: id, name or unique id prefix, or the exact id alone,
// its state read again from disk).
//
// `exec_vm` runs the command in the guest of the VM of that state:
// `exec_in_guest` (kavrik/vsock/exec.hpp) on its socket with capture off;
// the guest's output goes to `options.out` (standard output by default) as
// it arrives, an error text of the guest's final answer to `options.err`;
// the result is the guest command's exit code.
//
// The lookup needs the caller's serialisation of the manager (the driver's
// mutex); the exchange itself touches no manager state, so a caller may let
// go of the manager between the two (see the hypervisor driver).
#pragma once

#include "kavrik/error.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/query.hpp"
#include "kavrik/vsock/exec.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrik {

[[nodiscard]] tl::expected<std::string, Error> guest_exec_socket(const RuntimeState& state);
[[nodiscard]] tl::expected<std::string, Error> guest_exec_socket(VmManager& manager, VmQuery id);

[[nodiscard]] tl::expected<std::int32_t, Error> exec_vm(const RuntimeState& state, const ExecRequest& request,
                                                        const ExecOptions& options = {});

}  // namespace kavrik
