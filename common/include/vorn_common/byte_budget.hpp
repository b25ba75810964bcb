// A number of bytes that many holders share (the request lines of a server's
// connections, the unfinished guest output lines of a node): each takes what
// it is about to hold, as much as is left up to what it would like, and gives
// it back when it lets go. Lock-free; thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace vorn_common {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t total) : total_(total) {}

  // Takes as much as is left up to `most`, and at least `least`; 0 when not
  // even `least` is left. With `keep`, only what is left beyond `keep`.
  [[nodiscard]] std::size_t take(std::size_t least, std::size_t most, std::size_t keep = 0) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    std::size_t n = 0;
    do {
      const std::size_t total_left = total_ - used;
      if (keep > total_left) return 0;
      const std::size_t left = total_left - keep;
      if (least > left) return 0;
      n = std::min(most, left);
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return n;
  }

  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  [[nodiscard]] std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace vorn_common
