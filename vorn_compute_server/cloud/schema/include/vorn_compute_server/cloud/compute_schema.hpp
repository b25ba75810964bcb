// The compute domain's schema text, built into the program: its stored
// records, the records that only travel in replies, the status enumerations
// and the service `ComputeService` with its methods, in the schema language
// (dravin/parser.hpp). UTF-8, starts with a line feed, has no start marker.
//
// The object store parses it when it opens; rpc.discover parses it again on
// every call. The view refers to static storage and stays valid for the life
// of the program; thread-safe.
#pragma once

#include <string_view>

namespace vorn_compute_server::cloud {

[[nodiscard]] std::string_view compute_schema_text() noexcept;

}  // namespace vorn_compute_server::cloud
