// Writing outside values into shell command lines.
//
// `shell_quote` turns any text into exactly one word for a POSIX shell: the
// text in single quotes, each single quote inside written as '\'' (close,
// escaped quote, reopen). Nothing inside is expanded, so quotes, `;`, `$()`,
// back-quotes, blanks and line breaks reach the command as they are, as one
// argument. The text must not contain a NUL byte (no shell argument can);
// callers that accept outside text refuse NUL before they get here.
//
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

[[nodiscard]] std::string shell_quote(std::string_view text);

}  // namespace vorn_compute_server::cloud
