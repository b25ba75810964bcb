// Reading the process environment the way every daemon setting does: the
// common environment readers (vorn_common/env.hpp), named in the daemon's
// namespace for its readers and tests.
#pragma once

#include <vorn_common/env.hpp>

namespace vorn_compute_server::daemon {

using vorn_common::env_text;
using vorn_common::EnvLookup;
using vorn_common::process_env;
using vorn_common::table_env;

}  // namespace vorn_compute_server::daemon
