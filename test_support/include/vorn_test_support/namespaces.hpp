// Runs part of a test inside fresh network and mount namespaces, so that
// what it creates (network devices, mounts, the daemon and its stand-ins
// started from there) never reaches the host's own network or file system.
//
//   TEST(Bridge, ComesAndGoesWithTheDaemon) {
//     VORN_SKIP_UNLESS_ROOT();
//     vorn_test_support::run_in_fresh_namespaces([&] {
//       vorn_test_support::Leftovers leftovers;
//       ... start the daemon or a stand-in: a child inherits the namespaces ...
//       leftovers.expect_none();
//     });
//   }
//
// `run_in_fresh_namespaces` forks the test process. The child unshares a
// network and a mount namespace, makes every mount private (nothing it mounts
// propagates back), mounts its own sysfs (so /sys/class/net shows the new
// namespace's devices), brings the loopback device up and runs `body`. The
// body's test results (EXPECT_*, ASSERT_*, ADD_FAILURE, GTEST_SKIP) are
// reported in the calling test with their file and line; an exception that
// leaves the body is a failure. Processes the body leaves running (the child
// is their subreaper, so orphans count too) are reported as failures and
// killed before the child ends; the namespaces end with it. The child dies
// with the test process.
//
// The child is a copy of the test process holding only the calling thread:
// call this before the test starts threads whose locks the body could need.
// Needs root (CAP_SYS_ADMIN); a test calls VORN_SKIP_UNLESS_ROOT() first.
// Blocks until the child ends. Not for concurrent use from several threads.
#pragma once

#include <gtest/gtest.h>

#include <functional>

namespace vorn_test_support {

[[nodiscard]] bool running_as_root();

void run_in_fresh_namespaces(const std::function<void()>& body);

}  // namespace vorn_test_support

// Skips the current test unless it runs as root.
#define VORN_SKIP_UNLESS_ROOT() \
  if (!::vorn_test_support::running_as_root()) GTEST_SKIP() << "needs root (network and mount namespaces)"
