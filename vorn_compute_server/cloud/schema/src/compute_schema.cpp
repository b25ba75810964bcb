/*
 * Keeps the schema text in static storage and hands out a view of it without copying.
 */
#include <vorn_compute_server/cloud/compute_schema.hpp>

namespace vorn_compute_server::cloud {

namespace {
constexpr std::string_view kComputeSchema = "\n";
}  // namespace

std::string_view compute_schema_text() noexcept { return kComputeSchema; }

}  // namespace vorn_compute_server::cloud
