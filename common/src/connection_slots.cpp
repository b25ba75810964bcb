#include "vorn_common/connection_slots.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace vorn_common {

namespace {
constexpr std::chrono::seconds kReportEvery{10};
// A peer's share is a thirty-second of the cap, so that even 16 peers at
// their share leave half of it to the others; with a small cap, up to 16
// (but no more than a quarter of the cap), so that a client's ordinary
// parallel calls still fit.
constexpr std::size_t kSharesOfTheCap = 32;
constexpr std::size_t kLeastShare = 16;
constexpr std::size_t kMostOfASmallCap = 4;
// What `unread_request_waiting` looks through.
constexpr std::size_t kLookedThrough = 16 * 1024;
}  // namespace

ConnectionSlots::ConnectionSlots(std::size_t cap, std::size_t share)
    : cap_(cap == 0 ? 1 : cap), share_(std::min(cap_, share == 0 ? default_share(cap_) : share)) {}

std::size_t ConnectionSlots::cap_from_descriptor_limit(std::size_t divisor) {
  rlimit files{};
  rlim_t soft = 1024;  // the customary limit, should it not be readable
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    soft = files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int>::max() : files.rlim_cur;
  }
  return std::max<std::size_t>(1, static_cast<std::size_t>(soft) / std::max<std::size_t>(1, divisor));
}

std::size_t ConnectionSlots::default_share(std::size_t cap) {
  return std::max<std::size_t>(1, std::max(cap / kSharesOfTheCap, std::min(kLeastShare, cap / kMostOfASmallCap)));
}

bool ConnectionSlots::report_due(std::chrono::steady_clock::time_point& last, bool& ever) {
  const auto now = std::chrono::steady_clock::now();
  if (ever && now - last < kReportEvery) return false;
  ever = true;
  last = now;
  return true;
}

ConnectionSlots::Taken ConnectionSlots::take_or_wait(std::function<void()> resume) {
  std::function<void()> make_room;
  Taken taken = Taken::Yes;
  {
    const std::lock_guard lock(mutex_);
    if (open_ < cap_) {
      ++open_;
      return Taken::Yes;
    }
    waiting_.push_back(std::move(resume));
    make_room = next_to_ask();
    taken = report_due(wait_reported_, ever_wait_reported_) ? Taken::WaitReport : Taken::Wait;
  }
  if (make_room) make_room();
  return taken;
}

std::function<void()> ConnectionSlots::next_to_ask() {
  if (waiting_.empty() || asked_ != 0 || idle_.empty()) return {};
  const auto oldest = idle_.begin();
  asked_ = oldest->first;
  auto close = std::move(oldest->second);
  idle_.erase(oldest);
  return close;
}

void ConnectionSlots::give_back(std::uint64_t idle) {
  std::vector<std::function<void()>> resume;
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last reference to its connection
  {
    const std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    if (idle != 0) {
      if (asked_ == idle) asked_ = 0;  // the room it was asked for is made
      if (const auto it = idle_.find(idle); it != idle_.end()) {
        dropped = std::move(it->second);
        idle_.erase(it);
      }
    }
    resume.swap(waiting_);
  }
  for (auto& r : resume) r();
}

ConnectionSlots::Charged ConnectionSlots::charge(const std::string& peer) {
  if (peer.empty()) return Charged::Yes;
  const std::lock_guard lock(mutex_);
  auto& held = peers_[peer];
  if (held < share_) {
    ++held;
    return Charged::Yes;
  }
  return report_due(refusal_reported_, ever_refusal_reported_) ? Charged::RefusedReport : Charged::Refused;
}

void ConnectionSlots::discharge(const std::string& peer) {
  if (peer.empty()) return;
  const std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  if (--it->second == 0) peers_.erase(it);
}

ConnectionSlots::IdleMark ConnectionSlots::mark_idle(std::function<void()> close) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_idle_++;
  idle_.emplace(id, std::move(close));
  return IdleMark{id, next_to_ask()};
}

void ConnectionSlots::unmark_idle(std::uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may hold the last reference to its connection
  std::function<void()> make_room;
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = idle_.find(id); it != idle_.end()) {
      dropped = std::move(it->second);
      idle_.erase(it);
    }
    if (asked_ == id) {
      asked_ = 0;  // it keeps its connection: the next idle one is asked
      make_room = next_to_ask();
    }
  }
  if (make_room) make_room();
}

std::size_t ConnectionSlots::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionSlots::held_by(const std::string& peer) const {
  const std::lock_guard lock(mutex_);
  const auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

bool unread_request_waiting(int fd) {
  // The end of the stream completes a request too, also after a part of a
  // line (which a look at the bytes alone cannot tell).
  pollfd end{fd, POLLRDHUP, 0};
  if (::poll(&end, 1, 0) == 1 && (end.revents & POLLRDHUP) != 0) return true;
  std::array<char, kLookedThrough> unread;
  ssize_t n;
  do {
    n = ::recv(fd, unread.data(), unread.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;  // nothing waiting, or a failed connection
  if (n == 0) return true;  // the end of its stream
  return static_cast<std::size_t>(n) == unread.size() ||
         std::memchr(unread.data(), '\n', static_cast<std::size_t>(n)) != nullptr;
}

}  // namespace vorn_common
