/*
 * Converts ids between numbers and base36 text, and renders the id errors as strings. Parsing
 * checks length and alphabet first and only then calls the lenient decoder; encoding goes the
 * other way and pads to the width. An error holds a kind and at most one payload field that
 * belongs to it: the factories set both, and display() and debug() switch on the kind to choose
 * what to print. Display texts insert the payload raw, debug texts quote and escape it.
 */
#include "wexo/sid.hpp"

#include <fmt/format.h>
#include <vorn_common/utf8.hpp>

#include <array>

namespace wexo {
namespace {

// The index is the digit's value, so the order must match the arithmetic in base36_decode ('a' is
// 10, 'z' is 35), or encoded ids would decode to other numbers.
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";

// Reads one UTF-8 scalar at `pos` and advances; a malformed sequence yields
// U+FFFD and consumes one byte, so that an error can still name "a" character.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const vorn_common::utf8::Decoded d = vorn_common::utf8::decode(s, pos);
  // The step is never left to the length of a malformed sequence: moving by one keeps the loop in
  // debug_text advancing and decodes the following byte afresh.
  pos += d.valid ? d.length : 1;
  return d.code_point;
}

// Debug form of a character, as in InvalidCharacter('-').
std::string debug_char(char32_t c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case 0: return "'\\0'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
    return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  std::string out = "'";
  vorn_common::utf8::append(out, c);
  out += '\'';
  return out;
}

// Debug form of a text, as in InvalidFormat("00AB").
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      vorn_common::utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

// The message comes from the error category, so it is quoted and escaped like any other text.
std::string debug_io(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), debug_text(ec.message()));
}

}  // namespace

std::string Base36Error::display() const {
  switch (kind) {
    case Kind::EmptyString: return "empty string";
    case Kind::InvalidCharacter: {
      std::string out = "invalid character: '";
      vorn_common::utf8::append(out, character);
      out += '\'';
      return out;
    }
    case Kind::Overflow: return "numeric overflow";
  }
  // Reached only when `kind` holds a value outside the enumerators. With no default case above,
  // compilers can warn about a kind that was added but not handled.
  return "numeric overflow";
}

std::string Base36Error::debug() const {
  switch (kind) {
    case Kind::EmptyString: return "EmptyString";
    case Kind::InvalidCharacter: return "InvalidCharacter(" + debug_char(character) + ")";
    case Kind::Overflow: return "Overflow";
  }
  return "Overflow";
}

// Every factory starts from a default SidError and sets only what its kind uses. The defaulted
// operator== compares all fields, so a stray value in an unused one would make two otherwise equal
// errors differ.
SidError SidError::contributor_id_too_large(std::uint16_t c) {
  SidError e;
  e.kind = Kind::ContributorIdTooLarge;
  e.contributor = c;
  return e;
}
SidError SidError::max_contributors_reached() {
  SidError e;
  e.kind = Kind::MaxContributorsReached;
  return e;
}
SidError SidError::invalid_format(std::string_view text) {
  SidError e;
  e.kind = Kind::InvalidFormat;
  // Copies the bytes, so the error may outlive the view it was built from.
  e.text = text;
  return e;
}
SidError SidError::decode_error(Base36Error b) {
  SidError e;
  e.kind = Kind::DecodeError;
  e.base36 = b;
  return e;
}
SidError SidError::global_id_overflow(std::uint64_t v) {
  SidError e;
  e.kind = Kind::GlobalIdOverflow;
  e.value = v;
  return e;
}
SidError SidError::contributor_not_registered(std::uint16_t c) {
  SidError e;
  e.kind = Kind::ContributorNotRegistered;
  e.contributor = c;
  return e;
}
SidError SidError::invalid_counter_file(std::uint16_t c) {
  SidError e;
  e.kind = Kind::InvalidCounterFile;
  e.contributor = c;
  return e;
}
SidError SidError::invalid_config_file(std::string_view text) {
  SidError e;
  e.kind = Kind::InvalidConfigFile;
  e.text = text;
  return e;
}
SidError SidError::invalid_name(std::string_view text) {
  SidError e;
  e.kind = Kind::InvalidName;
  e.text = text;
  return e;
}
SidError SidError::io_error(std::error_code ec) {
  SidError e;
  e.kind = Kind::IoError;
  e.io = ec;
  return e;
}
SidError SidError::serialization_error(std::string_view text) {
  SidError e;
  e.kind = Kind::SerializationError;
  e.text = text;
  return e;
}
SidError SidError::not_found(std::string_view text) {
  SidError e;
  e.kind = Kind::NotFound;
  e.text = text;
  return e;
}
SidError SidError::storage_error(std::string_view text) {
  SidError e;
  e.kind = Kind::StorageError;
  e.text = text;
  return e;
}

std::string SidError::display() const {
  switch (kind) {
    case Kind::ContributorIdTooLarge: return fmt::format("contributor id {} exceeds maximum 998", contributor);
    case Kind::MaxContributorsReached: return "space has reached maximum contributors (999)";
    case Kind::InvalidFormat: return "invalid sid format: " + text;
    case Kind::DecodeError: return "base36 decode error: " + base36.display();
    // Six base36 digits reach 36^6 - 1 = 2176782335; the limit is only quoted here, not checked.
    case Kind::GlobalIdOverflow: return fmt::format("global id overflow: value {} exceeds 6-char capacity", value);
    case Kind::ContributorNotRegistered:
      return fmt::format("contributor {} not registered - call register_contributor first", contributor);
    case Kind::InvalidCounterFile: return fmt::format("invalid counter file for contributor {}", contributor);
    case Kind::InvalidConfigFile: return "invalid config file: " + text;
    case Kind::InvalidName: return "invalid name format: " + text;
    case Kind::IoError: return "io error: " + io.message();
    case Kind::SerializationError: return "serialization error: " + text;
    case Kind::NotFound: return "object not found: " + text;
    case Kind::StorageError: return "storage error: " + text;
  }
  return "storage error: " + text;
}

// Numbers are printed bare and texts through debug_text, so a payload with quotes or line breaks
// stays on one line and its end can be seen.
std::string SidError::debug() const {
  switch (kind) {
    case Kind::ContributorIdTooLarge: return fmt::format("ContributorIdTooLarge({})", contributor);
    case Kind::MaxContributorsReached: return "MaxContributorsReached";
    case Kind::InvalidFormat: return "InvalidFormat(" + debug_text(text) + ")";
    case Kind::DecodeError: return "DecodeError(" + base36.debug() + ")";
    case Kind::GlobalIdOverflow: return fmt::format("GlobalIdOverflow({})", value);
    case Kind::ContributorNotRegistered: return fmt::format("ContributorNotRegistered({})", contributor);
    case Kind::InvalidCounterFile: return fmt::format("InvalidCounterFile({})", contributor);
    case Kind::InvalidConfigFile: return "InvalidConfigFile(" + debug_text(text) + ")";
    case Kind::InvalidName: return "InvalidName(" + debug_text(text) + ")";
    case Kind::IoError: return "IoError(" + debug_io(io) + ")";
    case Kind::SerializationError: return "SerializationError(" + debug_text(text) + ")";
    case Kind::NotFound: return "NotFound(" + debug_text(text) + ")";
    case Kind::StorageError: return "StorageError(" + debug_text(text) + ")";
  }
  return "StorageError(" + debug_text(text) + ")";
}

// Digits come out lowest first and are then copied in reverse. For 371 and width 4: 371 % 36 = 11
// gives 'b', 10 gives 'a', two zeros are padded, and the result is "00ab".
std::string sid_encode_base36(std::uint64_t value, std::uint64_t width) {
  std::array<char, 16> digits{};  // 2^64 - 1 has 13 base36 digits
  std::size_t n = 0;
  // The body runs at least once, so 0 yields the digit "0" even at width 0.
  do {
    digits[n++] = kDigits[value % 36];
    value /= 36;
  } while (value != 0);
  std::string out;
  // Compared before subtracting because both are unsigned: width 0 with one digit would wrap round
  // to a huge padding.
  const std::size_t pad = width > n ? static_cast<std::size_t>(width - n) : 0;
  out.reserve(pad + n);
  out.append(pad, '0');
  while (n > 0) out += digits[--n];
  return out;
}

tl::expected<Sid, SidError> sid_parse(std::string_view text) {
  if (text.size() < 4 || text.size() > 6) return tl::make_unexpected(SidError::invalid_format(text));
  for (const char c : text) {
    // Uppercase is refused here although the decoder takes it; otherwise "00AB" and "00ab" would
    // parse to the same id.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return tl::make_unexpected(SidError::invalid_format(text));
  }
  auto value = base36_decode(text);
  // After the checks above there are at most six valid digits, so the decoder has nothing to
  // refuse. The branch would start to matter if ids grew past 12 characters, where 64 bits can
  // overflow.
  if (!value) return tl::make_unexpected(SidError::decode_error(value.error()));
  // Keeping the length as the width lets sid_display return the exact input: "0001" gives {1, 4}
  // and "00001" gives {1, 5}.
  return Sid{*value, text.size()};
}

// Works from the left, multiplying by 36 and adding the next digit: "zz" gives 35, then 35 * 36 +
// 35 = 1295. Leading zeros leave the value at 0, so they never cause an overflow.
tl::expected<std::uint64_t, Base36Error> base36_decode(std::string_view text) {
  if (text.empty()) return tl::make_unexpected(Base36Error::empty_string());
  std::uint64_t value = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<std::uint64_t>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<std::uint64_t>(c - 'A') + 10;
    } else {
      // `pos` still points at the offending byte, since it is advanced only after a valid digit.
      // The whole character is therefore reported: "1é" names U+00E9, not its first byte.
      return tl::make_unexpected(Base36Error::invalid_character(next_scalar(text, pos)));
    }
    ++pos;
    // Either step can overflow alone. "3w5e11264sgsf" is exactly 2^64 - 1, so a last digit of 'g'
    // fails in the addition, while a 1 followed by 13 zeros fails in the multiplication. The
    // wrapped value is dropped with the error.
    if (__builtin_mul_overflow(value, std::uint64_t{36}, &value) || __builtin_add_overflow(value, digit, &value)) {
      return tl::make_unexpected(Base36Error::overflow());
    }
  }
  return value;
}

std::string sid_display(const Sid& sid) { return sid_encode_base36(sid.value, sid.width); }

std::string sid_error_display(const SidError& error) { return error.display(); }

}  // namespace wexo
