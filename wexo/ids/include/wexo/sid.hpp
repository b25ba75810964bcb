// Object ids: the `Sid` value, its base36 text form, and the two error types
// of ids.
//
// A `Sid` is a number with a minimum display width. Its text (lowercase
// base36, zero-padded to `width`) names the object: the same value at two
// widths names two different objects, so `width` is part of the identity.
//
// `sid_parse` accepts exactly 4 to 6 bytes of [0-9a-z] and fails with
// `SidError::invalid_format(text)` otherwise. `base36_decode` is the lenient
// digit decoder underneath (it also takes uppercase) and fails with
// `Base36Error`. Encoding never fails.
//
// Every function is pure and thread-safe.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace wexo {

struct Sid {
  std::uint64_t value = 0;  // 0: not stored yet
  std::uint64_t width = 4;  // minimum number of characters of the text form
  bool operator==(const Sid&) const = default;
};

// The error of decoding a base36 text.
struct Base36Error {
  enum class Kind : std::uint8_t { EmptyString = 0, InvalidCharacter = 1, Overflow = 2 };

  Kind kind = Kind::EmptyString;
  char32_t character = 0;  // InvalidCharacter: the offending character (U+FFFD for a byte that is not UTF-8)

  [[nodiscard]] static Base36Error empty_string() { return {Kind::EmptyString, 0}; }
  [[nodiscard]] static Base36Error invalid_character(char32_t c) { return {Kind::InvalidCharacter, c}; }
  [[nodiscard]] static Base36Error overflow() { return {Kind::Overflow, 0}; }

  // "empty string", "invalid character: '<c>'", "numeric overflow".
  [[nodiscard]] std::string display() const;
  // The variant name, with the payload in parentheses: InvalidCharacter('-').
  [[nodiscard]] std::string debug() const;

  bool operator==(const Base36Error&) const = default;
};

// The error of id parsing and id allocation. Variants that this system never
// raises are kept so that every error text of ids has one home.
struct SidError {
  enum class Kind : std::uint8_t {
    ContributorIdTooLarge = 0,
    MaxContributorsReached = 1,
    InvalidFormat = 2,
    DecodeError = 3,
    GlobalIdOverflow = 4,
    ContributorNotRegistered = 5,
    InvalidCounterFile = 6,
    InvalidConfigFile = 7,
    InvalidName = 8,
    IoError = 9,
    SerializationError = 10,
    NotFound = 11,
    StorageError = 12,
  };

  Kind kind = Kind::InvalidFormat;
  std::uint16_t contributor = 0;  // ContributorIdTooLarge, ContributorNotRegistered, InvalidCounterFile
  std::uint64_t value = 0;        // GlobalIdOverflow
  std::string text;    // InvalidFormat, InvalidConfigFile, InvalidName, SerializationError, NotFound, StorageError
  Base36Error base36;  // DecodeError
  std::error_code io;  // IoError

  [[nodiscard]] static SidError contributor_id_too_large(std::uint16_t c);
  [[nodiscard]] static SidError max_contributors_reached();
  [[nodiscard]] static SidError invalid_format(std::string_view text);
  [[nodiscard]] static SidError decode_error(Base36Error e);
  [[nodiscard]] static SidError global_id_overflow(std::uint64_t v);
  [[nodiscard]] static SidError contributor_not_registered(std::uint16_t c);
  [[nodiscard]] static SidError invalid_counter_file(std::uint16_t c);
  [[nodiscard]] static SidError invalid_config_file(std::string_view text);
  [[nodiscard]] static SidError invalid_name(std::string_view text);
  [[nodiscard]] static SidError io_error(std::error_code ec);
  [[nodiscard]] static SidError serialization_error(std::string_view text);
  [[nodiscard]] static SidError not_found(std::string_view text);
  [[nodiscard]] static SidError storage_error(std::string_view text);

  // The display text, for example "invalid sid format: 00AB".
  [[nodiscard]] std::string display() const;
  // The variant name, with the payload's debug form in parentheses:
  // InvalidFormat("00AB"), DecodeError(Overflow), MaxContributorsReached.
  [[nodiscard]] std::string debug() const;
  // The underlying error: the Base36Error of DecodeError, none otherwise (the
  // I/O error of IoError is `io`).
  [[nodiscard]] const Base36Error* cause() const noexcept { return kind == Kind::DecodeError ? &base36 : nullptr; }

  bool operator==(const SidError&) const = default;
};

// Lowercase base36 digits of `value`, zero-padded on the left to `width`
// characters; a longer text is never shortened. Never fails.
[[nodiscard]] std::string sid_encode_base36(std::uint64_t value, std::uint64_t width);

// The id named by `text` (4 to 6 bytes of 0-9 and a-z), its width the text's
// length; `SidError::invalid_format(text)` for anything else.
[[nodiscard]] tl::expected<Sid, SidError> sid_parse(std::string_view text);

// The base36 number in `text` (digits, a-z, A-Z). Errors: EmptyString,
// InvalidCharacter, Overflow (value above 2^64 - 1).
[[nodiscard]] tl::expected<std::uint64_t, Base36Error> base36_decode(std::string_view text);

// `sid_encode_base36(sid.value, sid.width)`.
[[nodiscard]] std::string sid_display(const Sid& sid);

// `error.display()`.
[[nodiscard]] std::string sid_error_display(const SidError& error);

}  // namespace wexo
