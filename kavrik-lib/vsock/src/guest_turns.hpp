// Turns at taking in and handling a guest's bytes; not installed.
//
// A guest that floods its exchange keeps that exchange's thread runnable,
// and with hundreds of such threads each waits long for its next time
// slice, holding whatever lock it had when the last one ended (the
// allocator's, say, which every request needs). So past its first bytes an
// exchange reads and handles what its guest sends only in a turn, and turns
// are few (the node's: one per processor). Waiting for a turn, a thread
// sleeps. Each turn comes with a large read buffer, so that a flood is taken
// in with few calls, and the buffers are only as many as the turns: a free
// turn is a buffer in the pool, or a place for one, made on first use.
//
// A wait for a turn ends at the exchange's deadline and once its caller
// has gone, as the exchange's other waits do: the cancellation (a hang-up
// seen by poll, which a condition variable cannot wait on) is looked at
// every `kCancelCheck` while asleep. A turn is given back on every path,
// also when its buffer cannot be made (the turn then has none, and its
// holder reads into a buffer of its own).
//
// The count is kept under a mutex rather than in a semaphore: the standard
// library's semaphore of this compiler generation can leave a waiter asleep
// while a turn is free.
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <vorn_common/cancel.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavrik::vsock_detail {

class GuestTurns {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBufferBytes = 64 << 10;
  static constexpr std::chrono::milliseconds kCancelCheck{100};

  // A turn's buffer of `kBufferBytes`; null when it cannot be made.
  using MakeBuffer = std::unique_ptr<char[]> (*)();
  [[nodiscard]] static std::unique_ptr<char[]> make_buffer() noexcept;

  explicit GuestTurns(std::size_t count, MakeBuffer make = &make_buffer);
  GuestTurns(const GuestTurns&) = delete;
  GuestTurns& operator=(const GuestTurns&) = delete;

  // Held from `take` until destroyed (a moved-from turn holds none).
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

    // `kBufferBytes` to read into; null when none could be made.
    [[nodiscard]] char* buffer() const noexcept { return buffer_.get(); }

   private:
    friend class GuestTurns;
    Turn(GuestTurns& turns, std::unique_ptr<char[]> buffer) noexcept : turns_(&turns), buffer_(std::move(buffer)) {}
    GuestTurns* turns_;
    std::unique_ptr<char[]> buffer_;
  };

  // A turn once one is free; ETIMEDOUT once `deadline` has passed, ECANCELED
  // once `cancel` (may be null) is cancelled, whichever comes first.
  [[nodiscard]] tl::expected<Turn, int> take(Clock::time_point deadline, const vorn_common::CancelToken* cancel);

  // Turns not taken right now, and takers waiting for one (for tests).
  [[nodiscard]] std::size_t free_turns() const;
  [[nodiscard]] std::size_t waiting() const;

  // The node's: one turn per processor the process may use.
  [[nodiscard]] static GuestTurns& node();

 private:
  void give_back(std::unique_ptr<char[]> buffer) noexcept;

  const MakeBuffer make_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<char[]>> free_;  // the free turns; room for all of them is kept
  std::size_t waiting_ = 0;
};

}  // namespace kavrik::vsock_detail
