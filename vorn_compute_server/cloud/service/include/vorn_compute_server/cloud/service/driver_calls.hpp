// How many requests may be inside hypervisor-driver calls at once.
//
// An operation on a VM waits while that VM is busy with a long step of its
// own (a start whose hypervisor is slow to answer, another process's work
// on it), which can take minutes. Each request that waits meanwhile holds a
// thread of the blocking pool; without a bound, a burst of them (from
// clients that long gave up) takes every thread, and requests that need only
// the store go unanswered too.
//
// So a request takes a ticket before its first driver call and keeps it to
// its end; a guest command (`vm_exec`) keeps it only while the driver looks
// the guest up, since the command itself waits on its guest alone and is
// bounded by its own slots (guest_commands.hpp). With all tickets out, the
// request fails at once with `kNodeBusy`, before it has changed anything. Requests that need only the
// store take none and so always find threads. Background tasks (deploy,
// start, stop, restart, job monitors) take none either: they may wait for
// the driver, and are never refused.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include "vorn_compute_server/cloud/service/service_error.hpp"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn_compute_server::cloud {

inline constexpr std::string_view kNodeBusy = "node is busy: too many VM operations waiting";

// What a request without a ticket answers: "Internal error: " + kNodeBusy.
[[nodiscard]] inline ServiceError node_busy() { return ServiceError::internal(std::string(kNodeBusy)); }

class DriverCallLimit {
 public:
  // Well under the blocking pool's 512 threads.
  static constexpr std::size_t kDefaultMost = 64;

  explicit DriverCallLimit(std::size_t most = kDefaultMost) : most_(most) {}
  DriverCallLimit(const DriverCallLimit&) = delete;
  DriverCallLimit& operator=(const DriverCallLimit&) = delete;

  // One request's leave to call the driver; given back when destroyed.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        give_back();
        limit_ = std::exchange(other.limit_, nullptr);
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { give_back(); }

   private:
    friend class DriverCallLimit;
    explicit Ticket(DriverCallLimit* limit) : limit_(limit) {}
    void give_back() {
      if (auto* limit = std::exchange(limit_, nullptr)) limit->taken_.fetch_sub(1, std::memory_order_acq_rel);
    }
    DriverCallLimit* limit_;
  };

  // A ticket, or none when `most` are out.
  [[nodiscard]] std::optional<Ticket> try_take() {
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    do {
      if (taken >= most_) return std::nullopt;
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
    return Ticket(this);
  }

  [[nodiscard]] std::size_t taken() const { return taken_.load(std::memory_order_acquire); }
  [[nodiscard]] std::size_t most() const { return most_; }

 private:
  const std::size_t most_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace vorn_compute_server::cloud
