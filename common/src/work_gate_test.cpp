#include "vorn_common/work_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn_common {
namespace {

// Spins (yielding) until `done` holds; whether it did before many tries.
template <class Done>
bool eventually(Done&& done) {
  for (int i = 0; i < 2'000'000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

// Threads that block for a place wake one by one as places come back, and
// share the gate with takers that only try.
TEST(WorkGate, ABlockingTakeWakesWhenAPlaceComesBack) {
  WorkGate gate(2);
  auto first = gate.try_take();
  ASSERT_TRUE(first);
  std::optional<WorkGate::Place> second(gate.take());  // free: at once
  EXPECT_FALSE(gate.try_take());

  std::atomic<int> got{0};
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::vector<std::thread> takers;
  for (int i = 0; i < 3; ++i) {
    takers.emplace_back([&] {
      auto place = gate.take();
      ++got;
      released.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
  EXPECT_EQ(got.load(), 0);

  first.reset();
  ASSERT_TRUE(eventually([&] { return got.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return gate.waiting() == 2; }));
  EXPECT_EQ(gate.taken(), 2u);
  EXPECT_FALSE(gate.try_take());

  second.reset();
  ASSERT_TRUE(eventually([&] { return got.load() == 2; }));
  go.set_value();
  for (auto& t : takers) t.join();
  EXPECT_EQ(got.load(), 3);
  EXPECT_EQ(gate.taken(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// Waiters of both kinds, threads that block and waiters parked without a
// thread, share one queue: each place that comes back goes to the longest
// waiter, whoever asks for one meanwhile. A parked waiter is handed its
// place on the thread that gives it back.
TEST(WorkGate, APlaceThatComesBackGoesToTheLongestWaiterOfEitherKind) {
  WorkGate gate(1);
  std::optional<WorkGate::Place> held(gate.take());
  std::mutex mutex;
  std::vector<int> order;  // who got the place, in turn
  std::vector<std::thread> threads;
  std::vector<std::optional<WorkGate::Place>> parked(4);
  const auto note = [&](int who) {
    const std::lock_guard lock(mutex);
    order.push_back(who);
  };
  const auto served = [&] {
    const std::lock_guard lock(mutex);
    return order.size();
  };
  for (int who = 0; who < 4; ++who) {
    if (who % 2 == 0) {
      threads.emplace_back([&, who] {
        auto place = gate.take();
        note(who);
      });
    } else {
      EXPECT_FALSE(gate.take_or_queue([&, who](WorkGate::Place place) {
        parked[static_cast<std::size_t>(who)].emplace(std::move(place));
        note(who);
      }));
    }
    ASSERT_TRUE(eventually([&] { return gate.waiting() == static_cast<std::size_t>(who) + 1; }));
  }
  // Nobody jumps the queue, by trying or by asking to be handed one.
  EXPECT_FALSE(gate.try_take());
  held.reset();
  ASSERT_TRUE(eventually([&] { return served() == 2; }));  // thread 0, then parked waiter 1 (which keeps it)
  EXPECT_EQ(gate.taken(), 1u);
  parked[1].reset();  // handed to thread 2, then parked waiter 3, on this thread
  ASSERT_TRUE(eventually([&] { return served() == 4; }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.taken(), 1u);
  parked[3].reset();
  EXPECT_EQ(gate.taken(), 0u);
  auto at_once = gate.take_or_queue([](WorkGate::Place) { ADD_FAILURE() << "queued although a place was free"; });
  EXPECT_TRUE(at_once);
}

// A thread's held place is given back while it waits for what is no work
// of its own, taken again after, and given back for good when the holder
// goes; a wait that throws leaves it given back. Without a held place the
// wait just runs.
TEST(WorkGate, AHeldPlaceIsGivenBackWhileItsThreadWaits) {
  WorkGate gate(1);
  EXPECT_EQ(without_place([] { return 7; }), 7);
  {
    HeldPlace held(gate);
    EXPECT_EQ(HeldPlace::current(), &held);
    EXPECT_EQ(gate.taken(), 1u);
    const bool free_meanwhile = without_place([&] { return gate.try_take().has_value(); });
    EXPECT_TRUE(free_meanwhile);
    EXPECT_TRUE(held.holds());
    EXPECT_EQ(gate.taken(), 1u);
    // Nested: the inner wait runs without a place and takes none.
    without_place([&] { without_place([&] { EXPECT_EQ(gate.taken(), 0u); }); });
    EXPECT_EQ(gate.taken(), 1u);

    EXPECT_THROW(without_place([]() -> int { throw std::runtime_error("guest gone"); }), std::runtime_error);
    EXPECT_FALSE(held.holds());
    EXPECT_EQ(gate.taken(), 0u);
    held.take_again();
    EXPECT_EQ(gate.taken(), 1u);
    give_held_place_back();
    EXPECT_EQ(gate.taken(), 0u);
  }
  EXPECT_EQ(HeldPlace::current(), nullptr);
  EXPECT_EQ(gate.taken(), 0u);
}

// A place handed to a run whose waits are deferred stays with its thread
// through every blocking wait, until the holder goes.
TEST(WorkGate, AHandedPlaceIsKeptThroughItsThreadsWaits) {
  WorkGate gate(1);
  auto place = gate.try_take();
  ASSERT_TRUE(place);
  {
    HeldPlace held(gate, std::move(*place));
    EXPECT_FALSE(held.given_back_for_waits());
    EXPECT_FALSE(without_place([&] { return gate.try_take().has_value(); }));
    give_held_place_back();
    EXPECT_TRUE(held.holds());
    EXPECT_EQ(gate.taken(), 1u);
  }
  EXPECT_EQ(gate.taken(), 0u);
}

// Parked waiters whose handlers give their place straight back (their work
// dropped) pass it on down the queue from one loop, in arrival order,
// however many there are.
TEST(WorkGate, APlaceGivenStraightBackGoesDownTheQueueWithoutNesting) {
  WorkGate gate(1);
  std::optional<WorkGate::Place> held(gate.take());
  constexpr int kWaiters = 200'000;  // nested hand-ons of this many would overflow the stack
  std::vector<int> order;
  order.reserve(kWaiters);
  std::optional<WorkGate::Place> last;
  for (int who = 0; who < kWaiters; ++who) {
    ASSERT_FALSE(gate.take_or_queue([&, who](WorkGate::Place place) {
      order.push_back(who);
      if (who == kWaiters - 1) last.emplace(std::move(place));
    }));
  }
  held.reset();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kWaiters));
  for (int who = 0; who < kWaiters; ++who) ASSERT_EQ(order[static_cast<std::size_t>(who)], who);
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.taken(), 1u);
  last.reset();
  EXPECT_EQ(gate.taken(), 0u);
}

}  // namespace
}  // namespace vorn_common
