// Every charge the socket server takes before memory is made, against the
// peak of the code whose memory it stands for (what each models:
// wexo/request_memory.hpp). The allocator is set as the daemon sets
// it before anything is metered: blocks beyond the mmap threshold are then
// mapped on their own, in whole pages, and a charge that forgets the pages
// passes or fails by which test ran first.
#include "vorn_compute_server/cloud/rpc/compute_domain_handler.hpp"

#include "test_store.hpp"

#include <wexo/request_memory.hpp>
#include <wexo/dispatcher.hpp>
#include <wexo/object_server.hpp>
#include <wexo/wire.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vorn_test_support/allocation_meter.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using vorn_test_support::AllocationMeter;

// Rows large enough that what the test itself holds is lost in them.
constexpr std::size_t kRowBytes = std::size_t{1} << 20;

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// `head`, then `piece(i)` for i = 0, 1, ... until `bytes` are reached.
std::string pieces(std::string_view head, std::size_t bytes, const std::function<std::string(std::size_t)>& piece) {
  std::string out(head);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += piece(i);
  return out;
}

// `text` as the contents of a JSON string.
std::string escaped(const std::string& text) {
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// One charge: what it is taken for, computed from the text before anything
// is made; the peak of the code it stands for, run on the text (the part
// the charge counts: a step may make what it is handed first and start
// the meter's peak again after it); and how far above that peak the charge
// may be, so that the budget does not refuse what it has room for: at most
// `over_peak` times the peak or `over_text` times the text, whichever is
// more.
struct Charge {
  const char* name;
  std::function<std::size_t(const std::string&)> charged;
  std::function<std::int64_t(const std::string&, AllocationMeter&)> peak;
  std::size_t uncharged;  // what a text charged nothing may hold
  std::size_t over_peak;
  std::size_t over_text;
};

struct Row {
  const Charge* charge;
  const char* shape;
  std::string text;
};

class ChargeTest : public testing::TempStore {
 protected:
  void SetUp() override {
    TempStore::SetUp();
    wexo::register_context(server_, "root");
    ASSERT_TRUE(wexo::register_domain(server_, "root", "cloud"));
    ASSERT_TRUE(
        wexo::register_handler(server_, "root", "cloud", "vm", std::make_unique<ComputeDomainHandler>(store_, "vm")));
  }

  wexo::ObjectServer server_ = wexo::new_object_server();
};

TEST_F(ChargeTest, EachChargeCoversThePeakOfWhatItStandsFor) {
  wexo::keep_freed_memory_returnable();  // the daemon's allocator, before anything is metered

  // A line buffer of the line's size, as the connection makes it (a fresh
  // string of that capacity).
  const Charge line{"the line",
                    [](const std::string& text) { return wexo::LineBudget::charge(text.size()); },
                    [](const std::string& text, AllocationMeter& meter) {
                      std::string buffer;
                      buffer.reserve(text.size());
                      buffer.append(text);
                      return meter.peak();
                    },
                    wexo::kReadChunk,
                    2,
                    0};
  // The parse of a request line and the copies its answer makes of the
  // request (the id, the method name), then the short error that replaces
  // an answer refused for the reply budget and still echoes the id.
  const Charge request{
      "the request",
      [](const std::string& text) { return wexo::request_charge(text); },
      [](const std::string& text, AllocationMeter& meter) {
        auto parsed = wexo::read_request_line(text);
        EXPECT_TRUE(parsed.has_value()) << parsed.error();
        if (parsed) {
          wexo::JsonRpcResponse answer = wexo::response_error(
              parsed->id, wexo::JsonRpcError{wexo::kMethodNotFound, "Method not found", std::string(parsed->method)});
          const std::string refused = wexo::response_to_line(wexo::response_error(
              std::move(answer.id), wexo::JsonRpcError{wexo::kInternalError, "server is busy", {}}));
          EXPECT_FALSE(refused.empty());
        }
        return meter.peak();
      },
      wexo::kFreeRequestCharge,
      5,
      4};
  // A request line and what its handler holds of it, as the connection
  // charges both before the handler has it: the object server hands the
  // params (or their record text) to the handler, which reads them again.
  const Charge handler_copies{"the request and its handler's copies",
                              [](const std::string& text) {
                                const std::size_t line_charge = wexo::request_charge(text);
                                const auto parsed = wexo::read_request_line(text);
                                return line_charge + (parsed ? wexo::handler_charge(*parsed) : 0);
                              },
                              [this](const std::string& text, AllocationMeter& meter) {
                                const auto parsed = wexo::read_request_line(text);
                                EXPECT_TRUE(parsed.has_value()) << parsed.error();
                                if (parsed) (void)wexo::dispatch_request(*parsed, "root", server_);
                                return meter.peak();
                              },
                              2 * wexo::kFreeRequestCharge,
                              5,
                              4};
  // A record text given to `set`: the handler's copies of it and its parse.
  const ComputeDomainHandler vm_handler(store_, "vm");
  const Charge record_text{
      "the record text",
      [](const std::string& text) { return wexo::record_text_charge(text); },
      [&vm_handler](const std::string& text, AllocationMeter& meter) {
        (void)vm_handler.handle_request(wexo::ObjectRequest{"1", text, wexo::ObjectOp{wexo::ObjectOpKind::Set, {}}});
        return meter.peak();
      },
      0,
      5,
      0};
  // A reply line made from its answer (the answer, read from the text
  // first, is the handler's and not counted here).
  const Charge reply{"the reply",
                     [](const std::string& text) {
                       const auto size = wexo::response_line_size(wexo::response_ok(7, nlohmann::json::parse(text)));
                       EXPECT_TRUE(size.has_value());
                       return wexo::LineBudget::charge(size.value_or(0));
                     },
                     [](const std::string& text, AllocationMeter& meter) {
                       const wexo::JsonRpcResponse answer = wexo::response_ok(7, nlohmann::json::parse(text));
                       const std::int64_t before = meter.current();
                       meter.reset_peak();
                       const std::string made = wexo::response_to_line(answer);
                       EXPECT_NE(made, wexo::kFallbackLine);
                       return meter.peak() - before;
                     },
                     wexo::kReadChunk,
                     2,
                     0};

  const std::string head = R"({"jsonrpc":"2.0","method":"list_slices",)";
  const auto set = [](const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"vm.set","id":1,"params":)" + params + "}";
  };
  const std::string dense_record = pieces("O:\na=[0", kRowBytes, [](std::size_t) { return std::string(",0"); }) + "]\n";
  const std::string long_record = "O:\na=\"" + std::string(kRowBytes, 'x') + "\"\n";
  const std::vector<Row> rows = {
      {&line, "just beyond a read chunk", std::string(wexo::kReadChunk + 1, 'l')},
      {&line, "just below the mmap threshold", std::string(wexo::kMapOwnBlockBytes - 64, 'l')},
      {&line, "just beyond the mmap threshold", std::string(wexo::kMapOwnBlockBytes + 1, 'l')},
      {&line, "a megabyte and a byte", std::string(kRowBytes + 1, 'l')},

      {&request, "a long id", head + R"("id":")" + std::string(kRowBytes, 'x') + "\"}"},
      {&request, "a long id of unicode escapes",
       head + R"("id":")" + repeated("\\u00e9\\ud83d\\ude00", kRowBytes) + "\"}"},
      {&request, "a long method name", R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(kRowBytes, 'm') + "\"}"},
      {&request, "a long number", head + R"("id":0.)" + std::string(kRowBytes, '7') + "}"},
      {&request, "a dense array", head + R"("params":[)" + repeated("0,", kRowBytes) + "0]}"},
      {&request, "empty objects", head + R"("params":[)" + repeated("{},", kRowBytes) + "{}]}"},
      {&request, "short strings", head + R"("params":[)" + repeated("\"a\",", kRowBytes) + "\"a\"]}"},

      {&handler_copies, "a dense record text as data", set(R"({"data":")" + escaped(dense_record) + "\"}")},
      {&handler_copies, "a dense record text inside params",
       set(R"({"sid":"1","obj":")" + escaped(dense_record) + "\"}")},
      {&handler_copies, "a long record string inside params",
       set(R"({"sid":"1","obj":")" + escaped(long_record) + "\"}")},

      {&record_text, "a dense array", dense_record},
      {&record_text, "a long string", long_record},
      {&record_text, "table headers",
       pieces("O:\n", kRowBytes, [](std::size_t i) { return "[t" + std::to_string(i) + "]\n"; })},
      {&record_text, "dotted keys",
       pieces("O:\n", kRowBytes, [](std::size_t i) { return "a.b" + std::to_string(i) + ".c=1\n"; })},
      {&record_text, "nested arrays",
       pieces("O:\nb=[[]", kRowBytes, [](std::size_t) { return std::string(",[]"); }) + "]\n"},

      {&reply, "a long string", nlohmann::json(repeated("\n\"\\\x01\xc3\xa9", kRowBytes)).dump()},
      {&reply, "a dense array", "[" + repeated("0,", kRowBytes) + "0]"},
      {&reply, "a small answer", R"({"a":[{},[],{"b":[1e-7,123456789012345678]}]})"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.charge->name) + ", " + row.shape + " (" + std::to_string(row.text.size()) + " bytes)");
    const std::size_t charge = row.charge->charged(row.text);
    std::int64_t peak = 0;
    {
      AllocationMeter meter;
      peak = row.charge->peak(row.text, meter);
    }
    const auto held = static_cast<std::size_t>(std::max<std::int64_t>(peak, 0));
    EXPECT_LE(held, charge == 0 ? row.charge->uncharged : charge);
    EXPECT_LE(charge, std::max(row.charge->over_peak * held, row.charge->over_text * row.text.size()));
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
