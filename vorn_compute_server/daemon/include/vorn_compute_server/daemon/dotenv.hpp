// `.env` files: settings loaded into the process environment at start-up.
//
// Syntax, one assignment per line:
//   [export ]NAME=value        NAME of letters, digits, '_' and '.'
//   # comment                  (first non-blank character '#'); blank lines
//   NAME=unquoted value        trimmed; " #" starts a comment; '\' takes the
//                              next character literally
//   NAME='single quoted'       literal, may span lines
//   NAME="double quoted"       may span lines; escapes \n \r \t \" \\ \$ \'
// Unquoted and double-quoted values expand $NAME and ${NAME} from the
// environment (and the file's own earlier assignments); unknown names expand
// to nothing. A leading UTF-8 byte-order mark is skipped; CR LF line ends are
// accepted. The first line that does not parse, or that is not valid UTF-8,
// ends the file: the assignments before it stand.
//
// Loading (`load_env_files`): the nearest ".env" regular file from the
// working directory upward (a missing entry or one that is not a regular
// file passes on to the parent; any other error ends the search), then
// "$HOME/.env" when HOME counts as set. A variable is set only when it is not
// already set to a valid UTF-8 value, so the environment wins over both files
// and the nearer file over the one in HOME. Nothing is reported: missing and
// unreadable files and bad lines are silent (logging is not up yet).
//
// Thread-safety: loading changes the process environment (setenv); call it
// before any other thread exists. `parse_dotenv` is pure.
#pragma once

#include "vorn_compute_server/daemon/env.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_compute_server::daemon {

struct DotenvError {
  std::size_t line = 0;  // 1-based line where parsing stopped
  std::string message;
};

struct DotenvParse {
  std::vector<std::pair<std::string, std::string>> vars;  // in file order
  std::optional<DotenvError> error;
};

// `env` resolves $NAME references that the file itself has not assigned.
[[nodiscard]] DotenvParse parse_dotenv(std::string_view text, const EnvLookup& env);

// The nearest ".env" regular file at or above `start`.
[[nodiscard]] std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// Loads one file into the process environment; silently does nothing when
// it cannot be read.
void load_env_file(const std::filesystem::path& path);

// Loads the search result below `cwd` (no search when absent) and then
// ".env" in `home` (skipped when absent).
void load_env_files(const std::optional<std::filesystem::path>& cwd, const std::optional<std::string>& home);

// The start-up form: the working directory and HOME of this process.
void load_env_files();

}  // namespace vorn_compute_server::daemon
