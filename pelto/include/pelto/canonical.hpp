// PELTO: the canonical text form of stored objects, "O:" and a line feed
// followed by a TOML body that one value always writes to the same bytes.
//
// `PeltoValue` is the writer's value model (the seven TOML kinds); tables keep
// their entries ordered by key bytes. `canonical_write_value` and
// `canonical_write_table` turn values into that canonical TOML; they never
// fail and accept any value. Every text they write reads back to the same
// value (date-times excepted: they are written as quoted "YYYY-MM-DD HH:MM:SS"
// texts on purpose), provided the strings and keys are valid UTF-8
// (`is_valid_utf8`; callers that cannot vouch for that check first). Floats
// are never written with an exponent, so an extreme magnitude gives a long
// digit string that some readers (toml++: over 128 digits) refuse; no record
// holds floats.
//
// `PeltoError` is the error of the encoders and decoders built on this writer.
//
// Pure functions and plain values; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelto {

enum class PeltoKind : std::uint8_t {
  String = 0,
  Integer = 1,
  Float = 2,
  Boolean = 3,
  DateTime = 4,
  Array = 5,
  Table = 6
};

struct PeltoDate {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  bool operator==(const PeltoDate&) const = default;
};

struct PeltoTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const PeltoTime&) const = default;
};

struct PeltoOffset {
  bool utc = true;           // written "Z"
  std::int16_t minutes = 0;  // otherwise: +HH:MM / -HH:MM
  bool operator==(const PeltoOffset&) const = default;
};

struct PeltoDateTime {
  std::optional<PeltoDate> date;
  std::optional<PeltoTime> time;
  std::optional<PeltoOffset> offset;
  bool operator==(const PeltoDateTime&) const = default;
};

struct PeltoValue;
struct PeltoEntry;
using PeltoArray = std::vector<PeltoValue>;

// Entries ordered by the bytes of their keys; keys are unique.
class PeltoTable {
 public:
  using const_iterator = std::vector<PeltoEntry>::const_iterator;

  // Inserts, or replaces the value of an existing key.
  void set(std::string key, PeltoValue value);
  // Appends an entry whose key sorts after every key present; falls back to
  // `set` when it does not, so the order always holds.
  void push_back(std::string key, PeltoValue value);
  [[nodiscard]] const PeltoValue* find(std::string_view key) const noexcept;

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] const_iterator begin() const noexcept;
  [[nodiscard]] const_iterator end() const noexcept;
  void reserve(std::size_t n);

  friend bool operator==(const PeltoTable& a, const PeltoTable& b);

 private:
  std::vector<PeltoEntry> entries_;
};

struct PeltoValue {
  using Data = std::variant<std::string, std::int64_t, double, bool, PeltoDateTime, PeltoArray, PeltoTable>;
  Data data;

  // Defined below PeltoEntry: building the variant needs every alternative,
  // PeltoTable's entries included, to be complete.
  PeltoValue();
  PeltoValue(std::string s);
  PeltoValue(std::string_view s);
  PeltoValue(const char* s);
  template <std::integral T>
  requires(!std::same_as<T, bool>) PeltoValue(T i);
  PeltoValue(double d);
  PeltoValue(bool b);
  PeltoValue(PeltoDateTime dt);
  PeltoValue(PeltoArray a);
  PeltoValue(PeltoTable t);

  [[nodiscard]] PeltoKind kind() const noexcept { return static_cast<PeltoKind>(data.index()); }
  [[nodiscard]] const std::string* as_string() const noexcept { return std::get_if<std::string>(&data); }
  [[nodiscard]] const std::int64_t* as_integer() const noexcept { return std::get_if<std::int64_t>(&data); }
  [[nodiscard]] const double* as_float() const noexcept { return std::get_if<double>(&data); }
  [[nodiscard]] const bool* as_boolean() const noexcept { return std::get_if<bool>(&data); }
  [[nodiscard]] const PeltoDateTime* as_date_time() const noexcept { return std::get_if<PeltoDateTime>(&data); }
  [[nodiscard]] const PeltoArray* as_array() const noexcept { return std::get_if<PeltoArray>(&data); }
  [[nodiscard]] const PeltoTable* as_table() const noexcept { return std::get_if<PeltoTable>(&data); }

  friend bool operator==(const PeltoValue& a, const PeltoValue& b);
};

struct PeltoEntry {
  std::string key;
  PeltoValue value;
};

inline PeltoValue::PeltoValue() = default;
inline PeltoValue::PeltoValue(std::string s) : data(std::move(s)) {}
inline PeltoValue::PeltoValue(std::string_view s) : data(std::string(s)) {}
inline PeltoValue::PeltoValue(const char* s) : data(std::string(s)) {}
template <std::integral T>
requires(!std::same_as<T, bool>) inline PeltoValue::PeltoValue(T i) : data(static_cast<std::int64_t>(i)) {}
inline PeltoValue::PeltoValue(double d) : data(d) {}
inline PeltoValue::PeltoValue(bool b) : data(b) {}
inline PeltoValue::PeltoValue(PeltoDateTime dt) : data(dt) {}
inline PeltoValue::PeltoValue(PeltoArray a) : data(std::move(a)) {}
inline PeltoValue::PeltoValue(PeltoTable t) : data(std::move(t)) {}

// The encoding error. Only ParseError (decoders), SerializeError (encoders)
// and InvalidFormat (decoders, missing "O:" prefix) are raised; the others keep
// their texts for callers that share the type.
struct PeltoError {
  enum class Kind : std::uint8_t {
    ParseError = 0,
    SerializeError = 1,
    InvalidDatetime = 2,
    InvalidTime = 3,
    InvalidCurrency = 4,
    InvalidLocation = 5,
    InvalidAddress = 6,
    BinarySerialize = 7,
    BinaryDeserialize = 8,
    InvalidFormat = 9,
    JsonSerialize = 10,
    JsonDeserialize = 11,
  };

  Kind kind = Kind::InvalidFormat;
  // ParseError: the TOML reader's error text; SerializeError: the writer's;
  // otherwise the variant's own text.
  std::string text;

  [[nodiscard]] static PeltoError parse_error(std::string reader_error) {
    return {Kind::ParseError, std::move(reader_error)};
  }
  [[nodiscard]] static PeltoError serialize_error(std::string writer_error) {
    return {Kind::SerializeError, std::move(writer_error)};
  }
  [[nodiscard]] static PeltoError invalid_datetime(std::string t) { return {Kind::InvalidDatetime, std::move(t)}; }
  [[nodiscard]] static PeltoError invalid_time(std::string t) { return {Kind::InvalidTime, std::move(t)}; }
  [[nodiscard]] static PeltoError invalid_currency(std::string t) { return {Kind::InvalidCurrency, std::move(t)}; }
  [[nodiscard]] static PeltoError invalid_location(std::string t) { return {Kind::InvalidLocation, std::move(t)}; }
  [[nodiscard]] static PeltoError invalid_address(std::string t) { return {Kind::InvalidAddress, std::move(t)}; }
  [[nodiscard]] static PeltoError binary_serialize(std::string t) { return {Kind::BinarySerialize, std::move(t)}; }
  [[nodiscard]] static PeltoError binary_deserialize(std::string t) { return {Kind::BinaryDeserialize, std::move(t)}; }
  [[nodiscard]] static PeltoError invalid_format(std::string t) { return {Kind::InvalidFormat, std::move(t)}; }
  [[nodiscard]] static PeltoError json_serialize(std::string t) { return {Kind::JsonSerialize, std::move(t)}; }
  [[nodiscard]] static PeltoError json_deserialize(std::string t) { return {Kind::JsonDeserialize, std::move(t)}; }

  // For example "TOML parse error: missing field `hostname`".
  [[nodiscard]] std::string display() const;
  // The variant name and its payload: ParseError("missing field `hostname`").
  [[nodiscard]] std::string debug() const;
  // The reader's or writer's error text for ParseError and SerializeError;
  // none for the others.
  [[nodiscard]] const std::string* cause() const noexcept {
    return kind == Kind::ParseError || kind == Kind::SerializeError ? &text : nullptr;
  }

  bool operator==(const PeltoError&) const = default;
};

// `error.display()`.
[[nodiscard]] std::string pelto_error_display(const PeltoError& error);

// The text that every decoder's InvalidFormat error carries.
inline constexpr std::string_view kMissingPrefixText = "PELTO data must start with 'O:' prefix";

// The canonical text of one value. `inline_table` matters for tables only:
// set, an inline table ("{ a = 1 }"); clear, a table body (sorted plain keys,
// then "[[key]]" sections for arrays of tables).
[[nodiscard]] std::string canonical_write_value(const PeltoValue& value, bool inline_table);

// The body of `table` whose own position is `header_path` (the keys leading to
// it, empty at the top); the path prefixes the "[[...]]" headers of its arrays
// of tables.
[[nodiscard]] std::string canonical_write_table(const PeltoTable& table, const std::vector<std::string>& header_path);

// Appending forms of the two writers, for callers that build a larger text.
void canonical_append_value(std::string& out, const PeltoValue& value, bool inline_table);
void canonical_append_table(std::string& out, const PeltoTable& table, const std::vector<std::string>& header_path);

// The canonical forms of single scalars and keys, appended: for writers that
// produce a known table's text directly, without building the table first.
void canonical_append_string(std::string& out, std::string_view text);
void canonical_append_integer(std::string& out, std::int64_t value);
void canonical_append_key(std::string& out, std::string_view key);

// "O:", a line feed and the table's body.
[[nodiscard]] std::string pelto_text(const PeltoTable& table);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, no
// code point above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace pelto
