// Process-wide structured log output.
//
// Every event has a level, a target (the emitting module path, for example
// "vorn_compute_server::heartbeat_sender") and a message. Lines go to standard
// output as
//   <UTC RFC 3339 time> <LEVEL right-aligned in 5> <target>: <message>
// filtered by directives such as "info" or "warn,vorn_rpc_wexo::rpc=debug".
// Targets and messages often carry values a client or a guest chose, so
// control characters in them are written escaped (see `escape_controls`):
// one event is always exactly one line, and no terminal control sequence
// reaches the output.
//
// Thread-safety: all functions may be called from any thread. `init` is meant
// to run once at start-up; before it, events use the fallback filter "info"
// without colour.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_common::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;  // empty: applies to every target
  Level level = Level::Info;
};

// Parses a comma-separated directive list. Returns nothing when any directive
// is malformed (the caller then falls back to "info"). The empty text gives an
// empty list, which lets nothing through.
[[nodiscard]] std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// Installs the filter and the colour choice.
void init(std::vector<Directive> directives, bool color);

[[nodiscard]] bool enabled(std::string_view target, Level level) noexcept;
void emit(std::string_view target, Level level, std::string_view message);

// `text` with every control character made visible: line feed, carriage
// return and tab as \n, \r and \t, the other C0 controls and DEL as \xNN
// (two lower-case hex digits, e.g. \x1b), and the C1 controls U+0080..U+009F
// as \u{NN}. Everything else is kept byte for byte, backslashes and bytes that
// are not valid UTF-8 included, so text without controls is unchanged.
[[nodiscard]] std::string escape_controls(std::string_view text);

// For bytes a stranger chose (a guest's output): `text` escaped as by
// `escape_controls`, and each byte of an ill-formed UTF-8 sequence written as
// \xNN too, so that the result is well-formed UTF-8 without a control
// character whatever `text` held. At most `max_bytes` are kept, made of whole
// characters and whole escapes; `cut` says that some of `text` was left out.
struct Escaped {
  std::string text;
  bool cut = false;
};
[[nodiscard]] Escaped escape_untrusted(std::string_view text, std::size_t max_bytes);

// Formats one line exactly as written (without the line feed); exposed for tests.
[[nodiscard]] std::string format_line(std::string_view target, Level level, std::string_view message, bool color);

// Test hook: while set, every line (after filtering) is handed to the sink
// instead of standard output, its target and message escaped as written.
// Pass an empty function to restore stdout.
void set_capture(std::function<void(Level, std::string_view target, std::string_view message)> sink);

// A named value of an event with fields: `{"vm_id", id}`, `{"pid", pid}`.
// The value is kept as its fmt text.
struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(fmt::format("{}", v)) {}
};

// An event with a fixed message and named fields, written as
//   <message> <name>=<value> <name>=<value> ...
// in the given order, the whole text going through the same control-character
// escaping as every message. Nothing is formatted when the event is filtered out
// beyond building the fields.
void event(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields);

// The text `event` writes after filtering (before escaping); exposed for tests.
[[nodiscard]] std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Error)) emit(target, Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Warn)) emit(target, Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Info)) emit(target, Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Debug)) emit(target, Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(target, Level::Trace)) emit(target, Level::Trace, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vorn_common::log
