// The turns of each client of a server, so that a flood from one client is
// served in turn with the others: a client has at most `per_peer` pieces of
// work (reading and parsing a new connection's request on an I/O thread, or
// dispatching it on the pool) under way at once, and its later ones wait in
// its own queue, in order, instead of ahead of every other client's: in the
// listen queue (a connection is accepted, and parked, as soon as it comes)
// or in the pool's common queue. A turn ends when its work returns. The
// server's own process (the empty peer name) is not held back: the TCP
// bridge bounds its clients.
//
// Work that waits in a queue is held there (with whatever it captures) until
// its turn comes, it is withdrawn, or the turns are destroyed; a connection
// parked in it keeps its own limits meanwhile (the server sets them at its
// accept) and withdraws itself once they close it, so that what it holds
// goes at once and not at its client's next turn.
//
// Thread-safety: `run` and `withdraw` may be called from any thread; work
// runs on an I/O thread of the runtime or on its blocking pool.
#pragma once

#include <vorn_common/runtime.hpp>
#include <vorn_common/unique_task.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wexo {

class ClientTurns : public std::enable_shared_from_this<ClientTurns> {
 public:
  // Where a piece of work runs: on the calling I/O thread (or, if it has to
  // wait for its turn, on another), or on the blocking pool.
  enum class Where { Io, Pool };
  // Names a piece of work that waits, for `withdraw`.
  using Ticket = std::uint64_t;

  ClientTurns(vorn_common::Runtime& runtime, std::size_t per_peer);

  // Runs `work` now if `peer` has a turn free, else calls `parked` with the
  // work's ticket (before the work is queued, so before it can run; under
  // the turns' lock: it should only arm timers and post) and queues it.
  // True when it ran (or was handed to the pool) at once, false when it
  // waits.
  bool run(const std::string& peer, Where where, vorn_common::UniqueTask work,
           const std::function<void(Ticket)>& parked = {});

  // Takes the waiting work `ticket` of `peer` out of its queue and drops it
  // (with what it captures) before returning; false when it is no longer
  // waiting (its turn has come).
  bool withdraw(const std::string& peer, Ticket ticket);

 private:
  struct Waiting {
    Where where;
    vorn_common::UniqueTask work;
  };
  struct Turns {
    std::size_t running = 0;
    std::map<Ticket, Waiting> waiting;  // in arrival order
  };

  void start_on_pool(const std::string& peer, vorn_common::UniqueTask work);
  // A turn of `peer` has ended: its next waiting work takes it.
  void next(const std::string& peer);

  vorn_common::Runtime& runtime_;
  const std::size_t per_peer_;
  std::mutex mutex_;
  std::map<std::string, Turns> peers_;
  Ticket next_ticket_ = 1;
};

}  // namespace wexo
