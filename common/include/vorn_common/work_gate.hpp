// A bound on how many pieces of one kind of work run at once, for callers
// that wait for a place elsewhere (on a timer, holding no thread) rather
// than block: a place is only ever tried for, and comes back when the
// `Place` that holds it goes.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace vorn_common {

class WorkGate {
 public:
  // At least one place.
  explicit WorkGate(std::size_t places) noexcept : places_(places > 0 ? places : 1) {}
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // One place, held until destroyed (a moved-from place holds none).
  class Place {
   public:
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

   private:
    friend class WorkGate;
    explicit Place(WorkGate& gate) noexcept : gate_(&gate) {}
    void release() noexcept {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->taken_.fetch_sub(1);
    }
    WorkGate* gate_;
  };

  // A place when one is free; none otherwise.
  [[nodiscard]] std::optional<Place> try_take() noexcept {
    std::size_t seen = taken_.load();
    while (seen < places_) {
      if (taken_.compare_exchange_weak(seen, seen + 1)) return Place(*this);
    }
    return std::nullopt;
  }

  [[nodiscard]] std::size_t places() const noexcept { return places_; }
  [[nodiscard]] std::size_t taken() const noexcept { return taken_.load(); }

 private:
  const std::size_t places_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace vorn_common
