// Fuzz target for the request-line reader and the JSON reader/writer behind
// it. Beyond "no crash, no sanitizer report" it checks these properties:
//   - every text the reader accepts is accepted by nlohmann's parser too;
//   - a value written by the writer reads back as the same value;
//   - a text is rewritten exactly when the reader accepts it, to the very
//     text the writer writes for the value read, which is rewritten as it
//     stands, whichever objects out of order are put in order as they are
//     written.
#include "wexo/json.hpp"
#include "wexo/wire.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const nlohmann::json& value) {
  auto text = wexo::to_json_text(value);
  check(text.has_value());
  auto again = wexo::parse_json_text(*text);
  check(again.has_value());
  check(*again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto request = wexo::read_request_line(line)) {
    if (request->params) round_trip(*request->params);
    if (request->id) round_trip(*request->id);
    auto reply = wexo::response_to_line(wexo::response_ok(request->id, request->params.value_or(nullptr)));
    check(!reply.empty() && reply.back() == '\n');
  }

  auto value = wexo::parse_json_text(line);
  if (value) {
    round_trip(*value);
    check(nlohmann::json::accept(line));
  }
  const auto rewritten = wexo::rewrite_json_text(line);
  check(rewritten.has_value() == value.has_value());
  if (value) {
    check(*rewritten == wexo::to_json_text(*value).value());
    check(wexo::rewrite_json_text(*rewritten) == rewritten);
    for (const std::size_t small_object : {std::size_t{0}, std::size_t{24}}) {
      check(wexo::detail::rewrite_json_text(line, small_object) == rewritten);
    }
  }
  return 0;
}
