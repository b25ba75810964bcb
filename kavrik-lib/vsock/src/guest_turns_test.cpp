#include "guest_turns.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <thread>

namespace kavrik::vsock_detail {
namespace {

using namespace std::chrono_literals;
using Clock = GuestTurns::Clock;

std::unique_ptr<char[]> no_buffer() { return nullptr; }
std::unique_ptr<char[]> failing_buffer() { throw std::bad_alloc(); }

// A turn comes back whatever became of its buffer: made, not made, or its
// making thrown out of.
TEST(GuestTurns, ATurnComesBackWhateverBecameOfItsBuffer) {
  struct Case {
    const char* name;
    GuestTurns::MakeBuffer make;
    bool buffer;
    bool throws;
  };
  const Case cases[] = {
      {"made", &GuestTurns::make_buffer, true, false},
      {"not made", &no_buffer, false, false},
      {"thrown", &failing_buffer, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestTurns turns(1, c.make);
    for (int round = 0; round < 2; ++round) {
      if (c.throws) {
        EXPECT_THROW((void)turns.take(Clock::now() + 10s, nullptr), std::bad_alloc);
      } else {
        auto turn = turns.take(Clock::now() + 10s, nullptr);
        ASSERT_TRUE(turn) << "round " << round << ": errno " << turn.error();
        EXPECT_EQ(turn->buffer() != nullptr, c.buffer);
        EXPECT_EQ(turns.free_turns(), 0u);
      }
      ASSERT_EQ(turns.free_turns(), 1u) << "round " << round;
    }
  }
}

// With every turn held, a wait for one ends at its deadline, once it is
// cancelled (the server stops, or the caller hangs up while it waits), or
// with the turn given back, whichever comes first; and it takes no turn
// with it.
TEST(GuestTurns, AWaitForATurnEndsAtItsDeadlineItsCancellationOrATurnFreed) {
  enum class End { Deadline, ServerStops, CallerGoes, TurnFreed };
  struct Case {
    const char* name;
    End end;
    int error;  // 0: the turn is had
  };
  const Case cases[] = {
      {"deadline", End::Deadline, ETIMEDOUT},
      {"server stops", End::ServerStops, ECANCELED},
      {"caller goes", End::CallerGoes, ECANCELED},
      {"turn freed", End::TurnFreed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestTurns turns(1);
    auto held = turns.take(Clock::now() + 10s, nullptr);
    ASSERT_TRUE(held);
    std::optional<GuestTurns::Turn> holder(std::move(*held));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto server = vorn_common::CancelToken::make();
    ASSERT_TRUE(server);
    auto request = vorn_common::CancelToken::child(*server, pair[0]);
    const auto deadline = Clock::now() + (c.end == End::Deadline ? 200ms : 10min);
    auto waiter = std::async(std::launch::async, [&] {
      auto turn = turns.take(deadline, request.get());
      return turn ? 0 : turn.error();
    });
    // Most likely asleep by now; an end that comes before the wait ends it
    // all the same.
    std::this_thread::sleep_for(50ms);
    switch (c.end) {
      case End::Deadline: break;
      case End::ServerStops: (*server)->cancel(); break;
      case End::CallerGoes:
        ::close(pair[1]);
        pair[1] = -1;
        break;
      case End::TurnFreed: holder.reset(); break;
    }
    const bool ended = waiter.wait_for(30s) == std::future_status::ready;
    holder.reset();
    EXPECT_TRUE(ended) << "still waiting";
    EXPECT_EQ(waiter.get(), c.error);
    EXPECT_EQ(turns.free_turns(), 1u);
    request->forget_connection();
    ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);
  }
}

}  // namespace
}  // namespace kavrik::vsock_detail
