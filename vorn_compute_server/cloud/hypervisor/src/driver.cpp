// The interface's defaults with code of their own; this unit also keeps its
// vtable anchored in the library.
#include "vorn_compute_server/cloud/hypervisor/driver.hpp"

#include <vorn_common/utf8.hpp>

namespace vorn_compute_server::cloud {

tl::expected<std::unique_ptr<vorn_common::TextSource>, DriverError> HypervisorDriver::console_tail(
    const std::string& id) const {
  auto text = console_log(id);
  if (!text) return tl::make_unexpected(std::move(text.error()));
  return std::make_unique<vorn_common::StringSource>(vorn_common::utf8::make_valid(*text));
}

tl::expected<std::optional<ExternalVm>, DriverError> HypervisorDriver::vm_named(const std::string& name) const {
  // Asked first in process: only the driver's own lookup tells "no such VM"
  // apart from a failure to look.
  if (auto status = vm_status(name); !status) {
    if (says_not_there(status.error())) return std::nullopt;
    return tl::make_unexpected(std::move(status.error()));
  }
  auto found = resolve_external_vm(name);
  if (!found) return tl::make_unexpected(std::move(found.error()));
  // The tool also answers for a VM whose id merely begins with the name.
  if (!found->named(name)) return std::nullopt;
  return std::move(*found);
}

tl::expected<std::optional<ExternalVm>, DriverError> HypervisorDriver::vm_by_id(const std::string& id) const {
  auto found = resolve_external_vm(id);
  if (!found) {
    if (says_not_there(found.error())) return std::nullopt;
    return tl::make_unexpected(std::move(found.error()));
  }
  // The tool also answers for a name or the beginning of an id.
  if (found->id != id) return std::nullopt;
  return std::move(*found);
}

}  // namespace vorn_compute_server::cloud
