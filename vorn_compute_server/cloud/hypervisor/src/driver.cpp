// The interface's one default with code of its own; this unit also keeps its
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

}  // namespace vorn_compute_server::cloud
