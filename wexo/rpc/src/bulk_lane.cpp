/*
 * Shares up to `width_` pool threads among reply pieces: `run` either claims a slot and starts a
 * `drain` or queues the piece, and a `drain` keeps its slot until it finds the queue empty.
 */
#include "bulk_lane.hpp"

#include "wexo/unix_server.hpp"

#include <vorn_common/log.hpp>

#include <exception>
#include <utility>

namespace wexo {

BulkLane::BulkLane(vorn_common::Runtime& runtime, std::size_t width)
    : runtime_(runtime), width_(width > 0 ? width : 1) {}

void BulkLane::run(vorn_common::UniqueTask piece) {
  {
    const std::lock_guard lock(mutex_);
    if (running_ >= width_) {
      waiting_.push_back(std::move(piece));
      return;
    }
    ++running_;
  }
  const bool started = runtime_.spawn_waiting(
      [self = shared_from_this(), piece = std::move(piece)]() mutable { self->drain(std::move(piece)); });
  if (!started) {  // the runtime stops; the piece went with its task
    const std::lock_guard lock(mutex_);
    --running_;
  }
}

void BulkLane::drain(vorn_common::UniqueTask piece) {
  for (;;) {
    try {
      piece();
    } catch (const std::exception& e) {
      vorn_common::log::error(kServerLogTarget, "A piece of a reply failed: {}", e.what());
    }
    piece = vorn_common::UniqueTask{};  // what it holds goes outside the lock
    // The empty check and the release of the slot share one hold of the lock, so a piece arriving
    // in `run` is either seen here or finds the slot free.
    const std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    piece = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

}  // namespace wexo
