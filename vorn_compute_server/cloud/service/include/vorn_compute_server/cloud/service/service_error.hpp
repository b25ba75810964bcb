// The error of every compute-service method.
//
// Four kinds, each carrying one message; the text a client reads is the kind's
// prefix followed by the message ("Not found: VM not found or secret does not
// match"). The router sends that text as the failed call's message.
//
// Plain value type; thread-safe as any value.
#pragma once

#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

enum class ServiceErrorKind : int { NotFound = 0, InvalidInput = 1, PermissionDenied = 2, Internal = 3 };

struct ServiceError {
  ServiceErrorKind kind = ServiceErrorKind::Internal;
  std::string message;

  [[nodiscard]] static ServiceError not_found(std::string m) { return {ServiceErrorKind::NotFound, std::move(m)}; }
  [[nodiscard]] static ServiceError invalid_input(std::string m) {
    return {ServiceErrorKind::InvalidInput, std::move(m)};
  }
  [[nodiscard]] static ServiceError permission_denied(std::string m) {
    return {ServiceErrorKind::PermissionDenied, std::move(m)};
  }
  [[nodiscard]] static ServiceError internal(std::string m) { return {ServiceErrorKind::Internal, std::move(m)}; }

  friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

// "Not found: ", "Invalid input: ", "Permission denied: " or "Internal error: "
// followed by the message.
[[nodiscard]] std::string service_error_to_string(const ServiceError& e);

}  // namespace vorn_compute_server::cloud
