/*
 * Renders a service error as the text sent to clients: a fixed prefix for its kind, then its
 * message.
 */
#include "vorn_compute_server/cloud/service/service_error.hpp"

namespace vorn_compute_server::cloud {

std::string service_error_to_string(const ServiceError& e) {
  // The switch has no default, so a kind outside it leaves the prefix empty.
  std::string_view prefix;
  switch (e.kind) {
    case ServiceErrorKind::NotFound: prefix = "Not found: "; break;
    case ServiceErrorKind::InvalidInput: prefix = "Invalid input: "; break;
    case ServiceErrorKind::PermissionDenied: prefix = "Permission denied: "; break;
    case ServiceErrorKind::Internal: prefix = "Internal error: "; break;
  }
  std::string out(prefix);
  out += e.message;
  return out;
}

}  // namespace vorn_compute_server::cloud
