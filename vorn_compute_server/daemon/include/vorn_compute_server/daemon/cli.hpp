// The daemon's command line.
//
//   vorn_compute_server [--tcp-port TCP_PORT] [-h|--help] [-V|--version]
//
// `--tcp-port` takes one decimal value from 0 to 65535 (an optional "+" and
// digits, either as the next argument or after "="); only the command line
// feeds it. Help and version go to `out` and end the process with status 0;
// anything else that does not parse (unknown option, missing or bad value,
// positional argument, repeated option) writes the parser's message and a
// usage hint to `err` and ends it with status 2.
//
// Thread-safety: pure apart from writing to the given streams.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace vorn_compute_server::daemon {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAbout = "Vorn Compute Server - slice-based VM manager JSON-RPC daemon";

struct Cli {
  std::optional<std::uint16_t> tcp_port;
};

struct CliOutcome {
  std::optional<Cli> cli;  // absent: the process ends with `exit_code`
  int exit_code = 0;
};

[[nodiscard]] CliOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

[[nodiscard]] std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace vorn_compute_server::daemon
