// The object server's own JSON text reader and compact writer.
//
// Reader: the common positioned JSON reader (vorn_common/json_reader.hpp)
// with its serde-style error texts. Objects are nlohmann objects (members in
// ascending byte order of their names); a name given twice keeps its last
// value.
//
// Writer: compact JSON without spaces; object members in the value's order
// (ascending by name for nlohmann objects); in strings only the quotation
// mark, the backslash and control characters are escaped (\n \r \t \b \f,
// else \u00xx with lowercase hex); other characters, non-ASCII included, are
// written as they are. A string that is not valid UTF-8 or a non-finite
// double cannot be written: the writer then fails.
//
// Pure functions; thread-safe.
#pragma once

#include <vorn_common/json_reader.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wexo {

inline constexpr std::size_t kMaxJsonDepth = vorn_common::json::kMaxDepth;

using JsonError = vorn_common::json::JsonError;

// One complete JSON text, blanks around it allowed.
[[nodiscard]] tl::expected<nlohmann::json, JsonError> parse_json_text(std::string_view text);
// The text `append_json` writes for the value that `parse_json_text` reads
// from `text`, made from the text without a tree of its values, in time
// linear in the text however deep its values lie; none when
// `parse_json_text` refuses the text. Beside the text and the text it
// writes it holds 4 bytes (8 for a text of 4 GiB or more) for each member of
// the objects open at once while it reads. Of the objects whose names are
// not in byte order already (a writer's are), those of at most
// `detail::kSmallObjectBytes` take, together, a bit for each byte of the
// text, and one such object's lists at a time; larger ones take 4 bytes a
// member and 12 an object. At worst (one object of many short members out
// of order) that is about the size of the text, in vectors whose room may
// be twice what they hold.
[[nodiscard]] std::optional<std::string> rewrite_json_text(std::string_view text);

namespace detail {
// Objects out of order up to this size are put in order only as they are
// written, each on its own, so that many of them never hold lists at once.
inline constexpr std::size_t kSmallObjectBytes = 4096;
// `rewrite_json_text` with another size for small objects, so that tests
// reach both ways with small texts.
[[nodiscard]] std::optional<std::string> rewrite_json_text(std::string_view text, std::size_t small_object);
}  // namespace detail

// Appends the compact text of `value` to `out`. On failure `out` holds a
// partial text and the error says why.
[[nodiscard]] tl::expected<void, std::string> append_json(std::string& out, const nlohmann::json& value);
[[nodiscard]] tl::expected<std::string, std::string> to_json_text(const nlohmann::json& value);

// Appends `text` as a JSON string (quotes and escapes); fails on invalid UTF-8.
[[nodiscard]] tl::expected<void, std::string> append_json_string(std::string& out, std::string_view text);
// The same without the quotes: a part of a string's text, which the parts
// before and after it enclose. `text` must hold whole characters.
[[nodiscard]] tl::expected<void, std::string> append_json_string_content(std::string& out, std::string_view text);

// The bytes that `append_json` and `append_json_string` would write, found
// without writing them; the same failures.
[[nodiscard]] tl::expected<std::size_t, std::string> json_text_size(const nlohmann::json& value);
[[nodiscard]] tl::expected<std::size_t, std::string> json_string_size(std::string_view text);

}  // namespace wexo
