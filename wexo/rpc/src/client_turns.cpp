/*
 * Bounds the work each peer has under way. `run` starts a piece or parks it under a ticket, by
 * which `withdraw` can still take it out. As a piece ends, `next` hands its turn to the first one
 * waiting.
 */
#include "client_turns.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <utility>

namespace wexo {

ClientTurns::ClientTurns(vorn_common::Runtime& runtime, std::size_t per_peer)
    : runtime_(runtime), per_peer_(std::max<std::size_t>(1, per_peer)) {}

bool ClientTurns::run(const std::string& peer, Where where, vorn_common::UniqueTask work,
                      const std::function<void(Ticket)>& parked) {
  // Work without a peer name is not counted, so it never parks and `parked` is not called.
  if (peer.empty()) {
    if (where == Where::Pool) {
      runtime_.spawn_blocking(std::move(work));
    } else {
      work();
    }
    return true;
  }
  {
    const std::lock_guard lock(mutex_);
    auto& turns = peers_[peer];
    if (turns.running >= per_peer_) {
      const Ticket ticket = next_ticket_++;
      // Called under the lock and before the work is stored, so the ticket is known before `next`
      // can start that work.
      if (parked) parked(ticket);
      turns.waiting.emplace(ticket, Waiting{where, std::move(work)});
      return false;
    }
    ++turns.running;
  }
  if (where == Where::Pool) {
    start_on_pool(peer, std::move(work));
    return true;
  }
  work();
  work = {};  // what it holds (its connection) goes before the next turn begins
  next(peer);
  return true;
}

bool ClientTurns::withdraw(const std::string& peer, Ticket ticket) {
  Waiting withdrawn;  // dropped after the lock: it may hold the last reference to a connection
  {
    const std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return false;
    const auto found = it->second.waiting.find(ticket);
    if (found == it->second.waiting.end()) return false;
    withdrawn = std::move(found->second);
    it->second.waiting.erase(found);
  }
  return true;
}

void ClientTurns::start_on_pool(const std::string& peer, vorn_common::UniqueTask work) {
  runtime_.spawn_blocking([self = shared_from_this(), peer, work = std::move(work)]() mutable {
    work();
    work = {};
    self->next(peer);
  });
}

void ClientTurns::next(const std::string& peer) {
  Waiting waiting;
  {
    const std::lock_guard lock(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    if (it->second.waiting.empty()) {
      // `running` drops only when nobody waits; otherwise the turn passes on still counted, and a
      // new arrival cannot slip in ahead. Erasing at zero keeps finished peers from piling up.
      if (--it->second.running == 0) peers_.erase(it);
      return;
    }
    const auto first = it->second.waiting.begin();
    waiting = std::move(first->second);
    it->second.waiting.erase(first);
  }
  if (waiting.where == Where::Pool) return start_on_pool(peer, std::move(waiting.work));
  // Posted, not called here, so a long queue does not nest work inside `next` on one stack.
  asio::post(runtime_.io(), [self = shared_from_this(), peer, work = std::move(waiting.work)]() mutable {
    work();
    work = {};
    self->next(peer);
  });
}

}  // namespace wexo
