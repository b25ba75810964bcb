#include "trim_counter.hpp"

#include <atomic>
#include <cstddef>
#include <dlfcn.h>
#include <malloc.h>

namespace {
std::atomic<int> trims{0};
}  // namespace

// Linked into the test program, this is the `malloc_trim` the server's code
// calls; it passes each call on to the C library's.
extern "C" int malloc_trim(std::size_t pad) noexcept {
  trims.fetch_add(1, std::memory_order_relaxed);
  using Trim = int (*)(std::size_t);
  static const auto next = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return next != nullptr ? next(pad) : 0;
}

int wexo::testing::trims_made() noexcept { return trims.load(std::memory_order_relaxed); }
