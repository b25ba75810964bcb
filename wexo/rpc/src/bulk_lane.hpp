// The lane that the rest of large streamed replies is made in: pieces of
// work run on the runtime's waiting pool, whose threads yield to every
// request's own work, at most `width` at once; the others wait their turn
// in arrival order.
//
// A thread's priority weighs it alone: with a piece per reader, each on a
// thread of its own, callers reading large texts would take the processors
// from the requests of everyone else in proportion to how many of them
// read. A lane as wide as the processors the server may use never holds
// more than that many low-priority threads at work, however many read.
//
// A thread that ends a piece takes the next waiting one itself, so pieces
// go one after another without a hand-over. A piece must never wait for a
// peer (it reads a local file and writes what its socket takes at once).
// Pieces still waiting when the lane goes are dropped with what they hold;
// once the runtime stops, the lane runs nothing more.
//
// Thread-safety: `run` may be called from any thread.
#pragma once

#include <vorn_common/runtime.hpp>
#include <vorn_common/unique_task.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace wexo {

class BulkLane : public std::enable_shared_from_this<BulkLane> {
 public:
  // At least one piece at once.
  BulkLane(vorn_common::Runtime& runtime, std::size_t width);

  // Runs `piece` now when fewer than `width` run, else at its turn.
  void run(vorn_common::UniqueTask piece);

 private:
  // Runs `piece`, then each waiting one, until none waits.
  void drain(vorn_common::UniqueTask piece);

  vorn_common::Runtime& runtime_;
  const std::size_t width_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<vorn_common::UniqueTask> waiting_;
};

}  // namespace wexo
