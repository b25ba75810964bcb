// `wexo::Error`, the object server's error: a kind and its payload, shown to
// clients through `display()` as a fixed prefix followed by the payload's
// text (the -32000 message of a failed service call, the -32603 data of a
// failed lookup).
//
// Plain value type; thread-safe to copy and read.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace wexo {

class Error {
 public:
  // Fixed order; `Io` carries an operating-system error, `Shutdown` nothing,
  // every other kind a text.
  enum class Kind : std::uint8_t {
    RedisConnection,
    RedisOperation,
    Serialization,
    Deserialization,
    InvalidRequest,
    UnknownMethod,
    UnknownType,
    Storage,
    Socket,
    Http,
    Configuration,
    Io,
    Shutdown,
  };

  // For the text-carrying kinds; `Io` and `Shutdown` take their own factories.
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] static Error redis_connection(std::string t) { return {Kind::RedisConnection, std::move(t)}; }
  [[nodiscard]] static Error redis_operation(std::string t) { return {Kind::RedisOperation, std::move(t)}; }
  [[nodiscard]] static Error serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  [[nodiscard]] static Error deserialization(std::string t) { return {Kind::Deserialization, std::move(t)}; }
  [[nodiscard]] static Error invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  [[nodiscard]] static Error unknown_method(std::string t) { return {Kind::UnknownMethod, std::move(t)}; }
  [[nodiscard]] static Error unknown_type(std::string t) { return {Kind::UnknownType, std::move(t)}; }
  [[nodiscard]] static Error storage(std::string t) { return {Kind::Storage, std::move(t)}; }
  [[nodiscard]] static Error socket(std::string t) { return {Kind::Socket, std::move(t)}; }
  [[nodiscard]] static Error http(std::string t) { return {Kind::Http, std::move(t)}; }
  [[nodiscard]] static Error configuration(std::string t) { return {Kind::Configuration, std::move(t)}; }
  [[nodiscard]] static Error io(std::error_code ec) {
    Error e(Kind::Io, {});
    e.io_ = ec;
    return e;
  }
  [[nodiscard]] static Error shutdown() { return {Kind::Shutdown, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload text (empty for `Io` and `Shutdown`).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::error_code io_error() const noexcept { return io_; }

  // "Redis operation error: <text>", "IO error: <system text>",
  // "Shutdown signal received", ...
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string text_;
  std::error_code io_;
};

// The display prefix of a kind ("Redis operation error: "); for `Shutdown`
// the whole text.
[[nodiscard]] std::string_view error_prefix(Error::Kind kind) noexcept;

}  // namespace wexo

template <>
struct fmt::formatter<wexo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const wexo::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
