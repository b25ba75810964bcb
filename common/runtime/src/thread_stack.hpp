// The calling thread's stack, for the runtime's pools: where it ends, and
// handing its dead pages back. Thread-safety: each call concerns the calling
// thread alone.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn_common::runtime_detail {

// The lowest address of the calling thread's stack; 0 when unknown.
inline std::uintptr_t stack_low_end() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  return rc == 0 ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

// How long a pool thread that has run work stays idle before it hands its
// dead stack back.
inline constexpr std::chrono::milliseconds kShedStackAfter{200};

// Hands the pages of the calling thread's stack below its caller's frame
// back to the system; `low` is the stack's lowest address. A pool thread
// that has run a request keeps the pages its deepest call touched for as
// long as it lives, and after a burst hundreds of idle threads would hold
// tens of megabytes of dead frames. What lies below the stack pointer is
// dead (the margin covers the red zone and this call); a later call simply
// touches fresh zeroed pages again.
[[gnu::noinline]] inline void release_dead_stack(std::uintptr_t low) {
  if (low == 0) return;
  constexpr std::uintptr_t kMargin = 16 << 10;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  char here = 0;
  const auto sp = reinterpret_cast<std::uintptr_t>(&here);
  if (sp < low + kMargin + page) return;
  const std::uintptr_t begin = (low + page - 1) & ~(page - 1);
  const std::uintptr_t end = (sp - kMargin) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace vorn_common::runtime_detail
