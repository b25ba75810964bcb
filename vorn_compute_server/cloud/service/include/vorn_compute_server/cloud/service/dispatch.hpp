// The `computeservice` arms of the compute method router.
//
// `dispatch_service_method` answers the call when `method` is, byte for byte,
// one of the "computeservice.<name>" methods this build serves, and returns
// nothing for every other name (the router then tries its own arms or
// answers "Unknown method: ..."). An answered call:
//  1. reads its named parameters from `params` in the method's order (a
//     string is a JSON string, a u32 a JSON integer in range, a string array
//     an array of strings only); the first one absent, null or mistyped ends
//     the call with "Missing required parameter: <name>", also when no
//     handler is installed;
//  2. takes the read side of the domain's `computeservice_handler` and keeps
//     it until the reply text is built; an empty slot ends the call with
//     "Handler not initialized. Call init_handlers() first.";
//  3. runs the method; a `ServiceError` becomes its display text;
//  4. writes the value as JSON text: records and arrays as their JSON forms,
//     text results as a JSON string; a writer failure is
//     "Serialization error: <error>".
// The outcome is the result text or the error message.
//
// Blocks the calling thread for as long as the method runs. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server::cloud {

// Result text, or the error message.
using ServiceOutcome = tl::expected<std::string, std::string>;

[[nodiscard]] std::optional<ServiceOutcome> dispatch_service_method(wexo::CloudDomain& domain, std::string_view method,
                                                                    const nlohmann::json& params);

// "Handler not initialized. Call init_handlers() first."
inline constexpr std::string_view kHandlerNotInitialized = "Handler not initialized. Call init_handlers() first.";

}  // namespace vorn_compute_server::cloud
