/*
 * Checks reason_phrase against a table of known status codes and of codes that get the placeholder
 * text.
 */
#include "vorn_common/http_status.hpp"

#include <gtest/gtest.h>

namespace vorn_common::http {
namespace {

TEST(HttpStatus, ReasonPhrasesAndUnknownCodes) {
  struct Case {
    long status;
    std::string_view want;
  };
  // The exact spelling counts: 203 has no hyphen. The unknown codes include gaps between known
  // ones (306, 425), zero and a negative.
  const Case cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {306, "<unknown status code>"},
      {425, "<unknown status code>"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
      {-404, "<unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_phrase(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace vorn_common::http
