// What the files of the guest exchange share; not installed.
#pragma once

#include "kavrik/error.hpp"

#include <string>

namespace kavrik::vsock_detail {

inline Error vsock_error(std::string text) { return Error(Error::Kind::VsockError, std::move(text)); }

}  // namespace kavrik::vsock_detail
