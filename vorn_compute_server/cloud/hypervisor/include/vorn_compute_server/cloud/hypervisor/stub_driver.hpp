// The stand-by hypervisor driver, installed when the VM manager could not be
// set up. It keeps the daemon serving: every operation answers at once,
// without a lock, a log line or any change of state:
//   create_vm, start_vm, stop_vm, delete_vm, vm_status, console_log,
//   find_guest, exec
//       fail with "VM operations require Linux (drel-lib)" (exec drops its
//       argument list);
//   get_ovalnet_ip, vm_pid   succeed with nothing;
//   refresh_vm_states        succeeds;
//   resolve_external_vm      fails with "resolve_external_vm not supported";
//   stand_by                 true.
// No failure is `NotFound`: it knows no VM, present or absent.
//
// Thread-safety: holds no data; safe from any number of threads.
#pragma once

#include "vorn_compute_server/cloud/hypervisor/driver.hpp"

#include <memory>
#include <string_view>

namespace vorn_compute_server::cloud {

inline constexpr std::string_view kStubDriverError = "VM operations require Linux (drel-lib)";
inline constexpr std::string_view kStubResolveError = "resolve_external_vm not supported";

// Log target of the driver module.
inline constexpr std::string_view kHypervisorLogTarget = "vorn_compute_server::cloud::server::rpc::hypervisor";

class StubDriver final : public HypervisorDriver {
 public:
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
  [[nodiscard]] bool stand_by() const noexcept override { return true; }
};

// Creates the stand-by driver the way start-up installs it: logs WARN "Using
// StubDriver — VM operations are not available on this platform" (target
// `kHypervisorLogTarget`) and returns the new shared driver.
[[nodiscard]] std::shared_ptr<HypervisorDriver> new_stub_driver();

}  // namespace vorn_compute_server::cloud
