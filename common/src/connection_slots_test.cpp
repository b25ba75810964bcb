#include "vorn_common/connection_slots.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// One peer holds at most its share; the others, and the server's own
// process (the empty name), are charged apart; a slot given back frees its
// peer's place.
TEST(ConnectionSlots, APeerHoldsAtMostItsShare) {
  auto slots = std::make_shared<ConnectionSlots>(100, 2);
  const auto slot_for = [&](const std::string& peer) {
    EXPECT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Yes);
    ConnectionSlot slot(slots);
    return std::make_pair(slot.charge(peer), std::move(slot));
  };
  auto a1 = slot_for("a");
  auto a2 = slot_for("a");
  EXPECT_EQ(a1.first, ConnectionSlots::Charged::Yes);
  EXPECT_EQ(a2.first, ConnectionSlots::Charged::Yes);
  EXPECT_EQ(slot_for("a").first, ConnectionSlots::Charged::RefusedReport);
  EXPECT_EQ(slot_for("a").first, ConnectionSlots::Charged::Refused);
  EXPECT_EQ(slot_for("b").first, ConnectionSlots::Charged::Yes);
  std::vector<ConnectionSlot> own;
  for (int i = 0; i < 5; ++i) {
    auto s = slot_for("");
    EXPECT_EQ(s.first, ConnectionSlots::Charged::Yes);
    own.push_back(std::move(s.second));
  }
  EXPECT_EQ(slots->held_by("a"), 2u);
  a1.second.reset();
  EXPECT_EQ(slots->held_by("a"), 1u);
  EXPECT_EQ(slot_for("a").first, ConnectionSlots::Charged::Yes);
  EXPECT_EQ(slots->open(), 1u + 5u);  // the second of "a" and the own: the others are all back
}

TEST(ConnectionSlots, TheDefaultShareIsASmallPartOfTheCap) {
  const struct {
    std::size_t cap, share;
  } cases[] = {{1, 1}, {8, 2}, {25, 6}, {32, 8}, {128, 16}, {512, 16}, {2'500, 78}, {5'000, 156}};
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionSlots::default_share(c.cap), c.share) << "cap " << c.cap;
    EXPECT_EQ(ConnectionSlots(c.cap).share(), c.share) << "cap " << c.cap;
  }
  EXPECT_EQ(ConnectionSlots(10, 50).share(), 10u);  // never more than the cap
}

// At the cap, the connection marked idle the longest is told to close
// before accepting waits; one whose mark was taken away never is.
TEST(ConnectionSlots, AtTheCapTheLongestIdleConnectionMakesRoom) {
  auto slots = std::make_shared<ConnectionSlots>(3);
  std::vector<int> closed;
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Yes);
    held.emplace_back(slots);
    held.back().mark_idle([&closed, i] { closed.push_back(i); });
  }
  held[0].unmark_idle();  // its request line is complete
  int resumed = 0;
  EXPECT_EQ(slots->take_or_wait([&] { ++resumed; }), ConnectionSlots::Taken::WaitReport);
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(resumed, 0);
  held[1].reset();  // the connection told to close is gone
  EXPECT_EQ(resumed, 1);
  ASSERT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Yes);
  held[1] = ConnectionSlot(slots);
  EXPECT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Wait);
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));
  EXPECT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Wait);
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));  // no idle connection is left
}
