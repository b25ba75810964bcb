// Fatal internal errors: a broken invariant that the daemon cannot serve
// past. Writes "fatal error: <message>" to standard error, flushes standard
// output and ends the process at once with status 101, without running
// destructors (other threads may still be using shared state).
//
// Thread-safety: callable from any thread.
#pragma once

#include <string_view>

namespace vorn_compute_server::daemon {

inline constexpr int kFatalExitStatus = 101;

[[noreturn]] void fatal(std::string_view message);

}  // namespace vorn_compute_server::daemon
