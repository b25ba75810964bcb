// How many processes or threads wait for the flock of a file, from
// /proc/locks, which marks waiters with "->" and names the file by its
// inode. 0 when the file does not exist. A test's way to know
// that a call has come to wait for a lock, rather than sleeping.
#pragma once

#include <cstddef>
#include <filesystem>

namespace vorn_test_support {

[[nodiscard]] std::size_t flock_waiters(const std::filesystem::path& file);

}  // namespace vorn_test_support
