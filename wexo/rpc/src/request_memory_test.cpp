#include "request_memory.hpp"
#include "wexo/wire.hpp"

#include <gtest/gtest.h>
#include <vorn_test_support/allocation_meter.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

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
