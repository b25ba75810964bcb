// Errors of the object store.
//
// `DbError` is the store's own error. Its display text is the fixed prefix of
// its kind followed by the payload:
//   IoError              "io error: <system error text>"
//   SerializationError   "serialization error: <text>"
//   DeserializationError "deserialization error: <text>"
//   NotFound             "object not found: <text>"
//   InvalidName          "invalid name: <text>"
//   HomeDirNotFound      "home directory not found"
//   IndexError           "index error: <text>"
// Settings, counter, lock and id-allocation failures are all InvalidName.
//
// `DbLoadError` is what loading and deleting by sid text return: either the
// `SidError` of a malformed sid text, passed on unchanged, or a `DbError`.
//
// `OpenStoreError` is what opening returns: the schema failure
// ("Failed to parse schema: <schema error>") or a `DbError`.
//
// Plain values; thread-safe to copy and read.
#pragma once

#include <wexo/sid.hpp>

#include <string>
#include <system_error>
#include <variant>

namespace wexo {

class DbError {
 public:
  enum class Kind {
    IoError,
    SerializationError,
    DeserializationError,
    NotFound,
    InvalidName,
    HomeDirNotFound,
    IndexError
  };

  // The text is the system error's own message.
  [[nodiscard]] static DbError io(std::error_code code);
  // For I/O failures that have no errno of their own meaning (e.g. invalid
  // UTF-8 content), the text to show after "io error: ".
  [[nodiscard]] static DbError io(std::error_code code, std::string text);
  [[nodiscard]] static DbError serialization(std::string text);
  [[nodiscard]] static DbError deserialization(std::string text);
  [[nodiscard]] static DbError not_found(std::string text);
  [[nodiscard]] static DbError invalid_name(std::string text);
  [[nodiscard]] static DbError home_dir_not_found();
  [[nodiscard]] static DbError index(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload text (the system error's text for IoError; empty for HomeDirNotFound).
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The system error of an IoError; empty otherwise.
  [[nodiscard]] std::error_code io_code() const noexcept { return code_; }

  [[nodiscard]] std::string display() const;
  // Variant name with the payload in parentheses, e.g. NotFound("0001").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const DbError&, const DbError&) = default;

 private:
  DbError(Kind kind, std::string text, std::error_code code = {}) : kind_(kind), text_(std::move(text)), code_(code) {}

  Kind kind_;
  std::string text_;
  std::error_code code_;
};

class DbLoadError {
 public:
  DbLoadError(SidError error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  DbLoadError(DbError error) : value_(std::move(error)) {}   // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_sid_error() const noexcept { return std::holds_alternative<SidError>(value_); }
  [[nodiscard]] const SidError* sid_error() const noexcept { return std::get_if<SidError>(&value_); }
  [[nodiscard]] const DbError* db_error() const noexcept { return std::get_if<DbError>(&value_); }
  [[nodiscard]] std::string display() const;

 private:
  std::variant<SidError, DbError> value_;
};

class OpenStoreError {
 public:
  // "Failed to parse schema: " followed by the given schema error text.
  [[nodiscard]] static OpenStoreError schema(std::string schema_error_text);
  OpenStoreError(DbError error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const DbError* db_error() const noexcept { return std::get_if<DbError>(&value_); }
  [[nodiscard]] std::string display() const;

 private:
  explicit OpenStoreError(std::string message) : value_(std::move(message)) {}
  std::variant<std::string, DbError> value_;
};

}  // namespace wexo
