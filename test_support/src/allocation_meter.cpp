/*
 * Routes the replaced global new and delete operators through one allocating and one freeing
 * function, which adjust shared atomic counters while a flag is on. A meter object holds no state
 * itself: constructing it zeroes the counters before raising the flag, and destroying it lowers
 * the flag.
 */
#include "vorn_test_support/allocation_meter.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> metering{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> most{0};

void* take(std::size_t n) {
  // malloc(0) may return null, which would then be thrown as bad_alloc.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (metering.load(std::memory_order_relaxed)) {
    const auto size = static_cast<std::int64_t>(::malloc_usable_size(p));
    const std::int64_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
    std::int64_t seen = most.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`: with now 140 and seen 120 this tries to store 140, but
    // stops if another thread has put 150 there.
    while (now > seen && !most.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  return p;
}

void give(void* p) noexcept {
  if (p == nullptr) return;
  if (metering.load(std::memory_order_relaxed)) {
    // The size must be read before the free. A block taken before the start can bring `held` below
    // zero.
    held.fetch_sub(static_cast<std::int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return take(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return take(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }

namespace vorn_test_support {

AllocationMeter::AllocationMeter() {
  held = 0;
  most = 0;
  metering = true;
}

AllocationMeter::~AllocationMeter() { metering = false; }

std::int64_t AllocationMeter::current() const { return held.load(); }
std::int64_t AllocationMeter::peak() const { return most.load(); }
void AllocationMeter::reset_peak() { most = held.load(); }

}  // namespace vorn_test_support
