/*
 * Checks the readers that take a typed member out of a JSON parameter object. A table runs each
 * value through the string, u32 and string-array readers together, so a value taken by the wrong
 * reader shows up. The second test covers an absent member and parameters that are not an object,
 * and pins the text of the missing-parameter message.
 */
#include "vorn_compute_server/cloud/service/params.hpp"

#include <gtest/gtest.h>

namespace vorn_compute_server::cloud {
namespace {

using nlohmann::json;

TEST(Params, TypingTable) {
  struct Case {
    const char* value;  // JSON text of the member's value
    bool is_string, is_u32, is_string_array;
  } cases[] = {
      {R"(42)", false, true, false},
      {R"(null)", false, false, false},
      {R"(-1)", false, false, false},
      {R"(1.5)", false, false, false},
      {R"(1.0)", false, false, false},
      {R"("7")", true, false, false},
      {R"("")", true, false, false},
      {R"(0)", false, true, false},
      {R"(4294967295)", false, true, false},
      {R"(4294967296)", false, false, false},
      {R"(18446744073709551616)", false, false, false},
      {R"(["a", 1])", false, false, false},
      {R"(["a", "b"])", false, false, true},
      {R"([])", false, false, true},
      {R"(true)", false, false, false},
      {R"({"x":1})", false, false, false},
  };
  for (const auto& c : cases) {
    // Splicing the text in, 42 becoming {"p":42}, leaves number typing to the parser: 1.0 stays a
    // float and is no u32, and 4294967296 is one past the range.
    json params = json::parse(std::string(R"({"p":)") + c.value + "}");
    EXPECT_EQ(param_string(params, "p").has_value(), c.is_string) << c.value;
    EXPECT_EQ(param_u32(params, "p").has_value(), c.is_u32) << c.value;
    EXPECT_EQ(param_string_array(params, "p").has_value(), c.is_string_array) << c.value;
  }
  EXPECT_EQ(param_u32(json::parse(R"({"p":4294967295})"), "p"), 4294967295u);
  // Repeated and empty strings are kept, in order.
  EXPECT_EQ(param_string_array(json::parse(R"({"p":["a","","a"]})"), "p"), (std::vector<std::string>{"a", "", "a"}));
}

TEST(Params, AbsentOrParamsNotAnObject) {
  for (const char* params : {"{}", "null", "[\"x\"]", "\"p\"", "{\"q\":\"x\"}"}) {
    EXPECT_FALSE(param_string(json::parse(params), "p")) << params;
  }
  EXPECT_EQ(missing_parameter("proc_job_id"), "Missing required parameter: proc_job_id");
}

}  // namespace
}  // namespace vorn_compute_server::cloud
