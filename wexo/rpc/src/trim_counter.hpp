// Counts the allocator trims (`malloc_trim`) this test program makes. Each
// is still made: the count is taken on the way to the C library's.
#pragma once

namespace wexo::testing {

[[nodiscard]] int trims_made() noexcept;

}  // namespace wexo::testing
