// A VM-manager error as the driver's failure, for the driver's files.
#pragma once

#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"

namespace vorn_compute_server::cloud {

inline tl::unexpected<DriverError> driver_failure(const kavrik::Error& error) {
  return tl::make_unexpected(driver_error(error));
}

}  // namespace vorn_compute_server::cloud
