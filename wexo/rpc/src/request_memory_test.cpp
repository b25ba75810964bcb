#include "wexo/request_memory.hpp"
#include "wexo/wire.hpp"

#include <gtest/gtest.h>
#include <vorn_test_support/allocation_meter.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace wexo;
using vorn_test_support::AllocationMeter;

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

std::string numbered_members(std::size_t bytes, std::string_view value) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += "\"m" + std::to_string(i) + "\":" + std::string(value);
  }
  return out;
}

struct ChargeCase {
  const char* what;
  std::string line;
};

}  // namespace

// The charge of a request line, taken before it is read, covers the most the
// reading and the answer hold at once: the parse (with the copies its
// strings and containers make as they grow), the request it gives, the
// answer's copy of its id and method name, and the short error line that
// echoes the id when the answer does not fit beside the replies held. Lines
// of every shape that makes a parse dear, each large enough that what the
// test itself holds is lost in it.
TEST(RequestCharge, CoversTheParseAndTheAnswersCopiesOfTheRequest) {
  keep_freed_memory_returnable();  // the daemon's allocator, as every server has it
  const std::string head = R"({"jsonrpc":"2.0","method":"list_slices",)";
  const ChargeCase cases[] = {
      {"a long id", head + R"("id":")" + std::string(kLarge, 'x') + "\"}"},
      {"a long method name", R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(kLarge, 'm') + "\"}"},
      {"an id of escapes after plain text",
       head + R"("id":")" + std::string(kLarge / 2, 'x') + repeated("\\n", kLarge / 2) + "\"}"},
      {"an id of unicode escapes", head + R"("id":")" + repeated("\\u00e9\\ud83d\\ude00", kLarge) + "\"}"},
      {"padding", R"({"jsonrpc":"2.0","method":"get_vm","params":{"sid":"1"} )" + std::string(kLarge, ' ') + "}"},
      {"a dense array", head + R"("params":[)" + repeated("0,", kLarge) + "0]}"},
      {"nested empty arrays", head + R"("params":[)" + repeated("[],", kLarge) + "[]]}"},
      {"empty objects", head + R"("params":[)" + repeated("{},", kLarge) + "{}]}"},
      {"short strings", head + R"("params":[)" + repeated("\"a\",", kLarge) + "\"a\"]}"},
      {"an object of many members", head + R"("params":{)" + numbered_members(kLarge, "0") + "}}"},
      {"many unknown members of the request", head + numbered_members(kLarge, "[]") + "}"},
      {"members of long names",
       head + R"("params":{)" + numbered_members(kLarge, "0").replace(1, 1, std::string(4096, 'k')) + "}}"},
      {"deep nesting", head + R"("params":)" + std::string(128, '[') + std::string(128, ']') + "}"},
      {"a long number", head + R"("id":0.)" + std::string(kLarge, '7') + "}"},
      {"long numbers with exponents",
       head + R"("params":[-0.)" + std::string(kLarge / 2, '1') + "e-5,0." + std::string(kLarge / 2, '2') + "E+7]}"},
      {"the array form", R"(["2.0","m",[)" + repeated("1.5e300,", kLarge) + "0],\"" + std::string(1000, 'i') + "\"]"},
  };
  for (const auto& c : cases) {
    const std::size_t charge = request_charge(c.line);
    std::int64_t peak = 0;
    {
      AllocationMeter meter;
      auto request = read_request_line(c.line);
      ASSERT_TRUE(request.has_value() || c.line.size() < 1000) << c.what << ": " << request.error();
      if (request) {
        JsonRpcResponse answer = response_error(
            request->id, JsonRpcError{kMethodNotFound, "Method not found", std::string(request->method)});
        // The answer is made, and replaced by the error that takes its id.
        const std::string refused = response_to_line(response_error(
            std::move(answer.id),
            JsonRpcError{kInternalError, "server is busy: a reply of 1 bytes does not fit beside the replies", {}}));
        EXPECT_FALSE(refused.empty());
      }
      peak = meter.peak();
    }
    // A request not charged holds at most what is left uncounted for it.
    EXPECT_LE(static_cast<std::size_t>(peak), charge == 0 ? kFreeRequestCharge : charge)
        << c.what << " (" << c.line.size() << " bytes)";
    // And a charge is not far beyond it, or the budget would refuse what it
    // has room for.
    EXPECT_LE(charge, std::max<std::size_t>(5 * static_cast<std::size_t>(peak), 4 * c.line.size()))
        << c.what << " (" << c.line.size() << " bytes)";
  }
}

TEST(RequestCharge, ACheapRequestIsNotCharged) {
  EXPECT_EQ(request_charge(R"({"jsonrpc":"2.0","method":"get_vm","params":{"sid":"1"},"id":7})"), 0u);
  EXPECT_EQ(request_charge(R"({"jsonrpc":"2.0","method":"rpc.health"})" + std::string(8000, ' ')), 0u);
  EXPECT_GT(request_charge(R"({"params":")" + std::string(kFreeRequestCharge, 'x') + "\"}"), kFreeRequestCharge);
}

// A reply is made at the size it is charged at, before it is made: what a
// held reply holds is what it counts, the allocator's rounding of its block
// included (a large block is mapped on its own, in whole pages).
TEST(ReplyCharge, AReplyHoldsTheBytesItIsChargedFor) {
  keep_freed_memory_returnable();
  const JsonRpcResponse responses[] = {
      response_ok(std::string(kLarge, 'i'), nlohmann::json::array({1, -2, 3.25, 1e300, nullptr, true})),
      response_ok(7, nlohmann::json{{"text", repeated("\n\"\\\x01\xc3\xa9", kLarge)}, {"n", 0.1}}),
      response_error(std::nullopt, JsonRpcError{-32601, "Method not found", std::string(kLarge, 'm')}),
      response_ok("x", nlohmann::json::parse(R"({"a":[{},[],{"b":[1e-7,123456789012345678]}]})")),
  };
  for (const auto& response : responses) {
    const auto size = response_line_size(response);
    ASSERT_TRUE(size.has_value());
    AllocationMeter meter;
    const std::string line = response_to_line(response);
    EXPECT_EQ(line.size(), *size);
    EXPECT_EQ(line.capacity(), *size);
    EXPECT_LE(static_cast<std::size_t>(meter.peak()), std::max(LineBudget::charge(*size), *size + 64));
  }
  const JsonRpcResponse not_utf8 = response_ok(1, std::string("\xff"));
  EXPECT_FALSE(response_line_size(not_utf8).has_value());
  EXPECT_EQ(response_to_line(not_utf8), kFallbackLine);
}

// Under pressure the oldest line being read keeps room to double: a newer
// line takes only what leaves the older ones that room, so the lines that
// began first are read to their end instead of all being refused together.
TEST(LineBudget, ANewerLineLeavesTheOlderOnesRoomToGrow) {
  LineBudget budget(100);
  const auto oldest = budget.begin_line();
  const auto older = budget.begin_line();
  const auto newest = budget.begin_line();
  EXPECT_EQ(budget.take_for_line(oldest, 10, 20), 20u);
  budget.held_by_line(oldest, 20);
  EXPECT_EQ(budget.take_for_line(older, 10, 100), 60u);  // 20 left for the oldest to double
  budget.held_by_line(older, 60);
  EXPECT_EQ(budget.take_for_line(newest, 1, 1), 0u);  // the older two hold 80 of the 20 left
  EXPECT_EQ(budget.take_for_line(oldest, 20, 40), 20u);
  budget.held_by_line(oldest, 40);
  budget.give_back(60);
  budget.end_line(older);
  EXPECT_EQ(budget.take_for_line(newest, 10, 100), 20u);  // 60 left, 40 of them kept for the oldest
  budget.end_line(oldest);
  budget.end_line(newest);
  EXPECT_EQ(budget.used(), 60u);
}

namespace {

using Moment = TrimSchedule::Clock::time_point;
using State = TrimSchedule::State;

// A trim schedule whose trims, threads and timers are run by hand, on a
// clock set by hand.
struct HandDrivenTrims {
  std::deque<TrimSchedule::Task> runs;               // waiting for a thread
  std::multimap<Moment, TrimSchedule::Task> timers;  // waiting for their moment
  Moment now{};
  int trims = 0;
  int trimming = 0;
  int most_trimming = 0;
  std::function<void()> during_trim;
  std::shared_ptr<TrimSchedule> schedule = std::make_shared<TrimSchedule>(
      TrimSchedule::Hooks{[this] {
                            most_trimming = std::max(most_trimming, ++trimming);
                            ++trims;
                            if (during_trim) during_trim();
                            --trimming;
                          },
                          [this](TrimSchedule::Task task) {
                            runs.push_back(std::move(task));
                            return true;
                          },
                          [this](Moment when, TrimSchedule::Task task) { timers.emplace(when, std::move(task)); },
                          [this] { return now; }},
      kTrimDelay);

  void run_one() {
    ASSERT_FALSE(runs.empty());
    auto task = std::move(runs.front());
    runs.pop_front();
    task();
  }
  // Fires the timers due by now.
  void fire_due() {
    while (!timers.empty() && timers.begin()->first <= now) {
      auto task = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      task();
    }
  }
};

}  // namespace

// Trims never overlap nor pile up: asks while one runs leave one more to
// follow it, however many they are; and the delayed trim waits until no trim
// has ended for its delay, then runs once. Each step is done at its moment;
// then the trims run so far, the threads asked for, the state and whether a
// delayed trim waits are as listed.
TEST(TrimSchedule, RunsOneTrimAtATimeAndTheDelayedOneOnlyAfterAQuietDelay) {
  enum class Do { Ask, AskTwiceWhileTrimming, RunThread, FireTimers };
  struct Step {
    const char* what;
    int at_ms;
    Do action;
    int trims;
    std::size_t threads_waiting;
    State state;
    bool delayed;
  };
  const Step steps[] = {
      {"an ask starts a trim and wants one later", 0, Do::Ask, 0, 1, State::Running, true},
      {"asks before it runs want one more", 1, Do::Ask, 0, 1, State::RunningAsked, true},
      {"and no more than one", 2, Do::Ask, 0, 1, State::RunningAsked, true},
      {"the trim and the one asked for run on one thread", 100, Do::RunThread, 2, 0, State::Idle, true},
      {"the delayed one waits while a trim ended less than its delay ago", 500, Do::FireTimers, 2, 0, State::Idle,
       true},
      {"asks during each trim leave only one more", 550, Do::AskTwiceWhileTrimming, 2, 1, State::Running, true},
      {"trims run one after the other", 560, Do::RunThread, 5, 0, State::Idle, true},
      {"still too soon", 600, Do::FireTimers, 5, 0, State::Idle, true},
      {"a delay after the last trim ended it is due", 1060, Do::FireTimers, 5, 1, State::Running, false},
      {"and runs once", 1070, Do::RunThread, 6, 0, State::Idle, false},
      {"nothing later is left", 5000, Do::FireTimers, 6, 0, State::Idle, false},
      {"a new ask starts over", 5000, Do::Ask, 6, 1, State::Running, true},
      {"a delayed trim due while one runs waits for it", 5500, Do::FireTimers, 6, 1, State::Running, true},
  };
  HandDrivenTrims hand;
  int asks_left = 0;
  hand.during_trim = [&] {
    // Asks while a trim runs: two in each of the first two trims.
    if (asks_left > 0) {
      asks_left -= 2;
      hand.schedule->ask();
      hand.schedule->ask();
    }
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    hand.now = Moment{} + std::chrono::milliseconds(step.at_ms);
    switch (step.action) {
      case Do::Ask: hand.schedule->ask(); break;
      case Do::AskTwiceWhileTrimming:
        asks_left = 4;
        hand.schedule->ask();
        break;
      case Do::RunThread: hand.run_one(); break;
      case Do::FireTimers: hand.fire_due(); break;
    }
    EXPECT_EQ(hand.trims, step.trims);
    EXPECT_EQ(hand.runs.size(), step.threads_waiting);
    EXPECT_EQ(hand.schedule->state(), step.state);
    EXPECT_EQ(hand.schedule->delayed(), step.delayed);
  }
  EXPECT_EQ(hand.most_trimming, 1);
}

// A flood of large releases from many threads while a trim runs (the first
// one waits until the flood is over): it leaves one trim to follow, not one
// for each release.
TEST(LineBudget, AFloodOfLargeReleasesRunsOneTrimAtATime) {
  std::atomic<int> trimming{0};
  std::atomic<int> most_trimming{0};
  std::atomic<int> trims{0};
  std::promise<void> flood_over;
  const std::shared_future<void> over = flood_over.get_future().share();
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  TrimSchedule::Hooks hooks{[&] {
                              const int now = ++trimming;
                              int seen = most_trimming.load();
                              while (now > seen && !most_trimming.compare_exchange_weak(seen, now)) {
                              }
                              if (++trims == 1) over.wait();
                              --trimming;
                            },
                            [&](TrimSchedule::Task task) {
                              const std::lock_guard lock(threads_mutex);
                              threads.emplace_back(std::move(task));
                              return true;
                            },
                            [](Moment, const TrimSchedule::Task&) {}, [] { return TrimSchedule::Clock::now(); }};
  auto budget = std::make_shared<LineBudget>(kLarge, std::move(hooks));
  vorn_common::Runtime runtime{1};
  constexpr int kThreads = 8;
  constexpr int kReleases = 500;
  std::vector<std::thread> releasing;
  for (int t = 0; t < kThreads; ++t) {
    releasing.emplace_back([&] {
      for (int i = 0; i < kReleases; ++i) budget->released(kLarge, runtime);
    });
  }
  for (auto& t : releasing) t.join();
  flood_over.set_value();
  for (;;) {
    std::vector<std::thread> started;
    {
      const std::lock_guard lock(threads_mutex);
      started.swap(threads);
    }
    if (started.empty()) break;
    for (auto& t : started) t.join();
  }
  EXPECT_EQ(trims, 2);
  EXPECT_EQ(most_trimming, 1);
}
