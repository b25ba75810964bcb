/*
 * Builds the store's error values and turns them into text. The factories pair a kind with its
 * message, and display() gives the sentence for people while debug() gives a quoted form with the
 * kind's name. DbLoadError and OpenStoreError wrap either a DbError or one other cause, and their
 * display() passes on the text of whichever they hold.
 */
#include "wexo/db/error.hpp"

#include <fmt/format.h>

namespace wexo {

DbError DbError::io(std::error_code code) { return DbError(Kind::IoError, code.message(), code); }
// Lets the caller replace the system's message while keeping the code; db_get uses it for a file
// that is not valid UTF-8.
DbError DbError::io(std::error_code code, std::string text) { return DbError(Kind::IoError, std::move(text), code); }
DbError DbError::serialization(std::string text) { return DbError(Kind::SerializationError, std::move(text)); }
DbError DbError::deserialization(std::string text) { return DbError(Kind::DeserializationError, std::move(text)); }
DbError DbError::not_found(std::string text) { return DbError(Kind::NotFound, std::move(text)); }
DbError DbError::invalid_name(std::string text) { return DbError(Kind::InvalidName, std::move(text)); }
DbError DbError::home_dir_not_found() { return DbError(Kind::HomeDirNotFound, {}); }
DbError DbError::index(std::string text) { return DbError(Kind::IndexError, std::move(text)); }

std::string DbError::display() const {
  // There is no default label, so a compiler can warn when a new kind lacks a case here. The empty
  // return below only serves a value outside the listed kinds.
  switch (kind_) {
    case Kind::IoError: return "io error: " + text_;
    case Kind::SerializationError: return "serialization error: " + text_;
    case Kind::DeserializationError: return "deserialization error: " + text_;
    case Kind::NotFound: return "object not found: " + text_;
    case Kind::InvalidName: return "invalid name: " + text_;
    case Kind::HomeDirNotFound: return "home directory not found";
    case Kind::IndexError: return "index error: " + text_;
  }
  return {};
}

std::string DbError::debug() const {
  switch (kind_) {
    // Doubled braces print as single ones, and {:?} quotes and escapes the text.
    case Kind::IoError: return fmt::format("IoError(Os {{ code: {}, message: {:?} }})", code_.value(), text_);
    case Kind::SerializationError: return fmt::format("SerializationError({:?})", text_);
    case Kind::DeserializationError: return fmt::format("DeserializationError({:?})", text_);
    case Kind::NotFound: return fmt::format("NotFound({:?})", text_);
    case Kind::InvalidName: return fmt::format("InvalidName({:?})", text_);
    case Kind::HomeDirNotFound: return "HomeDirNotFound";
    case Kind::IndexError: return fmt::format("IndexError({:?})", text_);
  }
  return {};
}

std::string DbLoadError::display() const {
  // The pointer is null when the value is not a sid error, and only then is the DbError taken from
  // the variant.
  if (const auto* sid = sid_error()) return sid->display();
  return std::get<DbError>(value_).display();
}

OpenStoreError OpenStoreError::schema(std::string schema_error_text) {
  // The prefix is stored as part of the text, so display() returns it unchanged.
  return OpenStoreError("Failed to parse schema: " + schema_error_text);
}

std::string OpenStoreError::display() const {
  if (const auto* db = db_error()) return db->display();
  return std::get<std::string>(value_);
}

}  // namespace wexo
