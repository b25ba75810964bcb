// The reason phrases of HTTP status codes, as answers and error texts show
// them ("404" -> "Not Found").
//
// `reason_phrase` gives the registered phrase of a status code, or the text
// "<unknown status code>" for a code it does not know (also 306, 425 and
// anything outside 100..599). Pure; thread-safe.
#pragma once

#include <string_view>

namespace vorn_common::http {

[[nodiscard]] std::string_view reason_phrase(long status) noexcept;

}  // namespace vorn_common::http
