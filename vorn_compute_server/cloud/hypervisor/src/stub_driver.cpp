/*
 * Answers the hypervisor interface on a platform where VMs cannot run. Operations that would have
 * to change a VM, talk to its guest or read its status or console return one fixed error through a
 * shared helper, while the address and pid queries and the liveness pass succeed with nothing to
 * report. No argument is looked at and no state is kept, so an answer does not depend on the
 * identifier or on earlier calls.
 */
#include "vorn_compute_server/cloud/hypervisor/stub_driver.hpp"

#include "vorn_common/log.hpp"

namespace vorn_compute_server::cloud {
namespace {

tl::unexpected<DriverError> unavailable() {
  return tl::make_unexpected(DriverError::with_message(std::string(kStubDriverError)));
}

}  // namespace

tl::expected<std::string, DriverError> StubDriver::create_vm(const std::string&, const std::string&, std::uint32_t,
                                                             std::uint64_t, std::uint64_t, const StillWanted&) const {
  return unavailable();
}
tl::expected<void, DriverError> StubDriver::start_vm(const std::string&) const { return unavailable(); }
tl::expected<void, DriverError> StubDriver::stop_vm(const std::string&) const { return unavailable(); }
tl::expected<void, DriverError> StubDriver::delete_vm(const std::string&) const { return unavailable(); }
tl::expected<std::string, DriverError> StubDriver::vm_status(const std::string&) const { return unavailable(); }
// An empty optional inside a success: the caller reads "no address", not a failed lookup.
tl::expected<std::optional<std::string>, DriverError> StubDriver::get_ovalnet_ip(const std::string&) const {
  return std::optional<std::string>{};
}
tl::expected<void, DriverError> StubDriver::refresh_vm_states() const { return {}; }
tl::expected<std::string, DriverError> StubDriver::console_log(const std::string&) const { return unavailable(); }
tl::expected<GuestChannel, DriverError> StubDriver::find_guest(const std::string&) const { return unavailable(); }
tl::expected<std::int32_t, DriverError> StubDriver::exec(const GuestChannel&, const std::string&,
                                                         std::vector<std::string>,
                                                         const vorn_common::CancelToken*) const {
  return unavailable();
}
tl::expected<std::optional<std::uint32_t>, DriverError> StubDriver::vm_pid(const std::string&) const {
  return std::optional<std::uint32_t>{};
}
// Fails with a text of its own, so a caller can tell an unsupported lookup from a refused VM
// operation.
tl::expected<ExternalVm, DriverError> StubDriver::resolve_external_vm(const std::string&) const {
  return tl::make_unexpected(DriverError::with_message(std::string(kStubResolveError)));
}

std::shared_ptr<HypervisorDriver> new_stub_driver() {
  vorn_common::log::warn(kHypervisorLogTarget, "Using StubDriver — VM operations are not available on this platform");
  return std::make_shared<StubDriver>();
}

}  // namespace vorn_compute_server::cloud
