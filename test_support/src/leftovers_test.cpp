/*
 * Starts real processes and checks that they are reported until they have been killed and reaped,
 * both for a direct child and for an orphan that this process inherits.
 */
#include "vorn_test_support/leftovers.hpp"

#include <vorn_common/process.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

namespace {

namespace proc = vorn_common::process;
using vorn_test_support::Leftovers;

bool mentions(const std::vector<std::string>& found, const std::string& text) {
  for (const auto& f : found) {
    if (f.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(Leftovers, FlagsAChildUntilItIsReaped) {
  Leftovers leftovers;
  proc::Command sleep({"sleep", "1000"});
  sleep.out = sleep.err = proc::Sink::null();
  auto child = proc::spawn(sleep);
  ASSERT_TRUE(child) << child.error().message;
  const auto found = leftovers.found();
  // Exactly one entry: processes that already ran before the snapshot must not be listed.
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  EXPECT_TRUE(mentions(found, "process " + std::to_string(child->pid()) + " (sleep)")) << found[0];
  ASSERT_TRUE(child->kill(SIGKILL));
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(leftovers.found(), std::vector<std::string>());
}

// A grandchild whose parent ended is still the test's.
TEST(Leftovers, FlagsAnOrphanedGrandchild) {
  Leftovers leftovers;
  // The shell prints the pid of its background job and exits, which orphans the job. The
  // redirection keeps sleep from holding the output pipe open, so run() need not wait 1000 seconds
  // for end of file.
  proc::Command c({"sh", "-c", "sleep 1000 >/dev/null 2>&1 & echo $!"});
  auto r = proc::run(c);
  ASSERT_TRUE(r && r->success());
  const pid_t orphan = std::stoi(r->out);
  const auto found = leftovers.found();
  EXPECT_TRUE(mentions(found, "process " + std::to_string(orphan) + " (sleep)")) << ::testing::PrintToString(found);
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  EXPECT_EQ(::waitpid(orphan, nullptr, 0), orphan) << "the test process is the orphan's subreaper";
  EXPECT_EQ(leftovers.found(), std::vector<std::string>());
}

}  // namespace
