#include "kavrik/utils/rollback.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavrik {
namespace {

// Registers steps a, b, c that record themselves into `log`.
void register_steps(Rollback& undo, std::string& log) {
  for (const char c : std::string("abc")) undo.add([&log, c] { log += c; });
}

TEST(Rollback, UndoesInReverseOrderExactlyOnceUnlessDismissed) {
  std::string log;
  {
    Rollback undo;
    register_steps(undo, log);
  }
  EXPECT_EQ(log, "cba");  // at scope exit

  log.clear();
  {
    Rollback undo;
    register_steps(undo, log);
    undo.run();
    EXPECT_EQ(log, "cba");
    undo.run();
  }
  EXPECT_EQ(log, "cba");  // neither a second run nor the destructor repeats a step

  log.clear();
  {
    Rollback undo;
    register_steps(undo, log);
    undo.dismiss();
  }
  EXPECT_EQ(log, "");  // a set-up that succeeded keeps what it made
}

}  // namespace
}  // namespace kavrik
