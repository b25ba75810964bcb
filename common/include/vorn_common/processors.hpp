// How many processors the process may use.
//
// `usable_processors` counts the processors in the calling thread's affinity
// mask, so that work bounded by the processors of a daemon confined to two
// of them (a cpuset, `taskset`) is bounded by those two rather than by the
// machine's; the machine's count when the mask cannot be read. At least 1.
// Thread-safe.
#pragma once

#include <sched.h>

#include <cstddef>
#include <thread>

namespace vorn_common {

[[nodiscard]] inline std::size_t usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1;
}

}  // namespace vorn_common
