// Test support: the bytes `operator new` hands out while a meter runs, over
// every thread of the test binary (linked alone, as the library
// `vorn_allocation_meter`, it replaces the global `operator new` and
// `operator delete` of the binary, which then allocate with malloc as the
// library's do). What is freed while it runs counts against what was taken,
// whenever it was taken; so `peak` is the most the process held at once
// beyond what it held at `start`, give or take what it freed of that.
#pragma once

#include <cstdint>

namespace vorn_test_support {

class AllocationMeter {
 public:
  // Starts counting from zero; only one meter runs at a time.
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  [[nodiscard]] std::int64_t current() const;
  [[nodiscard]] std::int64_t peak() const;
  // Starts the peak again from what is held now.
  void reset_peak();
};

}  // namespace vorn_test_support
