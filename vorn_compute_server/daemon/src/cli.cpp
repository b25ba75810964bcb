/*
 * Turns the daemon's command line into either settings or an exit status. The option's check and
 * the final conversion go through the same port parser, so what is accepted and what is stored
 * agree. Parser exceptions become statuses here, 0 for help and version and 2 for the rest, with
 * their text written to the caller's streams.
 */
#include "vorn_compute_server/daemon/cli.hpp"

#include "vorn_compute_server/daemon/settings.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>

namespace vorn_compute_server::daemon {

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // The parser's own integer conversion would also take hex and octal forms.
  auto v = parse_u64_text(text);
  // The range is tested before narrowing: 65536 cast to 16 bits would become port 0.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

CliOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    CLI::App app{std::string(kAbout), "vorn_compute_server"};
    app.set_version_flag("-V,--version", fmt::format("vorn_compute_server {}", kVersion));
    std::optional<std::string> port_text;
    app.add_option("--tcp-port", port_text,
                   "Optional TCP port to listen on (in addition to Unix socket). Used in worker mode so the "
                   "explorer can proxy RPC calls back")
        ->type_name("TCP_PORT")
        ->check(
            [](const std::string& value) -> std::string {
              if (parse_port_text(value)) return {};
              return "invalid value '" + value + "': expected a decimal port number from 0 to 65535";
            },
            "");
    try {
      // Help and version requests derive from CLI::ParseError too, so their handlers must precede
      // its own, or --help would end with 2.
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      (void)app.exit(e, out, err);
      return {std::nullopt, 0};
    } catch (const CLI::CallForAllHelp& e) {
      (void)app.exit(e, out, err);
      return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
      (void)app.exit(e, out, err);
      return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
      (void)app.exit(e, out, err);
      return {std::nullopt, 2};
    }
    Cli cli;
    // Cannot come back empty: the check above accepted this same text.
    if (port_text) cli.tcp_port = parse_port_text(*port_text);
    return {cli, 0};
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }
}

}  // namespace vorn_compute_server::daemon
