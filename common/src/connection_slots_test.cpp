#include "vorn_common/connection_slots.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

using vorn_common::ConnectionSlot;
using vorn_common::ConnectionSlots;

TEST(ConnectionSlots, AtTheCapAcceptingWaitsUntilAConnectionCloses) {
  auto slots = std::make_shared<ConnectionSlots>(2);
  int resumed = 0;
  const auto resume = [&] { ++resumed; };
  ASSERT_EQ(slots->take_or_wait(resume), ConnectionSlots::Taken::Yes);
  ConnectionSlot first(slots);
  ASSERT_EQ(slots->take_or_wait(resume), ConnectionSlots::Taken::Yes);
  ConnectionSlot second(slots);
  // The first wait is worth a log line; those right after it are not.
  EXPECT_EQ(slots->take_or_wait(resume), ConnectionSlots::Taken::WaitReport);
  EXPECT_EQ(slots->take_or_wait(resume), ConnectionSlots::Taken::Wait);
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(slots->open(), 2u);

  first.reset();  // a connection closes: each waiter resumes once
  EXPECT_EQ(resumed, 2);
  EXPECT_EQ(slots->open(), 1u);
  ASSERT_EQ(slots->take_or_wait(resume), ConnectionSlots::Taken::Yes);
  ConnectionSlot third(slots);
  EXPECT_EQ(slots->take_or_wait(resume), ConnectionSlots::Taken::Wait);
  second = std::move(third);  // gives the second back
  EXPECT_EQ(resumed, 3);
  EXPECT_EQ(slots->open(), 1u);
}

TEST(ConnectionSlots, CapFollowsTheOpenFileLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no open-file limit";
  EXPECT_EQ(ConnectionSlots::cap_from_descriptor_limit(4), std::max<std::size_t>(1, files.rlim_cur / 4));
  EXPECT_EQ(ConnectionSlots::cap_from_descriptor_limit(files.rlim_cur + 1), 1u);
}
