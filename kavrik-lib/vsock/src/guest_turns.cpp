/*
 * Hands out a fixed number of turns, each carrying a buffer that is made on first use and then
 * reused. take() waits for a free entry, and the Turn it returns puts that entry back on
 * destruction and wakes one waiter.
 */
#include "guest_turns.hpp"

#include <vorn_common/processors.hpp>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

namespace kavrik::vsock_detail {

std::unique_ptr<char[]> GuestTurns::make_buffer() noexcept {
  return std::unique_ptr<char[]>(new (std::nothrow) char[kBufferBytes]);
}

// Entries start as null buffers; a count of 0 still gives one turn, or take() could never succeed.
GuestTurns::GuestTurns(std::size_t count, MakeBuffer make) : make_(make), free_(std::max<std::size_t>(count, 1)) {}

// The moved-from turn loses its owner, so one entry is not given back twice.
GuestTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)), buffer_(std::move(other.buffer_)) {}

GuestTurns::Turn::~Turn() {
  if (turns_ != nullptr) turns_->give_back(std::move(buffer_));
}

tl::expected<GuestTurns::Turn, int> GuestTurns::take(Clock::time_point deadline,
                                                     const vorn_common::CancelToken* cancel) {
  std::unique_ptr<char[]> buffer;
  {
    std::unique_lock lock(mutex_);
    while (free_.empty()) {
      if (cancel != nullptr) {
        // Asking may poll the caller's connection: not under the lock.
        lock.unlock();
        const bool cancelled = cancel->cancelled();
        lock.lock();
        if (cancelled) return tl::make_unexpected(ECANCELED);
        // A turn given back while the lock was released has already sent its notification, so look
        // again before sleeping.
        if (!free_.empty()) break;
      }
      const auto now = Clock::now();
      // Reached only when nothing is free: a deadline already past still gets a free turn.
      if (now >= deadline) return tl::make_unexpected(ETIMEDOUT);
      ++waiting_;
      freed_.wait_until(lock, cancel != nullptr ? std::min(deadline, now + kCancelCheck) : deadline);
      --waiting_;
    }
    buffer = std::move(free_.back());
    free_.pop_back();
  }
  // Held from here on, and given back on every path.
  Turn turn(*this, std::move(buffer));
  // Allocates outside the lock; on failure the turn carries null, and the entry's next taker tries
  // again.
  if (!turn.buffer_) turn.buffer_ = make_();
  return turn;
}

void GuestTurns::give_back(std::unique_ptr<char[]> buffer) noexcept {
  {
    const std::lock_guard lock(mutex_);
    // Within the room kept for every turn: never allocates.
    free_.push_back(std::move(buffer));
  }
  freed_.notify_one();
}

std::size_t GuestTurns::free_turns() const {
  const std::lock_guard lock(mutex_);
  return free_.size();
}

std::size_t GuestTurns::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

GuestTurns& GuestTurns::node() {
  static GuestTurns turns(vorn_common::usable_processors());
  return turns;
}

}  // namespace kavrik::vsock_detail
