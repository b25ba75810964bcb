/*
 * Turns an error into display text: a fixed prefix chosen by its kind, followed by the detail
 * stored in the error.
 */
#include "wexo/error.hpp"

namespace wexo {

std::string_view error_prefix(Error::Kind kind) noexcept {
  switch (kind) {
    case Error::Kind::RedisConnection: return "Redis connection error: ";
    case Error::Kind::RedisOperation: return "Redis operation error: ";
    case Error::Kind::Serialization: return "Serialization error: ";
    case Error::Kind::Deserialization: return "Deserialization error: ";
    case Error::Kind::InvalidRequest: return "Invalid request: ";
    case Error::Kind::UnknownMethod: return "Unknown method: ";
    case Error::Kind::UnknownType: return "Unknown type: ";
    case Error::Kind::Storage: return "Storage error: ";
    case Error::Kind::Socket: return "Socket error: ";
    case Error::Kind::Http: return "HTTP error: ";
    case Error::Kind::Configuration: return "Configuration error: ";
    case Error::Kind::Io: return "IO error: ";
    case Error::Kind::Shutdown: return "Shutdown signal received";
  }
  // Reached only when the kind matches no case above; display() then yields the stored text with
  // no prefix.
  return "";
}

std::string Error::display() const {
  std::string out(error_prefix(kind_));
  // An Io error takes its detail from io_ rather than text_. Shutdown's prefix is already the
  // whole message, so any stored text is dropped.
  if (kind_ == Kind::Io) {
    out += io_.message();
  } else if (kind_ != Kind::Shutdown) {
    out += text_;
  }
  return out;
}

}  // namespace wexo
