#include "vorn_common/connection_slots.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A connection asked to make room decides on its own thread and may keep its
// connection (its client has sent its request meanwhile): the next idle one
// is asked then. One connection is asked at a time, and one marked idle while
// accepting waits is asked at once.
TEST(ConnectionSlots, AConnectionThatKeepsItsRequestPassesTheAskOn) {
  auto slots = std::make_shared<ConnectionSlots>(3);
  std::vector<int> asked;
  std::vector<ConnectionSlot> held;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Yes);
    held.emplace_back(slots);
    held.back().mark_idle([&asked, i] { asked.push_back(i); });
  }
  ASSERT_EQ(slots->take_or_wait([] {}), ConnectionSlots::Taken::Yes);
  held.emplace_back(slots);  // not marked yet: its first read is still to come
  int resumed = 0;
  EXPECT_EQ(slots->take_or_wait([&] { ++resumed; }), ConnectionSlots::Taken::WaitReport);
  EXPECT_EQ(asked, std::vector<int>{0});
  held[1].unmark_idle();  // has its request before it is asked: never asked
  EXPECT_EQ(asked, std::vector<int>{0});
  held[0].unmark_idle();                                // asked, but its request had come: it keeps its connection
  EXPECT_EQ(asked, std::vector<int>{0});                // no other connection is idle
  held[2].mark_idle([&asked] { asked.push_back(2); });  // marked while accepting waits
  EXPECT_EQ(asked, (std::vector<int>{0, 2}));
  EXPECT_EQ(resumed, 0);
  held[2].reset();  // it makes room
  EXPECT_EQ(resumed, 1);
  EXPECT_EQ(slots->open(), 2u);
}

// What a client has sent that the server has not read yet: a line feed, or
// the end of the stream, completes its request; more than is looked through
// is a request being sent; a part of a line, or nothing, is not.
TEST(ConnectionSlots, UnreadRequestWaitingLooksAtWhatTheClientSent) {
  const struct {
    const char* name;
    std::string sent;
    bool half_closed;
    bool waiting;
  } cases[] = {
      {"nothing", "", false, false},
      {"part of a line", "{\"jsonrpc\":", false, false},
      {"a whole line", "{}\n", false, true},
      {"a line and more", "{}\n{", false, true},
      {"the end of the stream", "", true, true},
      {"part of a line, then the end", "{", true, true},
      {"more than is looked through", std::string(64 * 1024, 'a'), false, true},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::send(fds[1], c.sent.data(), c.sent.size(), MSG_DONTWAIT), static_cast<ssize_t>(c.sent.size()))
        << c.name;
    if (c.half_closed) ::shutdown(fds[1], SHUT_WR);
    EXPECT_EQ(vorn_common::unread_request_waiting(fds[0]), c.waiting) << c.name;
    EXPECT_EQ(vorn_common::unread_request_waiting(fds[0]), c.waiting) << c.name << ", looked at twice";
    ::close(fds[0]);
    ::close(fds[1]);
  }
  EXPECT_FALSE(vorn_common::unread_request_waiting(-1));
}
